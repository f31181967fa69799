#pragma once
// Protocol records: how a message is declared and how it is written (and read).
//
// A message is a plain struct named after the protocol message, with one public member per field,
// named by the field and holding the proto3 default when fresh:
//   - numbers are the exact C++ integer of the field type (uint32_t, int32_t, int64_t, uint64_t),
//     bool, float; text is std::string, byte strings are `Bytes` (or `SharedBytes`, a refcounted
//     run that shares the buffer the record was read from: protocol/wire/shared_bytes.h);
//   - every enumeration field is a raw int32_t (a sequence of them: std::vector<int32_t>); the typed
//     views and value names are in enums.h;
//   - an optional scalar (explicit presence) is std::optional<T>; a nested message is
//     std::optional<Record> (absent or present, a present one may be empty);
//   - a repeated field is std::vector<T> in arrival order; a map is `StringMap` (hash order);
//   - a tagged choice is a std::variant whose first alternative is std::monostate (no kind chosen) and
//     whose other alternatives are small kind structs `{ Payload value; }`, declared in a namespace
//     named after the message in snake case, with the variant alias named after the choice:
//       namespace data_packet { struct User { UserPacket value; }; ...
//                               using Value = std::variant<std::monostate, User, ...>; }
//       struct DataPacket { int32_t kind = 0; data_packet::Value value; ... };
//     Build one with `packet.value = data_packet::User{std::move(user)};`, test it with
//     std::get_if<data_packet::User>(&packet.value).
// Members are declared in the order the text form prints them (field-number order unless the message
// says otherwise).
//
// Each record declares its operations as members:
//     uint64_t encoded_len() const;            // exact body length, no key or length of its own
//     void encode_raw(Buffer& out) const;      // appends the body
// and they are not written by hand: the record's .cpp describes the message once, as a field table
// in writing order (ascending field number, a choice at the place of its lowest number), and one
// macro derives the operations from it:
//
//     template <> struct Table<VideoLayer> {
//       static constexpr const char* name = "VideoLayer";
//       static constexpr auto fields = std::make_tuple(
//           F<1, &VideoLayer::quality, VideoQuality>{"quality"},   // enumeration field
//           F<2, &VideoLayer::width>{"width"}, ...);
//     };
//     VX_PROTOCOL_RECORD(VideoLayer)   // and VX_PROTOCOL_READER(VideoLayer) for a record that is read
//
// (VX_TABLE(M, fields...) with the VX_F/VX_E/VX_N shorthands writes both in one go; a group whose
// tables the tests also walk keeps them in a <group>_table.h with VX_TABLE_DECL.)
//
// The member's C++ type selects the proto3 rule (left out when default, written when present,
// packed when a sequence of numbers, one field per element, map entries, ...); see field_table.h,
// which only message .cpp files include, so the templates cost nothing to the rest of the project.
// Field numbers and member pointers are template arguments, so every routine compiles to straight
// code with constant keys, as hand-written writers would. The same table carries the field names
// (the decode-error contexts and text-form labels, "r#type" included) for the readers and the text
// forms.
//
// Top level: compute encoded_len, reserve exactly that, call encode_raw (`encode_to_vec` below).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/wire/decode.h"
#include "protocol/wire/encode.h"

namespace velmora_protocol {

using Bytes = std::vector<uint8_t>;
using StringMap = std::unordered_map<std::string, std::string>;

// Declares a record's operations inside its struct (defined in its .cpp by VX_PROTOCOL_RECORD).
#define VX_PROTOCOL_RECORD_OPERATIONS \
  uint64_t encoded_len() const;       \
  void encode_raw(::velmora_protocol::Buffer& out) const;

// Declares the reader of a record that arrives from the service (defined by VX_PROTOCOL_READER, see
// field_reader.h): reads one length-delimited occurrence into this record, whose holder is read with
// `budget`.
#define VX_RECORD_READER                                                         \
  ::velmora_protocol::DecodeStatus merge(::velmora_protocol::WireType wire_type, \
                                         ::velmora_protocol::DecodeInput& input, int budget);

// The record's body in a buffer of exactly its length (no allocation when the length is 0).
template <class Record>
Buffer encode_to_vec(const Record& record) {
  Buffer out;
  const uint64_t len = record.encoded_len();
  if (len != 0) {
    out.reserve(static_cast<size_t>(len));
    record.encode_raw(out);
  }
  return out;
}

}  // namespace velmora_protocol
