// Any text given to the two JSON readers ends in a record or an error, never a crash, and a
// candidate that was read writes out and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json/ice_candidate_json.h"
#include "protocol/json/regions_response.h"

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
