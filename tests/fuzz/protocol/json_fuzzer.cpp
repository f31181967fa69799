// Any text given to the two JSON readers ends in a record or an error, never a crash, and a
// candidate that was read writes out and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json/ice_candidate_json.h"
#include "protocol/json/regions_response.h"
#include "seeds.h"

// The candidate and region replies of the readers' tests.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  std::vector<Seed> out;
  for (const char* text : {
           R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"})",
           R"({"candidate":"c","sdpMLineIndex":1,"sdpMid":"a"})",
           R"({"sdpMid":"0","other":{"a":[1,{"b":null}],"c":true},"sdpMLineIndex":0,"x":[[],{}],"candidate":"c"})",
           R"( ["0",0,"c"] )",
           R"({"sdpMid":"\u00e9\ud83d\ude00\/","sdpMLineIndex":-0,"candidate":"\"\\\b\f\n\r\t"})",
           R"({"sdpMid":"0","sdpMLineIndex":2147483647,"candidate":"c","n":-1.5e-3})",
           R"({"regions":[{"region":"r1","url":"https://r1.example.com","distance":"5"},{"url":"u2"}]})",
           R"({"other":{"x":[1]},"regions":[["u1"],{"url":"u1"}]})",
           R"([[{"url":"u"}]])",
           R"([{"url":"a"},{"url":"b"}])",
       }) {
    out.push_back(seed_of(text));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace velmora_protocol;
  auto candidate = decode_ice_candidate_json(text);
  if (candidate.ok()) {
    auto again = decode_ice_candidate_json(encode_ice_candidate_json(candidate.value()));
    if (!again.ok() || !(again.value() == candidate.value())) std::abort();
  } else if (candidate.error().to_string().empty()) {
    std::abort();
  }
  auto regions = read_regions_response(text);
  (void)regions;
  auto items = decode_regions_response(text);
  (void)items;
  return 0;
}
