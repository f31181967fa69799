// The region list the service returns for the region-settings request, read from its JSON body.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/json/json_reader.h"
#include "protocol/messages/signal_request.h"
#include "protocol/wire/decode_error.h"

namespace velmora_protocol {

// Only `url` of each item is read from the document; the item's other members are ignored.
struct RegionsResponse {
  std::vector<RegionInfo> regions;
};

// The whole body: {"regions":[{"url":...},...]} (or the array forms [[...]] and ["url"]).
DecodeResult<RegionsResponse, JsonError> read_regions_response(std::string_view text);

// The value of `regions` alone: an array of region items, in document order.
DecodeResult<std::vector<RegionInfo>, JsonError> decode_regions_response(std::string_view text);

}  // namespace velmora_protocol
