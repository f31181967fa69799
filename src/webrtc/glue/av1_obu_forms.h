// The forms in which producers hand over AV1 frames (an IVF file or frame header in front, an Annex B
// temporal unit, OBUs the packetizer has no use for) brought into the low-overhead OBU stream that the
// native AV1 packetizer accepts, and the sequence-header bookkeeping of the pass-through encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora_ffi::av1 {

struct ObuRef {
  size_t offset = 0;
  size_t size = 0;  // header, size field and payload
  int type = 0;
  bool operator==(const ObuRef&) const = default;
};

inline constexpr int kObuSequenceHeader = 1;
inline constexpr int kObuTemporalDelimiter = 2;
inline constexpr int kObuTileList = 8;
inline constexpr int kObuPadding = 15;

// The OBUs of a low-overhead stream, without temporal delimiters, tile lists and padding; empty for
// malformed input, empty input, and input made only of those.
std::vector<ObuRef> parse_obus(std::span<const uint8_t> bytes);
// Removes a 12-byte IVF frame header (32-bit little-endian size, 64-bit timestamp) when its size
// matches and OBUs follow it.
void strip_ivf_frame_header(std::vector<uint8_t>& bytes);
// The OBUs of one Annex B temporal unit, each with its own header as it was; none unless the whole unit
// is well formed.
std::optional<std::vector<uint8_t>> parse_annexb_temporal_unit(std::span<const uint8_t> bytes);
void normalize_av1_frame(std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> extract_sequence_header(std::span<const uint8_t> bytes);
// Puts `header` in front unless the bytes already hold a sequence header.
void prepend_sequence_header(std::vector<uint8_t>& bytes, std::span<const uint8_t> header);
bool is_packetizable_av1(std::span<const uint8_t> bytes);

}  // namespace velmora_ffi::av1
