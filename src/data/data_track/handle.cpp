/*
 * Checks numbers and texts from outside before they become handles or sids, and writes both as
 * text. The constructors are private, so from_u32 and parse are the way in, and a value that
 * exists has passed its check.
 */
#include "data/data_track/handle.h"

#include <cstdio>

#include "protocol/text/text_sink.h"

namespace velmora::data_track {

std::string handle_text(uint16_t value) {
  // "0xFFFF" and its terminator take 7 bytes, so 8 hold the widest value.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(value));
  return buf;
}

std::string HandleError::text() const {
  if (kind == Kind::TooLarge) return "value too large to be a valid track handle";
  return handle_text(value) + " is reserved";
}

std::string HandleError::debug() const {
  if (kind == Kind::TooLarge) return "TooLarge";
  return "Reserved(" + std::to_string(value) + ")";
}

runtime::Outcome<Handle, HandleError> Handle::from_u32(uint32_t value) {
  using R = runtime::Outcome<Handle, HandleError>;
  // Must precede the narrowing cast, which would turn 65537 into handle 1.
  if (value > 0xFFFF) return R::failure(HandleError{HandleError::Kind::TooLarge, 0});
  if (value == 0) return R::failure(HandleError{HandleError::Kind::Reserved, 0});
  return R::success(Handle(static_cast<uint16_t>(value)));
}

std::string Handle::text() const { return handle_text(value_); }
std::string Handle::debug() const { return "Handle(" + std::to_string(value_) + ")"; }

runtime::Outcome<DataTrackSid, DataTrackSidError> DataTrackSid::parse(std::string sid) {
  using R = runtime::Outcome<DataTrackSid, DataTrackSidError>;
  // Only the prefix is tested: "DTR_" alone passes, "dtr_x" fails.
  if (sid.size() < 4 || sid.compare(0, 4, "DTR_") != 0) return R::failure(DataTrackSidError{});
  return R::success(DataTrackSid(std::move(sid)));
}

std::string DataTrackSid::debug() const { return "DataTrackSid(" + velmora_protocol::text::quoted_text(sid_) + ")"; }

}  // namespace velmora::data_track
