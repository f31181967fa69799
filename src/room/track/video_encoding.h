// The sender encodings of a video track and the video layers its add-track request advertises: a
// bitrate and frame-rate preset chosen from fixed tables by the track's size and source, adjusted for
// the codec, split into up to three simulcast layers. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/messages/records.h"
#include "room/track/publish_options.h"
#include "webrtc/native/rtp_parameters.h"

namespace velmora::room {

// Each table is ordered by ascending width; only the width takes part in the choice of a row.
extern const std::array<VideoPreset, 9> CAMERA_PRESETS_4_3;
extern const std::array<VideoPreset, 9> CAMERA_PRESETS_16_9;
extern const std::array<VideoPreset, 5> SCREEN_SHARE_PRESETS;
// The rid of the encoding built from the i-th preset of a list: "q", "h", "f".
extern const std::array<std::string_view, 3> LAYER_RIDS;

// True when the size is nearer 16:9 than 4:3 (in single precision); a tie or a zero size is 4:3.
bool is_aspect_16_9(uint32_t width, uint32_t height);

// One to three encodings for a video track of this size, the full-size one first.
std::vector<webrtc::RtpEncodingParameters> compute_video_encodings(uint32_t width, uint32_t height,
                                                                   const TrackPublishOptions& options);

// The default lower layers below `initial`: one half-size 3 fps layer for a screen share, the two
// default camera layers of the initial size's aspect otherwise. Below 3 frames a second the screen
// share's bitrate divisor counts the frame rate as 3.
std::vector<VideoPreset> compute_default_simulcast_presets(bool screen_share, const VideoPreset& initial);

// One encoding per preset, the last preset's first (the first and last entries change places). Only
// the first three presets are used, one per rid.
std::vector<webrtc::RtpEncodingParameters> into_rtp_encodings(uint32_t width, uint32_t height,
                                                              std::span<const VideoPreset> presets);

// The layers an add-track request advertises for these encodings. A scalability mode names at most
// 32 spatial layers here; a larger count is taken as 32.
std::vector<velmora_protocol::VideoLayer> video_layers_from_encodings(
    uint32_t width, uint32_t height, std::span<const webrtc::RtpEncodingParameters> encodings);

// The spatial-layer count of a mode such as "L3T3" (the number after a leading "L"); at least 1.
uint32_t spatial_layers_of_scalability_mode(std::string_view mode);

}  // namespace velmora::room
