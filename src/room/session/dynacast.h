// Dynacast: the service says which qualities of a published video track its subscribers want, and
// the room switches the matching encodings of the track's sender on or off (only with the room
// option `dynacast`, which the program leaves off). The steps are plain functions over the sender's
// encodings, so that the sender is touched only when a flag really changes.
#pragma once

#include <string>
#include <vector>

#include "protocol/messages/responses.h"
#include "room/error/room_error.h"
#include "room/track/publish_options.h"
#include "room/track/track.h"
#include "webrtc/native/rtp_parameters.h"

namespace velmora::room::dynacast {

// "Low=true, Medium=false" (a number outside 0..3 shows as High).
std::string qualities_text(const std::vector<velmora_protocol::SubscribedQuality>& qualities);
// "h264:[Low=true]; vp8:[High=false]".
std::string codecs_text(const std::vector<velmora_protocol::SubscribedCodec>& codecs);

// The wanted qualities of an update for a track published with `codec` (the codec's own list, else
// the first codec's with a warning; the legacy list when the update names no codecs), logged.
std::vector<velmora_protocol::SubscribedQuality> wanted_qualities(const velmora_protocol::SubscribedQualityUpdate& update,
                                                                  VideoCodec codec);

// Sets each encoding's active flag from the first entry of its quality ("q" or no rid Low, "h"
// Medium, others High); whether any flag changed.
bool apply_layers(std::vector<webrtc::RtpEncodingParameters>& encodings,
                  const std::vector<velmora_protocol::SubscribedQuality>& qualities);
// "q(Low)=ON, h(Medium)=ON, f(High)=off" (here only an exact "q" is Low and "h" Medium).
std::string layers_text(const std::vector<webrtc::RtpEncodingParameters>& encodings);

// Applies the qualities to the track's sender: RoomError Internal when it has no transceiver or the
// sender refuses the parameters; the sender untouched when nothing changes.
RoomResult<void> set_publishing_layers(const LocalVideoTrack& track,
                                       const std::vector<velmora_protocol::SubscribedQuality>& qualities);

}  // namespace velmora::room::dynacast
