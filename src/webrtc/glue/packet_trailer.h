// The packet trailer: a frame's application metadata (timestamp, frame number, a few bytes) carried
// inside the encoded frame. Other clients of the service read and write the same bytes.
//
//   entries (tag, length, value; every byte inverted) | NOT(total length) | "VXTS"
//
// Tags: 1 user timestamp (8 bytes, big-endian), 2 frame id (4 bytes, big-endian), 3 user data. A trailer
// is at most 255 bytes. For AV1 it rides in a metadata OBU (type 5, metadata_type 31) placed behind the
// sequence header, or at the start of a frame that has none; for every other codec it is appended.
// Plain functions on bytes: no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumeric {
class TransformableFrameInterface;
}

namespace velmora_ffi {

// Absent values are 0 or empty: 0 cannot be carried.
struct PacketTrailerMetadata {
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  std::vector<uint8_t> user_data;
  bool operator==(const PacketTrailerMetadata&) const = default;
};

inline constexpr uint8_t kPacketTrailerMagic[4] = {'V', 'X', 'T', 'S'};
inline constexpr size_t kPacketTrailerMaxSize = 255;
inline constexpr uint8_t kAv1TrailerMetadataType = 31;

// The whole trailer, or nothing when no value is to be carried. User data that does not fit beside the
// other entries is dropped with a warning; the other entries are still written.
std::vector<uint8_t> BuildTrailerPayload(uint64_t user_timestamp, uint32_t frame_id,
                                         std::span<const uint8_t> user_data);

// `bytes` must be exactly one trailer, from its first entry to the end of the magic.
std::optional<PacketTrailerMetadata> ParseTrailer(std::span<const uint8_t> bytes);

// The frame with its trailer; an unchanged copy when there is nothing to carry.
std::vector<uint8_t> AppendTrailer(std::span<const uint8_t> frame, const PacketTrailerMetadata& metadata,
                                   bool is_av1);

struct ExtractedTrailer {
  std::vector<uint8_t> payload;  // the frame without its trailer, or the unchanged frame
  std::optional<PacketTrailerMetadata> metadata;
};
// Never fails: a frame without a valid trailer comes back unchanged, without metadata.
ExtractedTrailer ExtractTrailer(std::span<const uint8_t> frame, bool is_av1);

// The frame's MIME type names AV1, in any letter case.
bool IsAv1Frame(const lumeric::TransformableFrameInterface& frame);

// 0x2A (metadata OBU with a size field), LEB128 of the payload size, 0x1F, the trailer.
std::vector<uint8_t> BuildAv1TrailerObu(std::span<const uint8_t> trailer);
// Just behind the last sequence header that follows only temporal delimiters; otherwise 0 (also when the
// OBUs cannot be walked).
size_t FindAv1TrailerInsertPoint(std::span<const uint8_t> frame);
std::vector<uint8_t> InsertAv1TrailerObu(std::span<const uint8_t> frame, std::span<const uint8_t> trailer);
// Removes the first metadata OBU of type 31 that holds a valid trailer.
ExtractedTrailer ExtractAv1TrailerObu(std::span<const uint8_t> frame);

}  // namespace velmora_ffi
