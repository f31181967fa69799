// The big-endian 32-bit fields of RTCP packets, read and written alike by the send side (rtcp.cpp)
// and the receive side (rtcp_feedback.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumeric::rtcp_bytes {

inline uint32_t U32(std::span<const uint8_t> p, size_t i) {
  return uint32_t{p[i]} << 24 | uint32_t{p[i + 1]} << 16 | uint32_t{p[i + 2]} << 8 | p[i + 3];
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.insert(out.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)});
}

}  // namespace lumeric::rtcp_bytes
