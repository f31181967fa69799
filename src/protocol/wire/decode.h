// Reading the Protobuf wire form (proto3): the input cursor, varints and keys, skipping of unknown
// fields under the nesting budget, and the field readers every message reader is built from.
//
// The cursor always spans the whole received unit; a nested record only remembers its end position,
// so a length is checked against what is left of the whole input ("buffer underflow") and a field
// that runs past its record's end is noticed when the record closes ("delimited length exceeded").
// Every length is checked before any storage is set aside for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/wire/decode_error.h"
#include "protocol/wire/encode.h"
#include "protocol/wire/shared_bytes.h"

namespace velmora_protocol {

// The name the error texts print, for example "LengthDelimited".
const char* wire_type_name(WireType type);

// The budget the fields of a top-level message are read with; one less for every nested level.
inline constexpr int kTopLevelBudget = 100;

// What the records of one received unit may take in memory beyond their text and bytes, which are
// copies of the unit's own bytes: the elements their sequences and maps set aside. Two bytes of input
// can be a whole participant record of hundreds of bytes, so this is what bounds a message that
// decodes to far more than its size; a real message takes a few megabytes at most (a join into a
// room of thousands of participants).
inline constexpr std::size_t kDecodedMemoryLimit = 16 * 1024 * 1024;

class DecodeInput {
 public:
  DecodeInput(const std::uint8_t* data, std::size_t size) : pos_(data), end_(data + size) {}
  explicit DecodeInput(std::string_view bytes)
      : DecodeInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  // Reads `unit`, which must outlive the input: its SharedBytes fields become slices of its buffer.
  explicit DecodeInput(const SharedBytes& unit)
      : pos_(unit.data()), end_(unit.data() + unit.size()), unit_(&unit) {}
  explicit DecodeInput(SharedBytes&&) = delete;  // the run must outlive the input

