/*
 * Derives AES keys from key material and converts media frames to and from their encrypted layout.
 * EncryptFrame splits off the codec's clear bytes, seals the rest with those bytes as additional
 * data, then appends IV, IV length and key index. ParseEncryptedFrame undoes the layout without
 * needing a key, and OpenFrame then decrypts, so a caller can try several keys on one parsed
 * frame. Both directions must find the same clear bytes, or authentication fails.
 */
#include "lumeric/api/crypto/frame_crypto_format.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

namespace lumeric::frame_crypto {

namespace {

// The two labels make the same material and salt yield unrelated outputs for encryption and
// ratcheting. Both ends must use identical labels, so changing one breaks decryption between
// peers.
constexpr std::string_view kKeyInfo = "VelmoraFrameEncryptionKey";
constexpr std::string_view kRatchetInfo = "VelmoraFrameKeyRatchet";
constexpr size_t kRatchetLength = 32;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Returns an empty vector on failure. GcmFor has no cipher for length 0, so a failed derivation
// used as a key makes sealing and opening fail too.
Bytes Hkdf(std::span<const uint8_t> material, std::span<const uint8_t> salt, std::string_view info, size_t length) {
  Bytes out(length);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // HKDF over no key material is refused by OpenSSL; one zero byte stands for it.
  static const uint8_t kNoMaterial = 0;
  if (material.empty()) material = std::span<const uint8_t>(&kNoMaterial, 1);
  size_t written = length;
  // The order matters: the context is initialised first, then given its digest, salt, key and
  // info, and only then derived from. The chain stops at the first step that fails.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
                  (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) > 0) &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), material.data(), static_cast<int>(material.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(ctx.get(), out.data(), &written) > 0 && written == length;
  if (!ok) return {};
  return out;
}

const EVP_CIPHER* GcmFor(size_t key_length) {
  if (key_length == 16) return EVP_aes_128_gcm();
  if (key_length == 32) return EVP_aes_256_gcm();
  return nullptr;
}

// The low five bits hold the NAL unit type: 0x65 gives 5, a slice, while 0x67 gives 7, a parameter
// set that stays in the clear.
bool IsSlice(uint8_t nal_header) {
  const int type = nal_header & 0x1F;
  return type >= 1 && type <= 5;
}

// The clear part of an H.264 frame (the NAL units before the first slice and that slice's header byte,
// each behind a four-byte start code) and where the rest begins; none without a slice.
std::optional<std::pair<Bytes, size_t>> H264Clear(std::span<const uint8_t> frame) {
  std::vector<size_t> starts;  // first byte of each NAL unit
  std::vector<size_t> codes;   // where the start code before it begins (its "00 00 01")
  // Writing the bound as i + 2 avoids unsigned wraparound on frames under three bytes. A four-byte
  // start code is matched at its last three bytes; its extra leading zero is trimmed below.
  for (size_t i = 0; i + 2 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      codes.push_back(i);
      starts.push_back(i + 3);
      i += 2;
    }
  }
  Bytes header;
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t s = starts[n];
    // A start code at the very end of the frame has no header byte to read.
    if (s >= frame.size()) break;
    header.insert(header.end(), std::begin(kStartCode), std::end(kStartCode));
    if (IsSlice(frame[s])) {
      header.push_back(frame[s]);
      // The offset counts in the input, not in the rebuilt header, and the two can differ. For 00
      // 00 01 65 AA the header is 00 00 00 01 65, five bytes, but the rest begins at offset 4.
      return std::make_pair(std::move(header), s + 1);
    }
    size_t end = n + 1 < starts.size() ? codes[n + 1] : frame.size();
    while (end > s && frame[end - 1] == 0) --end;  // zeros before a start code belong to no NAL unit
    header.insert(header.end(), frame.begin() + static_cast<std::ptrdiff_t>(s),
                  frame.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return std::nullopt;
}

// The frame's clear leading bytes; a frame shorter than them is not one of the codec's.
size_t ClearBytes(FrameCodec codec, std::span<const uint8_t> frame) {
  // A clear lowest bit in the first VP8 byte marks a key frame, whose header takes 10 bytes
  // instead of 3. An empty frame yields 3, so the callers' size check rejects it. H.264 does not
  // come through here; its callers use H264Clear.
  switch (codec) {
    case FrameCodec::kAudio: return 1;
    case FrameCodec::kVp8: return !frame.empty() && (frame[0] & 0x01) == 0 ? 10 : 3;
    default: return 0;
  }
}

}  // namespace

