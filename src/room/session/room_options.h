// What the program passes to Room::connect, with the program's values as the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/messages/enums.h"
#include "signal_client/signal_options.h"
#include "room/e2ee/options.h"
#include "webrtc/native/rtc_configuration.h"

namespace velmora::room {

struct RoomOptions {
  // The largest total payload of one incoming data stream; none: the stream manager's default.
  std::optional<uint64_t> incoming_stream_limit;
  bool legacy_client_protocol = false;  // announce client protocol 1 instead of 2
  webrtc::RtcConfiguration rtc_config{
      {}, webrtc::ContinualGatheringPolicy::GatherContinually, webrtc::IceTransportsType::All};
  velmora_api::SignalSdkOptions sdk_options = velmora_api::SignalSdkOptions::default_options();
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::optional<E2eeOptions> e2ee;        // outgoing data packets stay unencrypted
  std::optional<E2eeOptions> encryption;  // data packets too; wins over `e2ee`
  uint32_t join_retries = 3;              // further attempts after a failed join
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool dynacast = false;
  bool single_pc_mode = true;
};

}  // namespace velmora::room
