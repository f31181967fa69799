/*
 * Decodes the Protobuf wire form by moving one DecodeInput cursor forward. The readers expect the
 * field's key to be consumed already: they compare its wire type with the one they need, read the
 * content and leave the cursor behind it. Failures travel outward as a DecodeStatus through
 * VELMORA_DECODE_TRY without rewinding the cursor, so reading cannot resume after one. The cursor
 * also carries the memory allowance that repeated fields draw on before they grow.
 */
#include "protocol/wire/decode.h"

#include <cstring>
#include <type_traits>

namespace velmora_protocol {

namespace {

DecodeStatus fail(const char* description) { return DecodeStatus::fail(description); }

// One varint scalar: 32-bit kinds keep the low 32 bits (conversion is modular), bool any non-zero value.
template <class T>
DecodeStatus merge_varint_as(WireType wire_type, T& value, DecodeInput& input) {
  VELMORA_DECODE_TRY(check_wire_type(wire_type, WireType::Varint));
  std::uint64_t raw = 0;
  VELMORA_DECODE_TRY(decode_varint(input, raw));
  if constexpr (std::is_same_v<T, bool>) {
    value = raw != 0;
  } else {
    // A negative int32 arrives sign-extended to 64 bits: -1 is 0xFFFFFFFFFFFFFFFF, and its low
    // half 0xFFFFFFFF converts back to -1.
    value = static_cast<T>(raw);
  }
  return {};
}

// Reads a length-delimited value into a fresh buffer only after the length has been checked.
template <class Buffer>
DecodeStatus read_delimited(WireType wire_type, Buffer& value, DecodeInput& input) {
  VELMORA_DECODE_TRY(check_wire_type(wire_type, WireType::LengthDelimited));
  std::size_t length = 0;
  VELMORA_DECODE_TRY(decode_length(input, length));
  // In bounds because decode_length has compared the length with the bytes left. The assign below
  // replaces the old content, so the last occurrence of a field wins.
  const std::uint8_t* bytes = input.take(length);
  if constexpr (std::is_same_v<Buffer, std::string>) {
    value.assign(reinterpret_cast<const char*>(bytes), length);  // a uint8_t range would copy byte by byte
  } else {
    value.assign(bytes, bytes + length);
  }
  return {};
}

// Appends to `values` and never clears it, so packed and single occurrences of one field may be
// mixed. Elements read before a failure stay in the vector.
template <class Int>
DecodeStatus merge_packed(WireType wire_type, std::vector<Int>& values, DecodeInput& input) {
  std::uint64_t raw = 0;
  if (wire_type != WireType::LengthDelimited) {
    VELMORA_DECODE_TRY(check_wire_type(wire_type, WireType::Varint));
    VELMORA_DECODE_TRY(decode_varint(input, raw));
    // Must come before push_back, while size and capacity still show whether the vector will grow.
    // A full vector of four 32-bit elements is charged 16 bytes; one with spare capacity, nothing.
    VELMORA_DECODE_TRY(set_aside_element(input, values));
    values.push_back(static_cast<Int>(static_cast<std::uint32_t>(raw)));
    return {};
  }
  std::size_t length = 0;
  VELMORA_DECODE_TRY(decode_length(input, length));
  const std::uint8_t* end = input.position() + length;
  while (input.position() < end) {
    VELMORA_DECODE_TRY(decode_varint(input, raw));
    VELMORA_DECODE_TRY(set_aside_element(input, values));
    values.push_back(static_cast<Int>(static_cast<std::uint32_t>(raw)));
  }
  // decode_varint is bounded by the whole input, not by `end`, so the last element can run past
  // the run. With length 1 and bytes 80 01, the varint takes both bytes and stops one past `end`.
  if (input.position() != end) return fail("delimited length exceeded");
  return {};
}

DecodeStatus skip_bytes(DecodeInput& input, std::size_t count) {
  // take() does not check its count, so the bound has to be tested first.
  if (count > input.remaining()) return fail("buffer underflow");
  input.take(count);
  return {};
}

}  // namespace

const char* wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value outside the six enumerators, which decode_key does not produce.
  return "Unknown";
}

