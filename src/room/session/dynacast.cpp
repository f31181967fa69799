/*
 * Switches the encodings of a published video track on or off to match what the service says its
 * subscribers want. The handler at the end checks the room option, the sid, the publication and
 * the kind of track, then one helper picks a quality list out of the update and another applies it
 * to the track's sender. The sender's parameters are read, edited as a copy and written back only
 * when a flag flipped. The helpers keep no state between updates, so each one is compared with
 * what the sender reports at that moment.
 */
#include "room/session/dynacast.h"

#include <cctype>

#include "protocol/text/text_sink.h"
#include "room/session/room_session.h"
#include "runtime/log.h"

namespace velmora::room {

namespace dynacast {
namespace {
constexpr const char* kRoomTarget = "velmora::room";
constexpr const char* kTrackTarget = "velmora::room::track::local_video_track";

const char* quality_name(int32_t quality) {
  switch (quality) {
    case 0:
      return "Low";
    case 1:
      return "Medium";
    case 3:
      return "Off";
    // The number 2 lands here together with unknown numbers, so the logged name alone does not
    // tell them apart.
    default:
      return "High";
  }
}

// The quality an encoding's rid selects.
int32_t rid_quality(const std::string& rid) {
  // An encoding without a rid follows the Low entry. The match is exact, so "f", but also "Q",
  // gives 2.
  if (rid.empty() || rid == "q") return 0;
  if (rid == "h") return 1;
  return 2;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed: std::tolower is undefined for a negative char, which a
  // byte above 127 can be.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

std::string qualities_text(const std::vector<velmora_protocol::SubscribedQuality>& qualities) {
  std::string out;
  for (std::size_t i = 0; i < qualities.size(); ++i) {
    if (i) out += ", ";
    out += std::string(quality_name(qualities[i].quality)) + "=" + (qualities[i].enabled ? "true" : "false");
  }
  return out;
}

std::string codecs_text(const std::vector<velmora_protocol::SubscribedCodec>& codecs) {
  std::string out;
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i) out += "; ";
    out += codecs[i].codec + ":[" + qualities_text(codecs[i].qualities) + "]";
  }
  return out;
}

std::vector<velmora_protocol::SubscribedQuality> wanted_qualities(const velmora_protocol::SubscribedQualityUpdate& update,
                                                                  VideoCodec codec) {
  if (update.subscribed_codecs.empty()) {
    VX_INFO(kRoomTarget, "dynacast: SFU quality update for " + update.track_sid + " (legacy): [" +
                             qualities_text(update.subscribed_qualities) + "]");
    return update.subscribed_qualities;
  }
  const std::string name(codec_name(codec));
  VX_INFO(kRoomTarget, "dynacast: SFU quality update for " + update.track_sid + ": subscribed_codecs=" +
                           velmora_protocol::text::quoted_text(codecs_text(update.subscribed_codecs)) +
                           ", looking for codec '" + name + "'");
  for (const auto& c : update.subscribed_codecs) {
    // Only the service's spelling is lowered ("VP8" matches "vp8"), so codec_name has to give
    // lower case. The first match wins.
    if (lower(c.codec) == name) return c.qualities;
  }
  VX_WARN(kRoomTarget, "dynacast: codec '" + name + "' not found in subscribed_codecs, falling back to first");
  // front() is valid here, as an update without codecs has already returned above.
  return update.subscribed_codecs.front().qualities;
}

bool apply_layers(std::vector<webrtc::RtpEncodingParameters>& encodings,
                  const std::vector<velmora_protocol::SubscribedQuality>& qualities) {
  bool changed = false;
  for (auto& encoding : encodings) {
    const int32_t quality = rid_quality(encoding.rid);
    // With q, h and f all active and the entries Low=true, High=false: q already matches, h has no
    // entry and keeps its flag, f is switched off, and the result is true. An entry with quality 3
    // matches no encoding, since rid_quality gives only 0 to 2.
    for (const auto& wanted : qualities) {
      if (wanted.quality != quality) continue;
      if (wanted.enabled != encoding.active) {
        encoding.active = wanted.enabled;
        changed = true;
      }
      // Leaves the list even when the flag already matched, so a later duplicate entry cannot
      // override the first.
      break;
    }
  }
  return changed;
}

std::string layers_text(const std::vector<webrtc::RtpEncodingParameters>& encodings) {
  std::string out;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    const auto& rid = encodings[i].rid;
    const char* name = rid == "q" ? "Low" : rid == "h" ? "Medium" : "High";
    if (i) out += ", ";
    out += rid + "(" + name + ")=" + (encodings[i].active ? "ON" : "off");
  }
  return out;
}

RoomResult<void> set_publishing_layers(const LocalVideoTrack& track,
                                       const std::vector<velmora_protocol::SubscribedQuality>& qualities) {
  auto transceiver = track.transceiver();
  if (!transceiver) return RoomResult<void>::failure(RoomError::internal("cannot set publishing layers: no transceiver"));
  const webrtc::RtpSender sender = transceiver->sender();
  // The edit works on parameters just read from the sender, so everything but the active flags
  // goes back as it was read.
  webrtc::RtpParameters parameters = sender.parameters();
  // Having no encodings counts as success: there is nothing to switch, and the caller logs
  // failures as errors.
  if (parameters.encodings.empty()) {
    VX_DEBUG(kTrackTarget, "dynacast: no sender encodings available, ignoring quality update");
    return RoomResult<void>::success();
  }
  if (!apply_layers(parameters.encodings, qualities)) {
    VX_DEBUG(kTrackTarget, "dynacast: layers unchanged [" + layers_text(parameters.encodings) + "]");
    return RoomResult<void>::success();
  }
  // The text is made before the call because the parameters are moved into it.
  const std::string description = layers_text(parameters.encodings);
  auto set = sender.set_parameters(std::move(parameters));
  if (!set) {
    return RoomResult<void>::failure(RoomError::internal("failed to set sender parameters: " + set.error().to_string()));
  }
  VX_DEBUG(kTrackTarget, "dynacast: layers changed -> [" + description + "]");
  return RoomResult<void>::success();
}

}  // namespace dynacast

void RoomSession::handle_subscribed_quality_update(const velmora_protocol::SubscribedQualityUpdate& update) {
  constexpr const char* kTarget = "velmora::room";
  if (!options.dynacast) return;
  if (!is_track_sid(update.track_sid)) {
    VX_WARN(kTarget, "dynacast: invalid track sid in subscribed quality update: " + update.track_sid);
    return;
  }
  auto publication = local_participant.get_track_publication(rtc_engine::TrackSid{update.track_sid});
  if (!publication) {
    VX_WARN(kTarget, "dynacast: local track publication not found for sid " + update.track_sid);
    return;
  }
  auto track = publication->track();
  // The bare pointer is obtained through the local track, which therefore stays in scope until the
  // layers are set. A missing track and a track of another kind both end in the null case below.
  const LocalVideoTrack* video = track ? track->video() : nullptr;
  if (!video) {
    VX_DEBUG(kTarget, "dynacast: track " + update.track_sid + " is not a local video track, ignoring quality update");
    return;
  }
  const auto wanted = dynacast::wanted_qualities(update, publication->publish_options().video_codec);
  auto set = dynacast::set_publishing_layers(*video, wanted);
  if (!set) {
    VX_ERROR(kTarget, "dynacast: failed to set publishing layers for " + update.track_sid + ": " + set.error().to_string());
  }
}

}  // namespace velmora::room
