/*
 * Makes a P-256 key with a self-signed certificate through OpenSSL and turns certificates into
 * fingerprint text. Generate carries one ok flag through its steps, so the first failure skips the
 * rest and a single branch frees both objects. On success the Certificate owns them until its
 * destructor runs.
 */
#include "lumeric/transport/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace lumeric::transport {

Certificate::Certificate(X509* x509, EVP_PKEY* key)
    : x509_(x509), key_(key), fingerprint_(FingerprintOf(x509)) {}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

std::shared_ptr<Certificate> Certificate::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return nullptr;
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  bool ok = cert != nullptr && X509_set_version(cert, 2) == 1;
  unsigned char serial[8];
  ok = ok && RAND_bytes(serial, sizeof(serial)) == 1;
  if (ok) {
    serial[0] &= 0x7f;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
  }
  // Valid from a day ago (clock skew) for 30 days; a certificate lives as long as its connection.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(cert, key) == 1;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("lumeric"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert, name) == 1;
  }
  // X509_sign returns the signature's size, hence > 0. It must come last, since the signature
  // covers all the fields set above.
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return nullptr;
  }
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<Certificate>(new Certificate(cert, key));
}

std::string Certificate::FingerprintOf(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &size) != 1) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // 32 digest bytes give 64 digits and 31 colons, 95 characters.
  text.reserve(size * 3);
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    // High half first: 0xAF becomes "AF".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace lumeric::transport
