/*
 * Gives the room's track handles their behaviour over one shared state per track. Handles read and
 * write the record and the transceiver under the state's lock, while the native track is fixed at
 * construction and is read without it. The sum types hold one concrete kind and reach the shared
 * state through handle(). Mute and record updates asked of another track type go through a
 * temporary Track, so their rules stand in one place. Mute handlers run after the state's lock is
 * released, so a handler can read the track it is given.
 */
#include "room/track/track.h"

#include "rtc_engine/vx_runtime.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "webrtc/native/peer_connection_factory.h"

namespace velmora::room {

namespace vp = velmora_protocol;

namespace {
constexpr const char* kTarget = "velmora::room::track";

// Starts from the local video record for its placeholder sid "TR_unknown" and then overrides the
// kind, so that local audio tracks get the same placeholder. A later update_info with a valid sid
// replaces it.
TrackRecord placeholder_record(std::string name, TrackKind kind) {
  TrackRecord record = new_local_video_track_record(std::move(name));
  record.kind = kind;
  return record;
}
}  // namespace

// Kept apart from TrackInner behind a shared pointer of its own, so that copies of the handle,
// also those inside a LocalTrack or a Track, see the same handler and observer. The two mutexes
// are never held together here, so there is no lock order to keep.
struct LocalVideoTrack::Extras {
  explicit Extras(std::shared_ptr<webrtc::NativeVideoSource> s) : source(std::move(s)) {}
  const std::shared_ptr<webrtc::NativeVideoSource> source;
  // The application's handler and observer (set and read by its calls and the publish), one lock each.
  mutable runtime::BlockingMutex trailer_mutex;
  std::optional<webrtc::PacketTrailerHandler> packet_trailer_handler VX_GUARDED_BY(trailer_mutex);
  mutable runtime::BlockingMutex timing_mutex;
  std::shared_ptr<webrtc::PublishTimingObserver> publish_timing_sink VX_GUARDED_BY(timing_mutex);
};

struct RemoteVideoTrack::Extras {
  mutable runtime::BlockingMutex timing_mutex;  // the application's observer, set and read by its calls
  std::shared_ptr<webrtc::SubscribeTimingObserver> subscribe_timing_sink VX_GUARDED_BY(timing_mutex);
};

// --- the shared state -------------------------------------------------------------------------------

std::vector<vp::AudioTrackFeature> TrackHandle::audio_features() const {
  runtime::BlockingSharedLock lock(inner_->lock);
  return inner_->record.audio_features;
}
// Copies all fields under one hold, so they belong to the same moment. Separate calls of sid() and
// name() may have an update between them.
TrackRecord TrackHandle::record() const {
  runtime::BlockingSharedLock lock(inner_->lock);
  return inner_->record;
}
std::optional<webrtc::RtpTransceiver> TrackHandle::transceiver() const {
  runtime::BlockingSharedLock lock(inner_->lock);
  return inner_->transceiver;
}
// Const because the handle itself does not change, only the state it points to. After the swap the
// parameter owns the old transceiver and lives past the unlock, so its release cannot block or
// re-enter users of this lock.
void TrackHandle::set_transceiver(std::optional<webrtc::RtpTransceiver> transceiver) const {
  runtime::BlockingLock lock(inner_->lock);
  std::swap(inner_->transceiver, transceiver);
  lock.unlock();  // the old one is released outside the lock
}
webrtc::MediaStreamTrack TrackHandle::rtc_track() const {
  return inner_->rtc_track;
}
bool TrackHandle::is_enabled() const { return inner_->rtc_track.enabled(); }

// --- the kinds --------------------------------------------------------------------------------------

LocalVideoTrack LocalVideoTrack::create_video_track(std::string name,
                                                    std::shared_ptr<webrtc::NativeVideoSource> source) {
  auto runtime = rtc_engine::VxRuntime::instance();
  const std::string id = webrtc::create_random_uuid();
  // The factory gets a copy of the source pointer, because the handle built on the next line takes
  // the pointer over for video_source().
  webrtc::RtcVideoTrack rtc = runtime->pc_factory().create_video_track(id, source);
  return LocalVideoTrack(std::move(name), std::move(rtc), std::move(source));
}

LocalVideoTrack::LocalVideoTrack(std::string name, webrtc::RtcVideoTrack rtc_track,
                                 std::shared_ptr<webrtc::NativeVideoSource> source)
    : TrackHandle(std::make_shared<TrackInner>(placeholder_record(std::move(name), TrackKind::Video),
                                               webrtc::MediaStreamTrack(std::move(rtc_track)))),
      extras_(std::make_shared<Extras>(std::move(source))) {}

webrtc::RtcVideoTrack LocalVideoTrack::rtc_video_track() const {
  // The dereference needs a state built around a video track. The public constructor ensures this;
  // a caller of the private one, which takes a ready state, must do so itself.
  return *inner_->rtc_track.video();
}
const std::shared_ptr<webrtc::NativeVideoSource>& LocalVideoTrack::video_source() const {
  return extras_->source;
}
// The temporary Track copies only shared pointers, so the flag, the native track and the handlers
// it touches are those of this handle.
void LocalVideoTrack::mute() const { Track(*this).set_muted(true); }
void LocalVideoTrack::unmute() const { Track(*this).set_muted(false); }
void LocalVideoTrack::update_info(const vp::TrackInfo& info) const { Track(*this).update_info(info); }

// Three steps in a fixed order: read the observer, give it to the handler, then store the handler.
// A handler read back through packet_trailer_handler() has therefore already been given the
// observer that was registered at the time of this call.
void LocalVideoTrack::set_packet_trailer_handler(webrtc::PacketTrailerHandler handler) const {
  std::shared_ptr<webrtc::PublishTimingObserver> sink;
  {
    runtime::BlockingLock lock(extras_->timing_mutex);
    sink = extras_->publish_timing_sink;
  }
  handler.set_publish_timing_observer(std::move(sink));
  // Declared before the lock and so destroyed after it: the earlier handler is released once
  // trailer_mutex is free.
  std::optional<webrtc::PacketTrailerHandler> old;
  runtime::BlockingLock lock(extras_->trailer_mutex);
  old = std::exchange(extras_->packet_trailer_handler, std::move(handler));
}

std::optional<webrtc::PacketTrailerHandler> LocalVideoTrack::packet_trailer_handler() const {
  runtime::BlockingLock lock(extras_->trailer_mutex);
  return extras_->packet_trailer_handler;
}

// Only stores the observer. A handler that is already kept is not touched by this call.
void LocalVideoTrack::set_publish_timing_observer(
    std::shared_ptr<webrtc::PublishTimingObserver> observer) const {
  runtime::BlockingLock lock(extras_->timing_mutex);
  extras_->publish_timing_sink = std::move(observer);
}

std::shared_ptr<webrtc::PublishTimingObserver> LocalVideoTrack::publish_timing_observer() const {
  runtime::BlockingLock lock(extras_->timing_mutex);
  return extras_->publish_timing_sink;
}

LocalAudioTrack::LocalAudioTrack(std::string name, webrtc::RtcAudioTrack rtc_track)
    : TrackHandle(std::make_shared<TrackInner>(placeholder_record(std::move(name), TrackKind::Audio),
                                               webrtc::MediaStreamTrack(std::move(rtc_track)))) {}
webrtc::RtcAudioTrack LocalAudioTrack::rtc_audio_track() const {
  return *inner_->rtc_track.audio();
}
void LocalAudioTrack::mute() const { Track(*this).set_muted(true); }
void LocalAudioTrack::unmute() const { Track(*this).set_muted(false); }

namespace {
// The sid is taken as given, without the "TR_" check that update_info makes. The source and the
// muted flag keep the record's defaults, Unknown and false.
TrackRecord remote_record(rtc_engine::TrackSid sid, std::string name, TrackKind kind) {
  TrackRecord record;
  record.sid = std::move(sid);
  record.name = std::move(name);
  record.kind = kind;
  return record;
}
}  // namespace

RemoteVideoTrack::RemoteVideoTrack(rtc_engine::TrackSid sid, std::string name,
                                   webrtc::RtcVideoTrack rtc_track)
    : TrackHandle(
          std::make_shared<TrackInner>(remote_record(std::move(sid), std::move(name), TrackKind::Video),
                                       webrtc::MediaStreamTrack(std::move(rtc_track)))),
      extras_(std::make_shared<Extras>()) {}
webrtc::RtcVideoTrack RemoteVideoTrack::rtc_video_track() const {
  return *inner_->rtc_track.video();
}
void RemoteVideoTrack::set_subscribe_timing_observer(
    std::shared_ptr<webrtc::SubscribeTimingObserver> observer) const {
  runtime::BlockingLock lock(extras_->timing_mutex);
  extras_->subscribe_timing_sink = std::move(observer);
}
std::shared_ptr<webrtc::SubscribeTimingObserver> RemoteVideoTrack::subscribe_timing_observer() const {
  runtime::BlockingLock lock(extras_->timing_mutex);
  return extras_->subscribe_timing_sink;
}

RemoteAudioTrack::RemoteAudioTrack(rtc_engine::TrackSid sid, std::string name,
                                   webrtc::RtcAudioTrack rtc_track)
    : TrackHandle(
          std::make_shared<TrackInner>(remote_record(std::move(sid), std::move(name), TrackKind::Audio),
                                       webrtc::MediaStreamTrack(std::move(rtc_track)))) {}
webrtc::RtcAudioTrack RemoteAudioTrack::rtc_audio_track() const {
  return *inner_->rtc_track.audio();
}

// --- the sums ---------------------------------------------------------------------------------------

const TrackHandle& LocalTrack::handle() const {
  // The explicit return type matters: with a deduced one each alternative would be returned as a
  // copy of its own type, which std::visit rejects. The reference points into the variant, so it
  // is valid only while this object lives and is not assigned to.
  return std::visit([](const auto& t) -> const TrackHandle& { return t; }, track_);
}
void LocalTrack::set_transceiver(std::optional<webrtc::RtpTransceiver> transceiver) const {
  handle().set_transceiver(std::move(transceiver));
}
void LocalTrack::mute() const { Track(*this).set_muted(true); }
void LocalTrack::unmute() const { Track(*this).set_muted(false); }
void LocalTrack::update_info(const vp::TrackInfo& info) const { Track(*this).update_info(info); }

const TrackHandle& RemoteTrack::handle() const {
  return std::visit([](const auto& t) -> const TrackHandle& { return t; }, track_);
}
// The record goes first, so that a mute handler fired by set_muted already reads the new name and
// sid. When the flag does not change, no handler fires.
void RemoteTrack::update_info(const vp::TrackInfo& info) const {
  Track track(*this);
  track.update_info(info);
  track.set_muted(info.muted);
}

// The source holds either video or audio, so a null video() means that audio() can be
// dereferenced. The copied handle shares its state, so same() holds between the results of
// repeated conversions.
Track::Track(const LocalTrack& track)
    : track_(track.video() ? decltype(track_)(*track.video()) : decltype(track_)(*track.audio())) {}
Track::Track(const RemoteTrack& track)
    : track_(track.video() ? decltype(track_)(*track.video()) : decltype(track_)(*track.audio())) {}

const TrackHandle& Track::handle() const {
  return std::visit([](const auto& t) -> const TrackHandle& { return t; }, track_);
}

// The result is a new handle over the same state, so muting it mutes this track too. Both remote
// kinds give an empty optional.
std::optional<LocalTrack> Track::as_local() const {
  return std::visit(
      runtime::Overloaded{
          [](const LocalVideoTrack& v) { return std::optional<LocalTrack>(LocalTrack(v)); },
          [](const LocalAudioTrack& a) { return std::optional<LocalTrack>(LocalTrack(a)); },
          runtime::Ignore<RemoteAudioTrack, RemoteVideoTrack>::giving([] { return std::optional<LocalTrack>(); }),
      },
      track_);
}

std::optional<RemoteTrack> Track::as_remote() const {
  return std::visit(
      runtime::Overloaded{
          [](const RemoteVideoTrack& v) { return std::optional<RemoteTrack>(RemoteTrack(v)); },
          [](const RemoteAudioTrack& a) { return std::optional<RemoteTrack>(RemoteTrack(a)); },
          runtime::Ignore<LocalAudioTrack, LocalVideoTrack>::giving([] { return std::optional<RemoteTrack>(); }),
      },
      track_);
}

// The type is converted before the lock is taken, so a rejected record changes nothing. The
// accepted fields are written under one exclusive hold, so record() never returns a half-applied
// update.
void Track::update_info(const vp::TrackInfo& info) const {
  auto kind = track_kind_from(info.type);
  if (!kind) {
    // The record comes from the service: a data track has no media track to update.
    VX_WARN(kTarget, "ignoring track record " + info.sid + ": " + kind.error().text());
    return;
  }
  TrackInner& inner = *this->inner();
  runtime::BlockingLock lock(inner.lock);
  inner.record.kind = kind.value();
  inner.record.source = track_source_from(info.source);
  inner.record.name = info.name;
  // A sid without the "TR_" prefix leaves the old one in place while the other fields are still
  // applied. This is more lenient than apply_track_info, which rejects the whole record.
  if (auto sid = track_sid_from(info.sid)) inner.record.sid = std::move(sid).value();
  inner.record.audio_features = audio_features_from(info.audio_features);
}

// For example, set_muted(true) on an unmuted track stores true, disables the native track, calls
// on_muted and returns true; a second set_muted(true) returns false at the comparison and fires
// nothing. The inner block ends the hold before the handler runs, because a handler that calls
// sid() or is_muted() takes the same lock.
bool Track::set_muted(bool muted) const {
  TrackInner& inner = *this->inner();
  {
    // Checked and stored under one hold, so that of two concurrent equal requests only one goes on.
    runtime::BlockingLock lock(inner.lock);
    if (inner.record.muted == muted) return false;
    inner.record.muted = muted;
  }
  (void)inner.rtc_track.set_enabled(!muted);
  (muted ? inner.on_muted : inner.on_unmuted).call(*this);
  return true;
}

runtime::CallbackSlot<Track>& Track::on_muted() const { return inner()->on_muted; }
runtime::CallbackSlot<Track>& Track::on_unmuted() const { return inner()->on_unmuted; }

}  // namespace velmora::room
