// VP8 and VP9 payloads: a payload descriptor with a 15-bit picture id before each piece of the frame.
// With temporal layers it also carries the frame's layer, whether it is a switching point, and the
// index of the last base-layer frame (TL0PICIDX). VP9 uses the non-flexible mode with one spatial
// or more spatial layers, and sends its scalability structure (sizes and the group of pictures of the
// temporal pattern) with the first packet of each key frame.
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
  // Spatial layers: the frame is a superframe of one frame per layer, lowest first, each packetized on
  // its own with its spatial id; the upper ones predicted from the one below when inter_layer_predicted.
  int num_spatial_layers = 1;
  bool inter_layer_predicted = false;
};

// The frames of a VP9 superframe as its index at the end gives them; the whole when it has no index;
// none when the index does not fit the data.
std::vector<std::span<const uint8_t>> SplitVp9Superframe(std::span<const uint8_t> data);
std::vector<std::vector<uint8_t>> PacketizeVp9(std::span<const uint8_t> frame, size_t max_payload,
                                               const Vp9PictureInfo& info);

}  // namespace lumeric
