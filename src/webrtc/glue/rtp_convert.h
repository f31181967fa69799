// lumeric's RTP parameter and capability structures to and from their bridge forms.
#pragma once

#include <vector>

#include "lumeric/api/rtp_parameters.h"
#include "webrtc/glue/bridge.h"

namespace velmora_ffi {

RtpParameters rtp_parameters_from_native(const lumeric::RtpParameters& native);
lumeric::RtpParameters rtp_parameters_to_native(const RtpParameters& bridge);
RtpCapabilities rtp_capabilities_from_native(const lumeric::RtpCapabilities& native);
std::vector<lumeric::RtpCodecCapability> codec_capabilities_to_native(const std::vector<RtpCodecCapability>& bridge);
lumeric::RtpTransceiverInit transceiver_init_to_native(const RtpTransceiverInit& bridge);
lumeric::RtpEncodingParameters encoding_to_native(const RtpEncodingParameters& bridge);

}  // namespace velmora_ffi
