/*
 * Reads a list of regions from JSON, either as the whole body or as the bare array. Both entry
 * points go through read_document, which creates the reader, runs the given parsing function and
 * then requires the text to end. The whole-body form reaches the same read_regions from inside its
 * record.
 */
#include "protocol/json/regions_response.h"

#include <array>

namespace velmora_protocol {

namespace {

constexpr std::array<const char*, 1> kResponseMembers = {"regions"};
constexpr std::array<const char*, 1> kInfoMembers = {"url"};

JsonStatus read_regions(JsonReader& reader, std::vector<RegionInfo>& regions) {
  const JsonRecordShape shape{kInfoMembers, "struct RegionInfo", "struct RegionInfo with 1 element"};
  return reader.read_array("a sequence", [&] {
    RegionInfo info;
    // The shape has one member, so the index can only be 0 and is ignored.
    JsonStatus status = reader.read_record(shape, [&](std::size_t) { return reader.read_string(info.url); });
    // A region is added only once it is complete; after an error, read_document drops the whole
    // list.
    if (!status) regions.push_back(std::move(info));
    return status;
  });
}

template <class T, class Read>
DecodeResult<T, JsonError> read_document(std::string_view text, Read read) {
  JsonReader reader(text);
  T value{};
  JsonStatus status = read(reader, value);
  if (!status) status = reader.finish();
  if (status) return DecodeResult<T, JsonError>::failure(std::move(*status));
  return DecodeResult<T, JsonError>::success(std::move(value));
}

}  // namespace

DecodeResult<RegionsResponse, JsonError> read_regions_response(std::string_view text) {
  return read_document<RegionsResponse>(text, [](JsonReader& reader, RegionsResponse& response) {
    const JsonRecordShape shape{kResponseMembers, "struct RegionsResponse", "struct RegionsResponse with 1 element"};
    return reader.read_record(shape, [&](std::size_t) { return read_regions(reader, response.regions); });
  });
}

DecodeResult<std::vector<RegionInfo>, JsonError> decode_regions_response(std::string_view text) {
  return read_document<std::vector<RegionInfo>>(text, read_regions);
}

}  // namespace velmora_protocol
