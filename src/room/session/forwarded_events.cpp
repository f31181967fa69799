// Per-participant state and application data from the service: speakers, connection quality, user
// data, chat, SIP DTMF, a subscription to a local track, data-stream headers, transcriptions and
// the service's mute requests. Unknown participants make a handler skip the entry or send the event
// without one, as each kind says.
#include <algorithm>
#include <cmath>
#include <utility>

#include "room/session/room_session.h"
#include "room/session/room_data.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {
// The service's quality number (Poor 0, Good 1, Excellent 2, Lost 3; others Poor) as the room's value.
ConnectionQuality quality_from_proto(int32_t quality) {
  switch (quality) {
    case 1:
      return ConnectionQuality::Good;
    case 2:
      return ConnectionQuality::Excellent;
    case 3:
      return ConnectionQuality::Lost;
    default:
      return ConnectionQuality::Poor;
  }
}
}  // namespace

std::vector<Participant> RoomSession::active_speakers() const {
  runtime::BlockingSharedLock lock(speakers_mutex_);
  return active_speakers_;
}

// Every entry with a known participant updates that participant's state, but only the active ones
// enter the list. The list is built from this update alone and replaces the stored one. An update
// that leaves nobody active still stores and dispatches an empty list.
void RoomSession::handle_speakers_changed(const std::vector<velmora_protocol::SpeakerInfo>& speakers) {
  std::vector<Participant> active;
  for (const auto& speaker : speakers) {
    if (!is_participant_sid(speaker.sid)) continue;
    std::optional<Participant> participant;
    if (speaker.sid == local_participant.sid().value) {
      participant.emplace(local_participant);
    } else if (auto remote = remote_participant_by_sid(speaker.sid)) {
      participant.emplace(std::move(*remote));
    } else {
      continue;
    }
    // Set before the active check, so an entry that is no longer active also clears the speaking
    // flag and updates the level.
    participant->handle().set_is_speaking(speaker.active);
    participant->handle().set_audio_level(speaker.level);
    if (speaker.active) active.push_back(std::move(*participant));
  }
  // The quietest first, the loudest last, equal levels in the update's order; a level that is not a
  // number counts as the lowest. (Sorted by position: the handles themselves are not moved around.)
  std::vector<std::pair<float, std::size_t>> order;
  order.reserve(active.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    const float l = active[i].handle().audio_level();
    // A NaN compares false with everything, which would break the ordering std::stable_sort
    // requires. Levels 0.5, NaN, 0.2 become (0.5, 0), (-inf, 1), (0.2, 2) and sort to the
    // positions 1, 2, 0.
    order.emplace_back(std::isnan(l) ? -INFINITY : l, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Participant> sorted;
  sorted.reserve(active.size());
  for (const auto& [level, i] : order) sorted.push_back(active[i]);
  active = std::move(sorted);
  {
    // Declared before the lock so that the old handles are destroyed after it is released, not
    // while readers of the list are held up.
    std::vector<Participant> previous;
    runtime::BlockingLock lock(speakers_mutex_);
    previous = std::exchange(active_speakers_, active);
  }
  // Dispatched after the list is stored and the lock released: a listener that reacts by calling
  // active_speakers() finds this list or a newer one and does not meet our lock.
  dispatcher.dispatch(room_event::ActiveSpeakersChanged{std::move(active)});
}

void RoomSession::handle_connection_quality(const std::vector<velmora_protocol::ConnectionQualityInfo>& updates) {
  for (const auto& update : updates) {
    const ConnectionQuality quality = quality_from_proto(update.quality);
    if (!is_participant_sid(update.participant_sid)) continue;
    std::optional<Participant> participant;
    if (update.participant_sid == local_participant.sid().value) {
      participant.emplace(local_participant);
    } else if (auto remote = remote_participant_by_sid(update.participant_sid)) {
      participant.emplace(std::move(*remote));
    } else {
      continue;
    }
    // Stored before the event goes out, so a listener that asks the participant does not read the
    // value from before this update. There is one event per resolved entry, even when the quality
    // is the same as before.
    participant->handle().set_connection_quality(quality);
    dispatcher.dispatch(room_event::ConnectionQualityChanged{std::move(*participant), quality});
  }
}

void RoomSession::handle_data(rtc_engine::session_event::Data data) {
  std::optional<RemoteParticipant> sender;
  if (data.participant_identity) sender = remote_participant_by_identity(data.participant_identity->value);
  // The sid is a fallback, tried when the identity is absent or names nobody known.
  if (!sender && data.participant_sid) sender = remote_participant_by_sid(data.participant_sid->value);
  if (sender) {
    // The flag follows the latest packet: an unencrypted one after an encrypted one sets it back
    // to false. Data without a known sender skips this step but is still dispatched below, with an
    // empty sender.
    Participant(*sender).set_data_encryption(data.encryption_type != velmora_protocol::EncryptionType::None);
  }
  dispatcher.dispatch(room_event::DataReceived{std::move(data.payload), std::move(data.topic), data.kind, std::move(sender)});
}

void RoomSession::handle_chat_message(rtc_engine::session_event::ChatMessage chat) {
  auto sender = remote_participant_by_identity(chat.participant_identity.value);
  // Unlike user data, a chat message from an unknown identity is dropped without an event.
  if (!sender) return;
  dispatcher.dispatch(room_event::ChatMessageReceived{std::move(chat.message), std::move(sender)});
}

void RoomSession::handle_sip_dtmf(rtc_engine::session_event::SipDTMF dtmf) {
  std::optional<RemoteParticipant> sender;
  if (dtmf.participant_identity) {
    sender = remote_participant_by_identity(dtmf.participant_identity->value);
    // A tone that names an unknown participant is dropped, while one that names nobody goes out
    // with an empty sender.
    if (!sender) return;
  }
  dispatcher.dispatch(room_event::SipDTMFReceived{dtmf.code, std::move(dtmf.digit), std::move(sender)});
}

void RoomSession::handle_local_track_subscribed(const std::string& track_sid) {
  if (!is_track_sid(track_sid)) {
    VX_WARN(kRoomTarget, "local track subscribed with an invalid track sid: " + track_sid);
    return;
  }
  // Held in a local because the iterator below points into it.
  const auto publications = local_participant.track_publications();
  auto it = publications.find(track_sid);
  if (it == publications.end()) return;
  auto track = it->second.track();
  if (!track) return;
  dispatcher.dispatch(room_event::LocalTrackSubscribed{std::move(*track)});
}

void RoomSession::handle_data_stream_header(const rtc_engine::session_event::DataStreamHeader& header) {
  // An unknown sender only skips the encryption flag; the header still goes on to the listeners
  // and the stream manager.
  if (auto sender = remote_participant_by_identity(header.participant_identity)) {
    Participant(*sender).set_data_encryption(header.encryption_type != velmora_protocol::EncryptionType::None);
  }
  // RPC travels over data streams too. Its headers are kept from the listeners but still reach the
  // stream manager below, which gets every header whatever its topic.
  if (header.header.topic != "vx.rpc_request" && header.header.topic != "vx.rpc_response") {
    dispatcher.dispatch(room_event::StreamHeaderReceived{
        header.header, rtc_engine::ParticipantIdentity{header.participant_identity}});
  }
  if (data) {
    data->stream_input(data_stream::incoming_input::StreamHeader{data_stream::StreamInfo::from_header(header.header),
                                                                 header.encryption_type, header.participant_identity});
  }
}

// Participant and publication are resolved step by step, and either may stay empty: an invalid or
// unknown track sid costs only the publication, an unknown identity costs both. The segments are
// dispatched in each case.
void RoomSession::handle_transcription(rtc_engine::session_event::Transcription transcription) {
  std::optional<Participant> participant;
  std::optional<TrackPublication> publication;
  const bool valid_sid = is_track_sid(transcription.track_sid);
  const rtc_engine::TrackSid sid{transcription.track_sid};
  if (transcription.participant_identity == local_participant.identity()) {
    participant.emplace(local_participant);
    if (valid_sid) {
      if (auto p = local_participant.get_track_publication(sid)) publication.emplace(std::move(*p));
    }
  } else if (auto remote = remote_participant_by_identity(transcription.participant_identity.value)) {
    if (valid_sid) {
      if (auto p = remote->get_track_publication(sid)) publication.emplace(std::move(*p));
    }
    // Moved only now, because the publication lookup above still needs the remote participant.
    participant.emplace(std::move(*remote));
  }
  dispatcher.dispatch(
      room_event::TranscriptionReceived{std::move(participant), std::move(publication), std::move(transcription.segments)});
}

void RoomSession::handle_track_muted(const std::string& sid, bool muted) {
  if (!is_track_sid(sid)) {
    VX_WARN(kRoomTarget, "Invalid track sid in mute request: " + sid);
    return;
  }
  // Looks only among the local participant's publications, so a sid of a remote track ends in the
  // warning below.
  auto publication = local_participant.get_track_publication(rtc_engine::TrackSid{sid});
  if (!publication) {
    VX_WARN(kRoomTarget, "Track not found in mute request: " + sid);
    return;
  }
  if (muted) {
    publication->mute();
  } else {
    publication->unmute();
  }
}

}  // namespace velmora::room
