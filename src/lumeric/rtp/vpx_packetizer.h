// VP8 and VP9 payloads: a payload descriptor with a 15-bit picture id before each piece of the frame.
// VP9 uses the non-flexible mode with one layer, and sends its scalability structure (size and a group
// of one picture predicted from the one before) with the first packet of each key frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumeric {

// Empty when max_payload leaves no room for a byte of the frame.
std::vector<std::vector<uint8_t>> PacketizeVp8(std::span<const uint8_t> frame, size_t max_payload,
                                               uint16_t picture_id, bool non_reference);

struct Vp9PictureInfo {
  uint16_t picture_id = 0;
  bool key = false;  // not inter-picture predicted; carries the scalability structure
  int width = 0;
  int height = 0;
};
std::vector<std::vector<uint8_t>> PacketizeVp9(std::span<const uint8_t> frame, size_t max_payload,
                                               const Vp9PictureInfo& info);

}  // namespace lumeric