size_t KeyLength(Algorithm algorithm) { return algorithm == Algorithm::kAesGcm256 ? 32 : 16; }

FrameCodec CodecOf(bool audio, std::string_view mime_type) {
  if (audio) return FrameCodec::kAudio;
  std::string lower(mime_type);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "video/vp8") return FrameCodec::kVp8;
  if (lower == "video/vp9") return FrameCodec::kVp9;
  if (lower == "video/h264") return FrameCodec::kH264;
  if (lower == "video/av1") return FrameCodec::kAv1;
  return FrameCodec::kOther;
}

Bytes DeriveKey(Algorithm algorithm, std::span<const uint8_t> material, std::span<const uint8_t> salt) {
  return Hkdf(material, salt, kKeyInfo, KeyLength(algorithm));
}

// The length is 32 whatever the algorithm, since the result is material for DeriveKey or the next
// ratchet step, not an AES key itself.
Bytes RatchetMaterial(std::span<const uint8_t> material, std::span<const uint8_t> salt) {
  return Hkdf(material, salt, kRatchetInfo, kRatchetLength);
}

std::optional<Bytes> AesGcmSeal(std::span<const uint8_t> key, const Iv& iv, std::span<const uint8_t> aad,
                                std::span<const uint8_t> plaintext) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return std::nullopt;
  Bytes out(plaintext.size() + kTagLength);
  int len = 0;
  int total = 0;
  // The cipher is chosen first and the key and IV are set in a second call, because the IV length
  // has to be fixed in between.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvLength), nullptr) <= 0 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) <= 0)
    return std::nullopt;
  // A null output buffer tells OpenSSL that this is additional data, which must go in before any
  // plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) <= 0)
    return std::nullopt;
  // Empty plaintext is valid and gives a result of just the 16-byte tag.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) <= 0)
      return std::nullopt;
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) <= 0) return std::nullopt;
  total += len;
  // The tag exists only after the final call, so it is fetched last and placed right behind the
  // ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), out.data() + total) <= 0)
    return std::nullopt;
  out.resize(static_cast<size_t>(total) + kTagLength);
  return out;
}

std::optional<Bytes> AesGcmOpen(std::span<const uint8_t> key, const Iv& iv, std::span<const uint8_t> aad,
                                std::span<const uint8_t> sealed) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The size check has to precede the subtraction below, which would wrap around for input shorter
  // than a tag.
  if (!cipher || !ctx || sealed.size() < kTagLength) return std::nullopt;
  const size_t body = sealed.size() - kTagLength;
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
  Bytes out(body + kTagLength);
  int len = 0;
  int total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvLength), nullptr) <= 0 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) <= 0)
    return std::nullopt;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) <= 0)
    return std::nullopt;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) <= 0) return std::nullopt;
    total = len;
  }
  // The final call compares this tag, so it must be set first. Until that succeeds the decrypted
  // bytes are unauthenticated, which is why a mismatch returns none of them.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) <= 0)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) <= 0) return std::nullopt;
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// Inserts 03 wherever two zeros would be followed by a byte of 03 or less, so 00 00 01 becomes 00
// 00 03 01. The zero count restarts after an insertion: 00 00 00 00 becomes 00 00 03 00 00 03, the
// last 03 being the trailing one.
Bytes EscapeH264(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 64 + 2);
  int zeros = 0;
  for (uint8_t b : data) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A trailing zero would be taken for the start of a start code and dropped.
  if (!out.empty() && out.back() == 0) out.push_back(3);
  return out;
}

