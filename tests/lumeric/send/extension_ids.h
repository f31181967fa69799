// The RTP header extension ids the send tests negotiate.
#pragma once

#include "lumeric/rtp/rtp_video_sender.h"

namespace lumeric::testing {

inline constexpr RtpExtensionIds kIds{.mid = 4, .rid = 10, .repaired_rid = 11, .abs_send_time = 2, .transport_sequence_number = 3};

}  // namespace lumeric::testing
