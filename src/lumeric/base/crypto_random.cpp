/*
 * Turns bytes from OpenSSL's generator into identifiers and credential text. The creators all draw
 * through one helper that ends the process on failure, so callers have no error to handle.
 */
#include "lumeric/base/crypto_random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lumeric/base/fatal.h"

namespace lumeric {
namespace {

void RandomBytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    // Predictable credentials are worse than no connection.
    Fatal("lumeric: the random generator failed");
  }
}

}  // namespace

std::string CreateRandomUuid() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // The top bits of these two bytes carry the UUID version and variant: 0xab becomes 0x4b and 0xff
  // becomes 0xbf. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string CreateRandomIceString(size_t length) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(length);
  RandomBytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(length);
  // The set has 64 characters and 256 is a multiple of 64, so masking picks each with equal
  // chance.
  for (unsigned char c : bytes) out.push_back(kChars[c & 63]);
  return out;
}

uint32_t CreateRandomNonZeroId() {
  // Zero is the starting value and the one rejected result, so the loop draws until it gets
  // something else.
  uint32_t id = 0;
  while (id == 0) RandomBytes(&id, sizeof id);
  return id;
}

uint64_t CreateRandomId64() {
  uint64_t id = 0;
  RandomBytes(&id, sizeof id);
  return id;
}

bool InitializeSSL() {
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr) == 1;
}

bool CleanupSSL() { return true; }

}  // namespace lumeric
