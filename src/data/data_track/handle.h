// Track handles and data-track sids, and why a value read from outside is not one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/outcome.h"

namespace velmora::data_track {

// Why a number read from the wire is not a valid handle.
struct HandleError {
  enum class Kind { Reserved, TooLarge };
  Kind kind = Kind::Reserved;
  uint16_t value = 0;  // Reserved: always 0
  std::string text() const;
  std::string debug() const;
  bool operator==(const HandleError&) const = default;
};

// A track handle, 1 to 65535 (0 is reserved): the publisher's `pub_handle` or the service's subscriber
// handle.
class Handle {
 public:
  // Above 65535 is tested first, then 0.
  static runtime::Outcome<Handle, HandleError> from_u32(uint32_t value);
  static runtime::Outcome<Handle, HandleError> from_u16(uint16_t value) { return from_u32(value); }

  uint16_t value() const { return value_; }
  // "0x" and the value in upper-case hexadecimal ("0x1A").
  std::string text() const;
  // "Handle(26)".
  std::string debug() const;

  auto operator<=>(const Handle&) const = default;

 private:
  explicit Handle(uint16_t value) : value_(value) {}
  uint16_t value_;
};

std::string handle_text(uint16_t value);

// The unit error of a text that is not a data-track sid.
struct DataTrackSidError {
  static constexpr std::string_view text() { return "Invalid data track SID"; }
  static constexpr std::string_view debug() { return "DataTrackSidError"; }
};

// The service's identifier of a data track: a text that begins with "DTR_".
class DataTrackSid {
 public:
  static runtime::Outcome<DataTrackSid, DataTrackSidError> parse(std::string sid);

  const std::string& str() const { return sid_; }
  // The sid itself.
  const std::string& text() const { return sid_; }
  // DataTrackSid("DTR_x").
  std::string debug() const;

  auto operator<=>(const DataTrackSid&) const = default;

 private:
  explicit DataTrackSid(std::string sid) : sid_(std::move(sid)) {}
  std::string sid_;
};

}  // namespace velmora::data_track

template <>
struct std::hash<velmora::data_track::Handle> {
  std::size_t operator()(const velmora::data_track::Handle& h) const noexcept { return h.value(); }
};
template <>
struct std::hash<velmora::data_track::DataTrackSid> {
  std::size_t operator()(const velmora::data_track::DataTrackSid& s) const noexcept {
    return std::hash<std::string>{}(s.str());
  }
};