// Input that itself ended in a single 00 and 03 could not be told from an appended 03. The tails
// built by EncryptFrame avoid this, as their last byte but one is the IV length 12.
Bytes UnescapeH264(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size());
  int zeros = 0;
  // Records whether the last byte was already removed in the loop. For 00 00 03 it was, and
  // without the flag the check after the loop would also remove a real zero.
  bool removed_last = false;
  for (uint8_t b : data) {
    removed_last = false;
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      removed_last = true;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // The 03 appended after a single trailing zero.
  if (!removed_last && data.size() >= 2 && data.back() == 3 && data[data.size() - 2] == 0) out.pop_back();
  return out;
}

std::optional<Bytes> EncryptFrame(FrameCodec codec, std::span<const uint8_t> key, const Iv& iv, uint8_t key_index,
                                  std::span<const uint8_t> frame) {
  Bytes header;
  std::span<const uint8_t> rest;
  if (codec == FrameCodec::kH264) {
    auto clear = H264Clear(frame);
    if (!clear) return std::nullopt;
    header = std::move(clear->first);
    rest = frame.subspan(clear->second);
  } else {
    const size_t n = ClearBytes(codec, frame);
    if (frame.size() < n) return std::nullopt;
    header.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    rest = frame.subspan(n);
  }
  // The header is authenticated in its rebuilt form, with four-byte start codes, which is also the
  // form sent and the form the receiver rebuilds.
  auto sealed = AesGcmSeal(key, iv, header, rest);
  if (!sealed) return std::nullopt;
  Bytes tail = std::move(*sealed);
  tail.insert(tail.end(), iv.begin(), iv.end());
  tail.push_back(static_cast<uint8_t>(kIvLength));
  tail.push_back(key_index);
  Bytes out = std::move(header);
  // Escaping comes after the IV, length and key index are appended, since those bytes could form a
  // start code too. Key index 0, for example, ends the tail in a zero and gets a trailing 03.
  if (codec == FrameCodec::kH264) tail = EscapeH264(tail);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::optional<SealedFrame> ParseEncryptedFrame(FrameCodec codec, std::span<const uint8_t> frame) {
  SealedFrame parsed;
  Bytes tail;
  if (codec == FrameCodec::kH264) {
    auto clear = H264Clear(frame);
    if (!clear) return std::nullopt;
    parsed.header = std::move(clear->first);
    tail = UnescapeH264(frame.subspan(clear->second));
  } else {
    const size_t n = ClearBytes(codec, frame);
    if (frame.size() < n) return std::nullopt;
    parsed.header.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    tail.assign(frame.begin() + static_cast<std::ptrdiff_t>(n), frame.end());
  }
  // A plain frame can pass this test by chance; only the tag check in OpenFrame settles whether
  // the frame is genuine.
  if (tail.size() < kSuffixLength || tail[tail.size() - 2] != kIvLength) return std::nullopt;
  parsed.key_index = tail.back();
  // With a tail of 50 bytes the IV starts at 36, byte 48 is the length 12 and byte 49 the key
  // index. The 36 bytes kept are 20 of ciphertext and 16 of tag.
  const size_t iv_at = tail.size() - 2 - kIvLength;
  std::copy_n(tail.begin() + static_cast<std::ptrdiff_t>(iv_at), kIvLength, parsed.iv.begin());
  tail.resize(iv_at);
  parsed.sealed = std::move(tail);
  return parsed;
}

// Leaves the parsed frame unchanged, so it can be called again with another key. An H.264 result
// keeps the rebuilt header, so its start codes may be longer than those of the frame first
// encrypted.
std::optional<Bytes> OpenFrame(const SealedFrame& frame, std::span<const uint8_t> key) {
  auto plain = AesGcmOpen(key, frame.iv, frame.header, frame.sealed);
  if (!plain) return std::nullopt;
  Bytes out = frame.header;
  out.insert(out.end(), plain->begin(), plain->end());
  return out;
}

}  // namespace lumeric::frame_crypto
