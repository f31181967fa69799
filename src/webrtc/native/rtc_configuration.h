// The configuration of one peer connection: ICE servers, gathering policy and transport type;
// everything else keeps lumeric's defaults. (No text form: the server passwords are credentials.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/glue/bridge.h"

namespace velmora::webrtc {

enum class ContinualGatheringPolicy : uint8_t { GatherOnce = 0, GatherContinually = 1 };
enum class IceTransportsType : uint8_t { Relay = 0, NoHost = 1, All = 2 };

struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

struct RtcConfiguration {
  std::vector<RtcIceServer> ice_servers;
  ContinualGatheringPolicy continual_gathering_policy = ContinualGatheringPolicy::GatherOnce;
  IceTransportsType ice_transport_type = IceTransportsType::All;
};

// The gathering policy unchanged; the transport type + 1 (lumeric's numbering, whose 0 means no
// candidates at all and is never produced).
velmora_ffi::RtcConfiguration to_bridge(RtcConfiguration configuration);

}  // namespace velmora::webrtc