// Takes over from the inline decode_varint for empty input and for varints longer than one byte.
// Bytes AC 02 give 0x2C + (2 << 7) = 300. `value` is written only on success.
DecodeStatus decode_varint_slow(DecodeInput& input, std::uint64_t& value) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (input.empty()) return fail("invalid varint");
    const std::uint8_t byte = input.next();
    // The tenth byte is shifted by 63, so only its lowest bit fits in 64 bits; a larger byte would
    // lose bits silently.
    if (i == 9 && byte > 1) return fail("invalid varint");
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      value = result;
      return {};
    }
  }
  return fail("invalid varint");  // not reached: a tenth byte with the high bit is above 1
}

// Receives longer keys and also the one-byte keys the inline path refuses, so the error texts are
// produced here. Bytes 82 01 make key 130: type 130 & 7 = 2, field number 130 >> 3 = 16. The
// outputs are set only once every check has passed.
DecodeStatus decode_key_slow(DecodeInput& input, WireType& wire_type, std::uint32_t& field_number) {
  std::uint64_t key = 0;
  VELMORA_DECODE_TRY(decode_varint(input, key));
  if (key > 0xFFFFFFFFull) return DecodeStatus::fail("invalid key value: " + std::to_string(key));
  const auto type = static_cast<unsigned>(key & 7);
  if (type > 5) return DecodeStatus::fail("invalid wire type value: " + std::to_string(type));
  const auto number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail("invalid tag value: 0");
  wire_type = static_cast<WireType>(type);
  field_number = number;
  return {};
}

DecodeStatus decoded_memory_exceeded() {
  return DecodeStatus::fail("message decodes to more than " + std::to_string(kDecodedMemoryLimit) + " bytes of records");
}

DecodeStatus wire_type_mismatch(WireType actual, WireType expected) {
  std::string text = "invalid wire type: ";
  text += wire_type_name(actual);
  text += " (expected ";
  text += wire_type_name(expected);
  text += ')';
  return DecodeStatus::fail(std::move(text));
}

DecodeStatus decode_length(DecodeInput& input, std::size_t& length) {
  std::uint64_t raw = 0;
  VELMORA_DECODE_TRY(decode_varint(input, raw));
  // Compared as 64 bits before narrowing, so a huge length cannot wrap to a small one where size_t
  // is narrower. A length equal to the bytes left is accepted.
  if (raw > input.remaining()) return fail("buffer underflow");
  length = static_cast<std::size_t>(raw);
  return {};
}

// The budget is checked for every wire type, so even a scalar fails at 0. A group skipped with
// budget 2 reads its fields with 1; a group among those may be empty, but a field inside it would
// get 0 and fail.
DecodeStatus skip_field(WireType wire_type, std::uint32_t field_number, DecodeInput& input, int budget) {
  if (budget <= 0) return fail("recursion limit reached");
  switch (wire_type) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return decode_varint(input, ignored);
    }
    case WireType::SixtyFourBit: return skip_bytes(input, 8);
    case WireType::ThirtyTwoBit: return skip_bytes(input, 4);
    case WireType::LengthDelimited: {
      std::uint64_t length = 0;
      VELMORA_DECODE_TRY(decode_varint(input, length));
      if (length > input.remaining()) return fail("buffer underflow");
      input.take(static_cast<std::size_t>(length));
      return {};
    }
    // An end key that closes a group is consumed by the loop below, so one arriving here has no
    // open group.
    case WireType::EndGroup: return fail("unexpected end group tag");
    case WireType::StartGroup: break;
  }
  // A group: every field up to the matching end-group key, each one level deeper. Groups nest
  // through this recursion at most `budget` levels, which the caller bounds (100 at most).
  for (;;) {
    WireType inner_type;
    std::uint32_t inner_number;
    // Input that ends inside a group fails here, since decode_key needs at least one byte; this
    // also keeps the loop finite.
    VELMORA_DECODE_TRY(decode_key(input, inner_type, inner_number));
    // Tested before the recursive call, which would reject the end key.
    if (inner_type == WireType::EndGroup) {
      if (inner_number != field_number) return fail("unexpected end group tag");
      return {};
    }
    VELMORA_DECODE_TRY(skip_field(inner_type, inner_number, input, budget - 1));
  }
}

DecodeStatus merge_int32(WireType wire_type, std::int32_t& value, DecodeInput& input) {
  return merge_varint_as(wire_type, value, input);
}

