// The debug form of a track sid, as the participants' log lines show it.
#pragma once

#include <string>

#include "protocol/text/text_sink.h"
#include "rtc_engine/session_events.h"

namespace velmora::room {

inline std::string debug_text(const rtc_engine::TrackSid& sid) {
  velmora_protocol::StringSink sink;
  (void)sid.fmt_debug(sink);
  return sink.take();
}

}  // namespace velmora::room