  const std::uint8_t* position() const { return pos_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  bool empty() const { return pos_ == end_; }
  std::uint8_t next() { return *pos_++; }
  // Moves past `count` bytes; the caller has checked `count <= remaining()`.
  const std::uint8_t* take(std::size_t count) {
    const std::uint8_t* at = pos_;
    pos_ += count;
    return at;
  }

  // The bytes `count` long at `at` (taken from this input) as a run: a slice of the unit read, or a
  // copy when the input is not a SharedBytes.
  SharedBytes run(const std::uint8_t* at, std::size_t count) const {
    if (unit_ == nullptr) return SharedBytes::copy_of(at, count);
    return unit_->slice(static_cast<std::size_t>(at - unit_->data()), count);
  }

  // Sets `bytes` of the records' memory aside (kDecodedMemoryLimit for the whole unit); false once
  // the unit would take more.
  bool set_aside(std::size_t bytes) {
    if (bytes > memory_left_) return false;
    memory_left_ -= bytes;
    return true;
  }
  // What the unit's records have set aside so far.
  std::size_t set_aside_total() const { return kDecodedMemoryLimit - memory_left_; }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  const SharedBytes* unit_ = nullptr;
  std::size_t memory_left_ = kDecodedMemoryLimit;
};

// "message decodes to more than 16777216 bytes of records".
DecodeStatus decoded_memory_exceeded();

// Before one more element goes into `values`: the storage it takes when the sequence has to grow
// (as much again as it holds), or the failure past the unit's limit.
template <class Sequence>
DecodeStatus set_aside_element(DecodeInput& input, const Sequence& values) {
  if (values.size() < values.capacity()) return {};
  const std::size_t grown = values.capacity() == 0 ? 1 : values.capacity();
  if (input.set_aside(grown * sizeof(typename Sequence::value_type))) return {};
  return decoded_memory_exceeded();
}

// Before one more entry goes into a hash map: its node and its share of the buckets.
template <class Map>
DecodeStatus set_aside_entry(DecodeInput& input) {
  if (input.set_aside(sizeof(typename Map::value_type) + 4 * sizeof(void*))) return {};
  return decoded_memory_exceeded();
}

// Returns early from the enclosing reader when `expr` failed.
#define VELMORA_DECODE_TRY(expr)                                    \
  do {                                                              \
    ::velmora_protocol::DecodeStatus velmora_decode_status_ = (expr); \
    if (!velmora_decode_status_.ok()) return velmora_decode_status_; \
  } while (0)

DecodeStatus decode_varint_slow(DecodeInput& input, std::uint64_t& value);
// Most varints are one byte (keys, lengths of short fields): that case is inline.
inline DecodeStatus decode_varint(DecodeInput& input, std::uint64_t& value) {
  if (!input.empty() && *input.position() < 0x80) {
    value = input.next();
    return {};
  }
  return decode_varint_slow(input, value);
}

// Reads and checks a key: it fits in 32 bits, its wire type is 0 to 5, its field number is not 0.
DecodeStatus decode_key_slow(DecodeInput& input, WireType& wire_type, std::uint32_t& field_number);
inline DecodeStatus decode_key(DecodeInput& input, WireType& wire_type, std::uint32_t& field_number) {
  if (!input.empty()) {
    const std::uint8_t byte = *input.position();
    if (byte < 0x80 && (byte & 7) <= 5 && (byte >> 3) != 0) {
      input.next();
      wire_type = static_cast<WireType>(byte & 7);
      field_number = byte >> 3;
      return {};
    }
  }
  return decode_key_slow(input, wire_type, field_number);
}

// "invalid wire type: {} (expected {})" unless `actual` is `expected`.
DecodeStatus wire_type_mismatch(WireType actual, WireType expected);
inline DecodeStatus check_wire_type(WireType actual, WireType expected) {
  if (actual == expected) return {};
  return wire_type_mismatch(actual, expected);
}

// Reads a length and checks it against the bytes left, before anything is set aside for it.
DecodeStatus decode_length(DecodeInput& input, std::size_t& length);

// Advances past the content of one field whose key has been read.
DecodeStatus skip_field(WireType wire_type, std::uint32_t field_number, DecodeInput& input, int budget);

// Varint scalars: int32, uint32 and enumerations keep the low 32 bits, 64-bit kinds all of them,
// bool is true for any non-zero value.
DecodeStatus merge_int32(WireType wire_type, std::int32_t& value, DecodeInput& input);
DecodeStatus merge_uint32(WireType wire_type, std::uint32_t& value, DecodeInput& input);
DecodeStatus merge_int64(WireType wire_type, std::int64_t& value, DecodeInput& input);
DecodeStatus merge_uint64(WireType wire_type, std::uint64_t& value, DecodeInput& input);
DecodeStatus merge_bool(WireType wire_type, bool& value, DecodeInput& input);
DecodeStatus merge_float(WireType wire_type, float& value, DecodeInput& input);
inline DecodeStatus merge_enum(WireType wire_type, std::int32_t& value, DecodeInput& input) {
  return merge_int32(wire_type, value, input);
}

// Text is checked for UTF-8 and left empty when it is not; bytes are taken as they are.
DecodeStatus merge_string(WireType wire_type, std::string& value, DecodeInput& input);
DecodeStatus merge_bytes(WireType wire_type, std::string& value, DecodeInput& input);
DecodeStatus merge_bytes(WireType wire_type, std::vector<std::uint8_t>& value, DecodeInput& input);
// Shares the buffer of the unit read when the input is a SharedBytes, else copies.
DecodeStatus merge_bytes(WireType wire_type, SharedBytes& value, DecodeInput& input);
DecodeStatus merge_repeated_string(WireType wire_type, std::vector<std::string>& values, DecodeInput& input);

// One occurrence of a repeated enumeration or 32-bit integer field: a packed run or one varint.
DecodeStatus merge_packed_varints(WireType wire_type, std::vector<std::int32_t>& values, DecodeInput& input);
DecodeStatus merge_packed_varints(WireType wire_type, std::vector<std::uint32_t>& values, DecodeInput& input);

// A proto3 `optional` field: present from its first successful occurrence on.
template <class T, class Reader>
DecodeStatus merge_optional(WireType wire_type, std::optional<T>& value, DecodeInput& input, Reader reader) {
  T fresh = value ? std::move(*value) : T{};
  DecodeStatus status = reader(wire_type, fresh, input);
  if (status.ok()) value = std::move(fresh);
  return status;
}

bool is_valid_utf8(const std::uint8_t* data, std::size_t size);

// Reads the fields of one length-delimited part (a record, or a map entry) whose holder is read
// with `budget`: `read_field(wire_type, field_number, input, budget)` is called for every key with
// one less than `budget`, and reads a known field or skips an unknown one. Errors of the key, the
// length and the closing check carry no pair of this part; `read_field` adds its own.
template <class ReadField>
DecodeStatus merge_delimited(WireType wire_type, DecodeInput& input, int budget, ReadField&& read_field) {
  VELMORA_DECODE_TRY(check_wire_type(wire_type, WireType::LengthDelimited));
  std::size_t length = 0;
  VELMORA_DECODE_TRY(decode_length(input, length));
  const std::uint8_t* end = input.position() + length;
  const int inner = budget - 1;
  while (input.position() < end) {
    WireType field_type;
    std::uint32_t number;
    VELMORA_DECODE_TRY(decode_key(input, field_type, number));
    VELMORA_DECODE_TRY(read_field(field_type, number, input, inner));
  }
  if (input.position() != end) return DecodeStatus::fail("delimited length exceeded");
  return {};
}

// Reads the fields of a top-level message: every key up to the end of the input, each field with
// the top-level budget.
template <class ReadField>
DecodeStatus decode_top_level(DecodeInput& input, ReadField&& read_field) {
  while (!input.empty()) {
    WireType field_type;
    std::uint32_t number;
    VELMORA_DECODE_TRY(decode_key(input, field_type, number));
    VELMORA_DECODE_TRY(read_field(field_type, number, input, kTopLevelBudget));
  }
  return {};
}

// One entry of a text-to-text map (key field 1, value field 2); replaces the value of an equal key.
template <class Map>
DecodeStatus merge_string_map(WireType wire_type, Map& map, DecodeInput& input, int budget) {
  VELMORA_DECODE_TRY(set_aside_entry<Map>(input));
  std::string key;
  std::string value;
  VELMORA_DECODE_TRY(merge_delimited(wire_type, input, budget,
                                     [&](WireType type, std::uint32_t number, DecodeInput& in, int inner) {
                                       if (number == 1) return merge_string(type, key, in);
                                       if (number == 2) return merge_string(type, value, in);
                                       return skip_field(type, number, in, inner);
                                     }));
  map.insert_or_assign(std::move(key), std::move(value));
  return {};
}

}  // namespace velmora_protocol