DecodeStatus merge_uint32(WireType wire_type, std::uint32_t& value, DecodeInput& input) {
  return merge_varint_as(wire_type, value, input);
}

DecodeStatus merge_int64(WireType wire_type, std::int64_t& value, DecodeInput& input) {
  return merge_varint_as(wire_type, value, input);
}

DecodeStatus merge_uint64(WireType wire_type, std::uint64_t& value, DecodeInput& input) {
  return merge_varint_as(wire_type, value, input);
}

DecodeStatus merge_bool(WireType wire_type, bool& value, DecodeInput& input) {
  return merge_varint_as(wire_type, value, input);
}

DecodeStatus merge_float(WireType wire_type, float& value, DecodeInput& input) {
  VELMORA_DECODE_TRY(check_wire_type(wire_type, WireType::ThirtyTwoBit));
  if (input.remaining() < 4) return fail("buffer underflow");
  const std::uint8_t* bytes = input.take(4);
  // Assembled least significant byte first, whatever the host's byte order: 00 00 80 3F gives
  // 0x3F800000, which is 1.0f. The casts keep the shift by 24 out of a signed int's sign bit.
  const std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  std::memcpy(&value, &bits, sizeof value);
  return {};
}

// Every failure empties `value`, even a wrong wire type, so text from an earlier occurrence is
// lost. The merge_bytes readers leave the old value in place when they fail.
DecodeStatus merge_string(WireType wire_type, std::string& value, DecodeInput& input) {
  DecodeStatus status = read_delimited(wire_type, value, input);
  if (!status.ok()) {
    value.clear();
    return status;
  }
  if (!is_valid_utf8(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())) {
    value.clear();
    return fail("invalid string value: data is not UTF-8 encoded");
  }
  return {};
}

DecodeStatus merge_bytes(WireType wire_type, std::string& value, DecodeInput& input) {
  return read_delimited(wire_type, value, input);
}

DecodeStatus merge_bytes(WireType wire_type, std::vector<std::uint8_t>& value, DecodeInput& input) {
  return read_delimited(wire_type, value, input);
}

DecodeStatus merge_bytes(WireType wire_type, SharedBytes& value, DecodeInput& input) {
  VELMORA_DECODE_TRY(check_wire_type(wire_type, WireType::LengthDelimited));
  std::size_t length = 0;
  VELMORA_DECODE_TRY(decode_length(input, length));
  // A slice keeps the whole unit's buffer alive for as long as the field is held, however short
  // the field. Length 0 gives an empty run that holds no buffer.
  value = input.run(input.take(length), length);
  return {};
}

DecodeStatus merge_repeated_string(WireType wire_type, std::vector<std::string>& values, DecodeInput& input) {
  VELMORA_DECODE_TRY(set_aside_element(input, values));
  // Read into a local first, so a failed string adds no element to `values`.
  std::string value;
  VELMORA_DECODE_TRY(merge_string(wire_type, value, input));
  values.push_back(std::move(value));
  return {};
}

DecodeStatus merge_packed_varints(WireType wire_type, std::vector<std::int32_t>& values, DecodeInput& input) {
  return merge_packed(wire_type, values, input);
}

DecodeStatus merge_packed_varints(WireType wire_type, std::vector<std::uint32_t>& values, DecodeInput& input) {
  return merge_packed(wire_type, values, input);
}

// Each pass starts on a character boundary and tries the widest ASCII block that fits, then a
// single character. Empty input is valid and `data` is not read.
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // Runs of ASCII (most of an SDP) are checked 32 bytes, then 8 bytes, at a time.
    if (size - i >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, data + i, 32);
      // A byte of 0x80 or more leaves its high bit in the combined word, so one test covers all 32
      // bytes. The mask is the same for every byte, so byte order does not matter.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        continue;
      }
    }
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint8_t low = 0x80;  // bounds of the second byte, which rule out overlong forms and surrogates
    std::uint8_t high = 0xBF;
    // C0 and C1 could only start overlong forms, and F5 upward would exceed U+10FFFF. Those, and
    // stray continuation bytes 80 to BF, reach the final else.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      // F4 90 80 80 would be U+110000, one past the last code point.
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end and keeps the reads below in bounds: a three-byte lead
    // with two bytes left gives 2 <= 2.
    if (size - i <= extra) return false;
    if (data[i + 1] < low || data[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace velmora_protocol
