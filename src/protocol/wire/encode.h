#pragma once
// The primitives every protocol writer uses: varint sizes, varints, keys and raw byte runs.
// Output goes into a caller-owned std::vector<uint8_t>; each append checks the remaining capacity
// (push_back/insert), so a buffer reserved with the exact encoded length never grows, and a wrong
// length would cost an allocation, never corrupt the output.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora_protocol {

using Buffer = std::vector<uint8_t>;

// Number of bytes of the base-128 varint of `value` (1 to 10), without a loop.
constexpr uint64_t varint_size(uint64_t value) {
  const int highest = 63 - std::countl_zero(value | 1);
  return static_cast<uint64_t>(highest * 9 + 73) / 64;
}

// Appends `value` as a varint: seven bits per byte, least significant group first.
inline void encode_varint(uint64_t value, Buffer& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Wire types the writers use.
enum class WireType : uint32_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

constexpr uint64_t key_of(uint32_t number, WireType type) {
  return (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(type);
}

inline void encode_key(uint32_t number, WireType type, Buffer& out) { encode_varint(key_of(number, type), out); }

inline void append_bytes(const void* data, size_t size, Buffer& out) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

}  // namespace velmora_protocol
