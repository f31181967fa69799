// The bytes of end-to-end encryption, with no state: key derivation and ratcheting (HKDF-SHA256),
// AES-GCM, and the layout of an encrypted frame.
//
// An encrypted frame is
//   [leading bytes kept in the clear][AES-GCM ciphertext][16-byte tag][12-byte IV][12][key index]
// The clear bytes are what packetizers and depacketizers read (the Opus TOC byte, the VP8 payload
// header, H.264 NAL unit headers) and are authenticated as additional data. For H.264 everything after
// the clear bytes is escaped as RBSP is (an emulation prevention byte 03 after two zeros followed by a
// byte of 03 or less; a 03 appended when the escaped bytes end in zero), so that no start code appears
// inside the frame's last NAL unit. The NAL units before the first slice and the first slice's header
// byte are kept in the clear, each behind a four-byte start code.
//
// VP9, AV1 and unknown codecs keep no clear bytes (AV1's packetizer, which reads OBU headers, cannot
// carry such frames).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumeric::frame_crypto {

inline constexpr size_t kIvLength = 12;
inline constexpr size_t kTagLength = 16;
// What follows the ciphertext: tag, IV, the IV's length, the key index.
inline constexpr size_t kSuffixLength = kTagLength + kIvLength + 2;

// 0: AES-GCM with a 128-bit key; 1: AES-GCM with a 256-bit key.
enum class Algorithm : uint8_t { kAesGcm128 = 0, kAesGcm256 = 1 };
size_t KeyLength(Algorithm algorithm);

enum class FrameCodec { kAudio, kVp8, kVp9, kH264, kAv1, kOther };
// By the frame's MIME type (compared case-insensitively); every audio frame is kAudio.
FrameCodec CodecOf(bool audio, std::string_view mime_type);

using Bytes = std::vector<uint8_t>;
using Iv = std::array<uint8_t, kIvLength>;

// The AES key of some key material: HKDF-SHA256 with the salt and the info "VelmoraFrameEncryptionKey".
Bytes DeriveKey(Algorithm algorithm, std::span<const uint8_t> material, std::span<const uint8_t> salt);
// The next key material (32 bytes): HKDF-SHA256 with the salt and the info "VelmoraFrameKeyRatchet".
Bytes RatchetMaterial(std::span<const uint8_t> material, std::span<const uint8_t> salt);

// Ciphertext followed by the tag; none when the key has a length AES-GCM does not take.
std::optional<Bytes> AesGcmSeal(std::span<const uint8_t> key, const Iv& iv, std::span<const uint8_t> aad,
                                std::span<const uint8_t> plaintext);
// None when the tag does not match (or the input is shorter than a tag).
std::optional<Bytes> AesGcmOpen(std::span<const uint8_t> key, const Iv& iv, std::span<const uint8_t> aad,
                                std::span<const uint8_t> sealed);

// H.264 escaping of the encrypted part, and its reverse.
Bytes EscapeH264(std::span<const uint8_t> data);
Bytes UnescapeH264(std::span<const uint8_t> data);

// None when the frame cannot be encrypted (an H.264 frame without a slice, a frame shorter than its
// clear bytes) or the key is unusable.
std::optional<Bytes> EncryptFrame(FrameCodec codec, std::span<const uint8_t> key, const Iv& iv, uint8_t key_index,
                                  std::span<const uint8_t> frame);

// An encrypted frame taken apart.
struct SealedFrame {
  Bytes header;  // the clear bytes (the additional data)
  Bytes sealed;  // ciphertext and tag
  Iv iv{};
  uint8_t key_index = 0;
};
// None when the bytes are not laid out as an encrypted frame of the codec.
std::optional<SealedFrame> ParseEncryptedFrame(FrameCodec codec, std::span<const uint8_t> frame);
// The plain frame (header and plaintext); none when the key does not open it.
std::optional<Bytes> OpenFrame(const SealedFrame& frame, std::span<const uint8_t> key);

}  // namespace lumeric::frame_crypto
