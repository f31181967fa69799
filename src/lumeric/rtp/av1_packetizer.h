// AV1 payloads: each packet starts with the aggregation header (Z: continues an OBU, Y: an OBU goes on
// in the next packet, W = 0: every element carries its length, N: the first packet of a new coded video
// sequence). Temporal delimiters are dropped and OBU size fields are removed, as the format asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumeric {

struct Av1Obu {
  uint8_t header = 0;                    // with obu_has_size_field cleared
  std::optional<uint8_t> extension;      // the extension byte when the header flags one
  std::span<const uint8_t> payload;
  int type() const { return (header >> 3) & 0x0F; }
};
inline constexpr int kAv1ObuSequenceHeader = 1;
inline constexpr int kAv1ObuTemporalDelimiter = 2;

// The OBUs of a low-overhead bit stream (each with a size field, or the last running to the end);
// none when the stream is malformed.
std::optional<std::vector<Av1Obu>> ParseAv1Obus(std::span<const uint8_t> frame);

// Empty when the frame is malformed or max_payload is below 4 bytes.
std::vector<std::vector<uint8_t>> PacketizeAv1(std::span<const uint8_t> frame, size_t max_payload, bool key_frame);

void WriteLeb128(uint64_t value, std::vector<uint8_t>& out);
// The value and the bytes it took; none when it runs past the end or beyond eight bytes.
std::optional<std::pair<uint64_t, size_t>> ReadLeb128(std::span<const uint8_t> in);

}  // namespace lumeric
