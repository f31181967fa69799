// What publishing a local track sends first: the add-track request, and for a video track the sender
// encodings it advertises as layers. Also the codec preferences of a video sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages/enums.h"
#include "protocol/messages/signal_request.h"
#include "room/track/publish_options.h"
#include "webrtc/native/rtp_parameters.h"

namespace velmora::room {

// What the request reads of the local track at the moment of publishing.
struct LocalTrackDescription {
  std::string cid;  // the id of the track's native media track
  std::string name;
  TrackKind kind = TrackKind::Video;
  bool muted = false;
  uint32_t width = 0;  // video: the video source's resolution now; ignored for audio
  uint32_t height = 0;
};

struct AddTrackPlan {
  velmora_protocol::AddTrackRequest request;
  std::vector<webrtc::RtpEncodingParameters> encodings;  // the sender's, in order
};

// Builds the request and the sender encodings. A video track takes `ready_encodings` when given, else
// the encodings computed for its size and the options; an audio track ignores them and sends one
// encoding of the option's audio bitrate (48,000 bit/s when absent).
AddTrackPlan build_add_track_plan(
    const LocalTrackDescription& track, const TrackPublishOptions& options,
    velmora_protocol::EncryptionType encryption,
    const std::optional<std::vector<webrtc::RtpEncodingParameters>>& ready_encodings = {});

// The codec preferences of a video sender for the codec named `codec` (`codec_name`), from the sender
// capabilities: the entries of the MIME type "video/<codec>" (compared without regard to case), those
// whose format line holds "profile-level-id=42e01f" first, each group in capability order. It needs
// nothing of the room, so that the session's transceiver set-up can take it over.
std::vector<webrtc::RtpCodecCapability> video_codec_preferences(
    std::string_view codec, const std::vector<webrtc::RtpCodecCapability>& capabilities);

}  // namespace velmora::room
