// Rewrites of a local offer's SDP text before it is applied: receive-only sections for the single
// peer connection, stereo Opus and a start bitrate for the video codecs. Pure text functions; none
// fails, and a caller sees a change by comparing the result with its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rtc_engine {

std::string munge_recvonly(std::string_view sdp);
std::string munge_stereo(std::string_view sdp);
std::string munge_start_bitrate(std::string_view sdp, uint32_t start_bitrate_kbps);
bool is_video_codec(std::string_view codec);
std::optional<uint32_t> start_bitrate_kbps(uint64_t max_send_bitrate_bps);

// The value of the first "a=max-message-size:" line of a remote description, if it reads as a number.
std::optional<uint64_t> parse_max_message_size(std::string_view sdp);

// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view text);

}  // namespace velmora::rtc_engine
