// What the service sends after the join: the signal task and the handling of each message.
#include <map>

#include "protocol/json/ice_candidate_json.h"
#include "protocol/text/text_forms.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/sdp_munging.h"
#include "rtc_engine/session_internal.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"

namespace velmora::rtc_engine {

namespace sr = velmora_protocol::signal_response;

namespace {

// How much of a message the slow-handler line prints.
constexpr std::size_t kSlowSignalTextLimit = 64 * 1024;
// The most media sections (transceivers) the service may make the publisher connection hold: a
// section for each track received at once, far above what one client subscribes to. A requirement
// that would pass it adds nothing and fails with an error.
constexpr uint64_t kMaxMediaSections = 1000;

// An unknown type gives an internal error and SDP that does not parse gives an RTC error, so
// callers can pass either on unchanged.
runtime::Outcome<webrtc::SessionDescription, EngineError> description_of(const vp::SessionDescription& d) {
  using O = runtime::Outcome<webrtc::SessionDescription, EngineError>;
  auto type = webrtc::sdp_type_from_str(d.type);
  if (!type) return O::failure(EngineError::internal(type.error()));
  auto parsed = webrtc::SessionDescription::parse(d.sdp, type.value());
  if (!parsed)
    return O::failure(
        EngineError::rtc(webrtc::RtcError{webrtc::RtcErrorType::Internal, parsed.error().to_string()}));
  return O::success(std::move(parsed).value());
}

// A refused data-track publication comes back as a RequestResponse that repeats the request; other
// requests give nullopt. The handle arrives in 32 bits but is accepted from 1 to 65535, so 0 and
// 65536 give no event. The result has the same type as a granted publication, with `refusal`
// filled where that one has `info`.
std::optional<LocalDataTrackInput> sfu_publish_error_from_response(const vp::RequestResponse& response) {
  const auto* publish = std::get_if<vp::request_response::PublishDataTrack>(&response.request);
  if (!publish) return std::nullopt;
  const uint32_t handle = publish->value.pub_handle;
  if (handle < 1 || handle > 65535) return std::nullopt;
  LocalDataTrackInput::SfuPublishResponse out;
  out.handle = handle;
  out.refusal = response;
  return LocalDataTrackInput{std::move(out)};
}

// The mid map and the size limit are stored before the description is applied, so they are current
// when it brings up tracks and channels. Synthesizing tracks and waking the negotiation loop come
// after it, since both need the new remote state in place.
runtime::Task<R> apply_answer(SessionInner& inner, vp::SessionDescription answer) {
  VX_DEBUG(kTarget, "received publisher answer: " + vp::to_text(answer));
  if (inner.single_pc_mode && !answer.mid_to_track_id.empty()) {
    // Entries are merged: a mid named again gets its new track id, and mids the answer leaves out
    // keep theirs.
    inner.mid_to_track_id.with([&](auto& map) {
      for (const auto& [mid, track_id] : answer.mid_to_track_id) map[mid] = track_id;
    });
  }
  // 64000 is both the default and the ceiling. An SDP naming 262144 gives 64000, one naming 16384
  // gives 16384, and one naming nothing gives 64000. A parsed 0 gives 0, which data_channel_task
  // takes as no limit.
  uint64_t size = 64000;
  if (auto parsed = parse_max_message_size(answer.sdp)) size = std::min<uint64_t>(64000, *parsed);
  inner.max_message_size = size;
  VX_DEBUG(kTarget, "negotiated data channel max message size: " + std::to_string(size) + " bytes");
  auto description = description_of(answer);
  if (!description) co_return R::failure(description.error());
  auto applied = co_await inner.publisher_pc->set_remote_description(std::move(description).value());
  if (!applied) co_return R::failure(EngineError::rtc(applied.error()));
  if (inner.single_pc_mode) inner.synthesize_media_tracks();
  // The exchange reads and clears the flag in one step, so an awaited answer gives one
  // notification and an answer that was not waited for gives none. Without fast_publish the flag
  // is left as it is.
  if (inner.fast_publish && inner.waiting_for_answer.exchange(false)) {
    VX_DEBUG(kTarget, "answer received, notifying negotiation loop");
    inner.answer_notify.notify_one();
  }
  co_return R::success();
}

// On the subscriber connection the service offers and the client answers. The remote description
// has to be set before create_answer, which builds the answer from it. In single-connection mode
// an offer is not an error: it is logged, ignored and reported as success.
runtime::Task<R> apply_offer(SessionInner& inner, vp::SessionDescription offer) {
  if (inner.single_pc_mode) {
    VX_WARN(kTarget, "received unexpected offer in single PC mode, ignoring");
    co_return R::success();
  }
  VX_DEBUG(kTarget, "received subscriber offer: " + vp::to_text(offer));
  auto description = description_of(offer);
  if (!description) co_return R::failure(description.error());
  if (auto r = co_await inner.subscriber_pc->set_remote_description(std::move(description).value()); !r)
    co_return R::failure(EngineError::rtc(r.error()));
  auto answer = co_await inner.subscriber_pc->create_answer();
  if (!answer) co_return R::failure(EngineError::rtc(answer.error()));
  vp::SessionDescription wire;
  wire.type = "answer";
  wire.sdp = answer.value().to_string();
  auto sending = inner.signal_client->send(vp::signal_request::Answer{std::move(wire)});
  co_await std::move(sending);
  co_return R::success();
}

runtime::Task<R> apply_trickle(SessionInner& inner, vp::TrickleRequest trickle) {
  const SignalTarget target = vp::target(trickle);
  auto json = vp::decode_ice_candidate_json(trickle.candidate_init);
  if (!json) co_return R::failure(EngineError::internal("invalid trickle candidate: " + json.error().to_string()));
  auto candidate =
      webrtc::IceCandidate::parse(json.value().sdpMid, json.value().sdpMLineIndex, json.value().candidate);
  if (!candidate)
    co_return R::failure(
        EngineError::rtc(webrtc::RtcError{webrtc::RtcErrorType::Internal, candidate.error().to_string()}));
  VX_DEBUG(kTarget, "remote ice_candidate " + candidate.value().debug_string() + " " + std::string(debug_name(target)));
  // With one connection the target named in the message is disregarded, because the publisher
  // transport then carries the received media too.
  auto& transport = (target == SignalTarget::Publisher || inner.single_pc_mode) ? inner.publisher_pc : inner.subscriber_pc;
  if (auto r = co_await transport->add_ice_candidate(std::move(candidate).value()); !r)
    co_return R::failure(EngineError::rtc(r.error()));
  co_return R::success();
}

// Negotiation is asked for after the sections are added, because the next offer has to list them.
// A refused requirement or a failed addition returns before that and starts no negotiation.
R apply_media_sections_requirement(SessionInner& inner, uint32_t audios, uint32_t videos) {
  VX_DEBUG(kTarget, "MediaSectionsRequirement: adding " + std::to_string(audios) + " audio and " +
                        std::to_string(videos) + " video recvonly transceivers");
  const uint64_t held = inner.publisher_pc->peer_connection().transceivers().size();
  // `held` is 64 bits wide and comes first, so the whole sum is: 4294967295 audios and 1 video do
  // not wrap round to 0. With 990 held, 5 and 5 make 1000 and pass, while 6 and 5 make 1001 and
  // are refused before a section is added.
  if (held + audios + videos > kMaxMediaSections) {
    return R::failure(EngineError::internal("media sections requirement refused: " + std::to_string(audios) +
                                            " audio and " + std::to_string(videos) + " video sections beside the " +
                                            std::to_string(held) + " held would pass " +
                                            std::to_string(kMaxMediaSections)));
  }
  if (auto r = session_detail::add_media_sections(inner.publisher_pc->peer_connection(), audios, videos); !r) return r;
  inner.publisher_negotiation_needed();
  return R::success();
}

}  // namespace

// An event that is not a message, or a message without content, counts as success; signal_task
// deals with a stream's end itself. The branches refer into `event`, which stays in this frame
// until the final await ends. Answers, offers and candidates wait on a connection, so they run as
// coroutines that own their payload; the other branches finish inside the visit. An error goes up
// to handle_signal, which logs it.
runtime::Task<R> SessionInner::on_signal_event(velmora_api::SignalEvent event) {
  auto* message = std::get_if<velmora_api::SignalEvent::Message>(&event.value);
  if (!message) co_return R::success();
  if (!message->message) co_return R::success();
  // A branch that is done at once gives its result as a ready Task.
  const auto done = [](R result) { return runtime::ready(std::move(result)); };
  auto handling = std::visit(
      runtime::Overloaded{
          [this](sr::Answer& m) { return apply_answer(*this, std::move(m.value)); },
          [this](sr::Offer& m) { return apply_offer(*this, std::move(m.value)); },
          [this](sr::Trickle& m) { return apply_trickle(*this, std::move(m.value)); },
          [&](sr::Update& m) {
            // The list is read for publication changes and for identities before it is moved into
            // the ParticipantUpdate, so that move must stay last. Publication updates thus go out
            // ahead of the participant update. Identities are recorded when seen_identities holds
            // a set.
            auto& list = m.value.participants;
            if (auto updates = publication_updates_from_participants(list, participant_identity))
              emit(SessionEvent{std::move(*updates)});
            seen_identities.with([&](auto& seen) {
              if (seen)
                for (const auto& p : list) seen->insert(p.identity);
            });
            emit(SessionEvent{session_event::ParticipantUpdate{std::move(list), message->message.hand_on_count()}});
            return done(R::success());
          },
          [&](sr::TrackPublished& m) {
            // A record-less answer takes the waiter out all the same: that publication is cancelled.
            const bool had_track = m.value.track.has_value();
            // had_track is read first because this call moves the record away. An answer that no
            // waiter is registered for is a success with or without a record; the error needs both
            // a waiter and a missing record.
            if (pending_tracks->deliver(m.value.cid, std::move(m.value.track)) && !had_track)
              return done(R::failure(EngineError::internal("track published without its track record")));
            return done(R::success());
          },
          [&](sr::Leave& m) {
            VX_DEBUG(kTarget, "received leave request: " + vp::to_text(m.value));
            // Reason and action are the service's own here, whereas a lost signal stream or a
            // failed peer connection passes UnknownReason and Resume.
            on_session_disconnected("server request to leave", vp::reason(m.value), vp::action(m.value), true);
            return done(R::success());
          },
          [&](sr::Mute& m) {
            emit(SessionEvent{session_event::TrackMuted{m.value.sid, m.value.muted}});
            return done(R::success());
          },
          [&](sr::SpeakersChanged& m) {
            emit(SessionEvent{session_event::SpeakersChanged{std::move(m.value.speakers)}});
            return done(R::success());
          },
          [&](sr::RoomUpdate& m) {
            if (!m.value.room) return done(R::failure(EngineError::internal("room update without its room record")));
            emit(SessionEvent{session_event::RoomUpdate{std::move(*m.value.room)}});
            return done(R::success());
          },
          [&](sr::ConnectionQuality& m) {
            emit(SessionEvent{session_event::ConnectionQuality{std::move(m.value.updates)}});
            return done(R::success());
          },
          [&](sr::SubscribedQualityUpdate& m) {
            // The text is built before the update is moved into its event. The inner block ends
            // the writer's life before codecs.take() empties the sink it writes to.
            velmora_protocol::StringSink codecs;
            {
              velmora_protocol::text::ListWriter list(codecs, false);
              for (const auto& c : m.value.subscribed_codecs)
                list.element([&](vp::TextSink& s) { return vp::fmt_debug(c, s); });
              (void)list.finish();
            }
            VX_DEBUG(kTarget, "received subscribed quality update for track " + m.value.track_sid + ": " + codecs.take());
            emit(SessionEvent{session_event::SubscribedQualityUpdate{std::move(m.value)}});
            return done(R::success());
          },
          [&](sr::RefreshToken& m) {
            emit(SessionEvent{session_event::RefreshToken{signal_client->clone_text_field(), std::move(m.value)}});
            return done(R::success());
          },
          [&](sr::RequestResponse& m) {
            if (auto input = sfu_publish_error_from_response(m.value)) emit(SessionEvent{std::move(*input)});
            // No operation registers a waiter for request responses, so the others are dropped.
            return done(R::success());
          },
          [&](sr::TrackSubscribed& m) {
            emit(SessionEvent{session_event::LocalTrackSubscribed{m.value.track_sid}});
            return done(R::success());
          },
          [&](sr::RoomMoved& m) {
            emit(SessionEvent{session_event::RoomMoved{std::move(m.value)}});
            return done(R::success());
          },
          [&](sr::MediaSectionsRequirement& m) {
            if (single_pc_mode) return done(apply_media_sections_requirement(*this, m.value.num_audios, m.value.num_videos));
            return done(R::success());
          },
          [&](sr::PublishDataTrackResponse& m) {
            if (!m.value.info) return done(R::failure(EngineError::internal("Missing info")));
            LocalDataTrackInput::SfuPublishResponse out;
            // Copied before the next line moves the info away. A refusal reaches the same consumer
            // type through sfu_publish_error_from_response.
            out.handle = m.value.info->pub_handle;
            out.info = std::move(m.value.info);
            emit(SessionEvent{LocalDataTrackInput{std::move(out)}});
            return done(R::success());
          },
          [&](sr::UnpublishDataTrackResponse& m) {
            // The handle is checked where the answer is converted for the manager (the room).
            if (!m.value.info) return done(R::failure(EngineError::internal("Missing info")));
            emit(SessionEvent{LocalDataTrackInput{LocalDataTrackInput::SfuUnpublishResponse{m.value.info->pub_handle}}});
            return done(R::success());
          },
          [&](sr::DataTrackSubscriberHandles& m) {
            RemoteDataTrackInput::SfuSubscriberHandles out;
            for (const auto& [handle, track] : m.value.sub_handles) out.handles[handle] = track.track_sid;
            emit(SessionEvent{RemoteDataTrackInput{std::move(out)}});
            return done(R::success());
          },
          // Kinds the session does not act on.
          runtime::Ignore<std::monostate, sr::Join, sr::StreamStateUpdate, sr::SubscriptionPermissionUpdate,
                          sr::TrackUnpublished, sr::Pong, sr::Reconnect, sr::PongResp, sr::SubscriptionResponse,
                          sr::SubscribedAudioCodecUpdate, sr::StoreDataBlobResponse,
                          sr::GetDataBlobResponse>::giving([&] { return done(R::success()); }),
      },
      *message->message);
  co_return co_await std::move(handling);
}

// Compares the tracks the publisher connection now receives with those already reported, and emits
// a MediaTrack for the new ones. apply_answer calls it after each applied answer in
// single-connection mode. With ("0", "a") and ("1", "b") reported and ("1", "b") and ("2", "c")
// found, the first is forgotten, the second skipped, and ("2", "c") recorded and emitted.
void SessionInner::synthesize_media_tracks() {
  struct Entry {
    webrtc::MediaStreamTrack track;
    webrtc::MediaStream stream;
    webrtc::RtpTransceiver transceiver;
  };
  std::map<std::pair<std::string, std::string>, Entry> found;
  for (const auto& transceiver : publisher_pc->peer_connection().transceivers()) {
    auto mid = transceiver.mid();
    // A transceiver has no mid until it is negotiated, and without one there is no key to compare.
    if (!mid) continue;
    auto receiver = transceiver.receiver();
    auto track = receiver.track();
    if (!track) continue;
    // A receiver gives one entry for each of its streams; for a key met twice, try_emplace keeps
    // the first.
    for (auto& stream : receiver.streams()) found.try_emplace({*mid, stream.id()}, Entry{*track, stream, transceiver});
  }
  emitted_media_tracks.with([&](auto& set) {
    // Forgetting vanished keys lets a mid and stream that come back later be reported again; left
    // in the set, they would pass for known.
    std::erase_if(set, [&](const auto& key) { return !found.contains(key); });
    for (auto& [key, entry] : found) {
      // Test and insertion happen in one step inside `with`, so a Track event for the same key,
      // handled later by on_rtc_event, finds it recorded and stays silent.
      if (!set.insert(key).second) continue;
      VX_DEBUG(kTarget, "blink-diff: synthesizing MediaTrack for mid=" + key.first + ", stream_id=" + key.second);
      emit(SessionEvent{session_event::MediaTrack{std::move(entry.track), std::move(entry.stream), std::move(entry.transceiver)}});
    }
  });
}

namespace {

// The text of a message for the slow-handler line, cut short: a message of thousands of records would
// otherwise be held a second time, as a longer text. (A stream's end is handled in the loop itself.)
std::string slow_signal_text(const velmora_api::SignalEvent& event) {
  const auto* message = std::get_if<velmora_api::SignalEvent::Message>(&event.value);
  if (!message) return std::string();
  return message->message ? vp::to_text_prefix(*message->message, kSlowSignalTextLimit) : std::string("None");
}

// Keeps the session alive through its own shared_ptr while the message is handled, and turns an
// error into a log line, so a message that fails does not fail the task.
runtime::Task<void> handle_signal(std::shared_ptr<SessionInner> inner, velmora_api::SignalEvent event) {
  auto handling = inner->on_signal_event(std::move(event));
  auto result = co_await std::move(handling);
  if (!result) VX_ERROR(kTarget, "failed to handle signal: " + result.error().debug_string());
}

}  // namespace

namespace session_detail {

// Messages become tasks for the loop to run, while a Close is acted on inside `route`, which then
// returns nullopt. `route` and its counter live in this frame, which is valid because the loop is
// awaited here.
runtime::Task<void> signal_task(std::shared_ptr<SessionInner> inner, velmora_api::SignalEventReceiver events,
                                CloseRx close_rx) {
  // Counts the Close events met so far, to be held against signal_streams_replaced. With one
  // stream replaced, the first end gives 1 <= 1 and is ignored; the second gives 2 <= 1, which is
  // false, and disconnects. The increment stands in a statement of its own, so an end is counted
  // even when the session is closed and the test below stops early.
  uint64_t stream_ends = 0;
  auto route = [&](velmora_api::SignalEvent event) -> std::optional<runtime::Task<void>> {
    auto* close = std::get_if<velmora_api::SignalEvent::Close>(&event.value);
    if (!close) return handle_signal(inner, std::move(event));
    // The end of a stream that a resumption took away (however late it comes) does not act on the
    // session that now runs on the stream that replaced it.
    const bool replaced = ++stream_ends <= inner->signal_streams_replaced;
    // Once the session is closed, the end of its stream is expected and not reported. Otherwise
    // the loss is reported with a request to resume.
    if (!inner->closed && !replaced)
      inner->on_session_disconnected("signal client closed: " + vp::text::quoted_text(close->reason),
                                     vp::DisconnectReason::UnknownReason, vp::LeaveRequestAction::Resume, false);
    return std::nullopt;
  };
  auto looping = runtime::event_loop(
      events, [&close_rx] { return session_closed(close_rx); }, kSlowSignalHandler, slow_signal_text, route);
  co_await std::move(looping);
  VX_DEBUG(kTarget, "closing signal_task");
}

}  // namespace session_detail
}  // namespace velmora::rtc_engine
