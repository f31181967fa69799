// VP8 and VP9 payloads: a payload descriptor with a 15-bit picture id before each piece of the frame.
// With temporal layers it also carries the frame's layer, whether it is a switching point, and the
// index of the last base-layer frame (TL0PICIDX). VP9 uses the non-flexible mode with one spatial
// layer, and sends its scalability structure (size and the group of pictures of the temporal pattern)
// with the first packet of each key frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <vector>

namespace lumeric {

// A frame's temporal layer; absent for a stream of one layer.
struct VpxTemporalInfo {
  int num_layers = 1;
  int index_in_pattern = 0;  // of the pattern in temporal_layers.h
  uint8_t tl0_pic_idx = 0;
};

// Empty when max_payload leaves no room for a byte of the frame.
std::vector<std::vector<uint8_t>> PacketizeVp8(std::span<const uint8_t> frame, size_t max_payload,
                                               uint16_t picture_id, bool non_reference,
                                               std::optional<VpxTemporalInfo> temporal = std::nullopt);

struct Vp9PictureInfo {
  uint16_t picture_id = 0;
  bool key = false;  // not inter-picture predicted; carries the scalability structure
  int width = 0;
  int height = 0;
  std::optional<VpxTemporalInfo> temporal;
};
std::vector<std::vector<uint8_t>> PacketizeVp9(std::span<const uint8_t> frame, size_t max_payload,
                                               const Vp9PictureInfo& info);

}  // namespace lumeric
