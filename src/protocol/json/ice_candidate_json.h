// The JSON form of a trickled ICE candidate, carried as text in `candidate_init` of a trickle
// request in both directions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json/json_reader.h"
#include "protocol/wire/decode_error.h"

namespace velmora_protocol {

struct IceCandidateJson {
  std::string sdpMid;
  std::int32_t sdpMLineIndex = 0;
  std::string candidate;

  bool operator==(const IceCandidateJson&) const = default;
};

// Reads the candidate from an object (members in any order, unknown ones ignored, all three
// required) or from the array [sdpMid, sdpMLineIndex, candidate].
DecodeResult<IceCandidateJson, JsonError> decode_ice_candidate_json(std::string_view text);

// {"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"}: these keys in this order, no whitespace.
std::string encode_ice_candidate_json(const IceCandidateJson& candidate);

}  // namespace velmora_protocol
