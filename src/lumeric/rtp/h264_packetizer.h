// H.264 payloads in packetization mode 1 (non-interleaved): a NAL unit that fits goes alone (single
// NAL unit packet), runs of small ones share a STAP-A, a large one is cut into FU-A fragments. The
// last payload of a frame carries the RTP marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumeric {

// The NAL units of an Annex B stream (start codes of 3 or 4 bytes), without their start codes.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream);

// Payloads of at most `max_payload` bytes (at least 3: one FU-A byte of data). Empty NAL units are
// skipped.
std::vector<std::vector<uint8_t>> PacketizeH264(std::span<const uint8_t> annex_b, size_t max_payload);

}  // namespace lumeric
