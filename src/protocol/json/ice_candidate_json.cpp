/*
 * Converts a trickled ICE candidate between its struct and JSON text. Decoding runs one JsonReader
 * over the text: read_record finds each member and calls back into the same reader for its value,
 * and finish then refuses anything but whitespace behind it. The first error ends decoding, and
 * the partly filled candidate is dropped. Encoding appends the members in a fixed order and
 * escapes both strings.
 */
#include "protocol/json/ice_candidate_json.h"

#include <array>
#include <cstdio>

namespace velmora_protocol {

namespace {

// A member's place here is its index in the decoder's switch and in the array form, so reordering
// the names changes both.
constexpr std::array<const char*, 3> kMembers = {"sdpMid", "sdpMLineIndex", "candidate"};

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast keeps bytes from 0x80 up, negative where char is signed, out of this branch, so
        // UTF-8 passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
          out += esc;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

DecodeResult<IceCandidateJson, JsonError> decode_ice_candidate_json(std::string_view text) {
  JsonReader reader(text);
  IceCandidateJson candidate;
  const JsonRecordShape shape{kMembers, "struct IceCandidateJson", "struct IceCandidateJson with 3 elements"};
  JsonStatus status = reader.read_record(shape, [&](std::size_t member) {
    switch (member) {
      case 0: return reader.read_string(candidate.sdpMid);
      case 1: return reader.read_i32(candidate.sdpMLineIndex);
      default: return reader.read_string(candidate.candidate);
    }
  });
  // An empty status means success, so finish cannot replace an earlier error.
  if (!status) status = reader.finish();
  if (status) return DecodeResult<IceCandidateJson, JsonError>::failure(std::move(*status));
  return DecodeResult<IceCandidateJson, JsonError>::success(std::move(candidate));
}

std::string encode_ice_candidate_json(const IceCandidateJson& candidate) {
  std::string out = "{\"sdpMid\":";
  write_string(out, candidate.sdpMid);
  out += ",\"sdpMLineIndex\":";
  out += std::to_string(candidate.sdpMLineIndex);
  out += ",\"candidate\":";
  write_string(out, candidate.candidate);
  out.push_back('}');
  return out;
}

}  // namespace velmora_protocol
