// The room's media tracks: local and remote, audio and video. Every track is a cheap handle over one
// shared state (`TrackInner`): the service's record of the track (sid, name, kind, source, audio
// features), the muted flag, the transceiver that carries it, the native track of the binding and two
// mute handlers. Copies of a handle see the same track.
//
// A local video track is made over the program's video source; the local audio track and the two
// remote kinds are made around a native track the binding gives. Muting goes through `Track::set_muted`:
// only a real change disables or enables the native track and fires one handler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "protocol/messages/records.h"
#include "room/track/publish_options.h"
#include "room/track/shared_handle.h"
#include "room/track/track_state.h"
#include "runtime/callback_slot.h"
#include "runtime/thread_safety.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/packet_trailer_handler.h"
#include "webrtc/native/rtp_transceiver.h"
#include "webrtc/native_video_source.h"

namespace velmora::room {

struct TrackInner;
class Track;

// What every track kind reads and writes of its shared state (with the base's sid, name, kind, source
// and muted flag).
class TrackHandle : public SharedHandle<TrackInner> {
 public:
  std::vector<velmora_protocol::AudioTrackFeature> audio_features() const;
  // A copy of the whole record.
  TrackRecord record() const;
  std::optional<webrtc::RtpTransceiver> transceiver() const;
  // Replaces (and releases) the transceiver the track held.
  void set_transceiver(std::optional<webrtc::RtpTransceiver> transceiver) const;
  // The native track (a new reference; the native handle is shared).
  webrtc::MediaStreamTrack rtc_track() const;
  bool is_enabled() const;

 protected:
  using SharedHandle::SharedHandle;
};

class LocalVideoTrack : public TrackHandle {
 public:
  // A new native video track over `source`, with a fresh random UUID as its id (the cid of its
  // add-track request), from the process-wide runtime object's factory.
  static LocalVideoTrack create_video_track(std::string name,
                                            std::shared_ptr<webrtc::NativeVideoSource> source);
  // Sid "TR_unknown", kind video, not muted, source Unknown, no transceiver, empty handler slots.
  LocalVideoTrack(std::string name, webrtc::RtcVideoTrack rtc_track,
                  std::shared_ptr<webrtc::NativeVideoSource> source);

  webrtc::RtcVideoTrack rtc_video_track() const;
  const std::shared_ptr<webrtc::NativeVideoSource>& video_source() const;

  // Track::set_muted with true / false.
  void mute() const;
  void unmute() const;
  // Track::update_info.
  void update_info(const velmora_protocol::TrackInfo& info) const;

  // Keeps the handler (releasing an earlier one) and gives it the publish-timing observer, if one is
  // registered, or clears the handler's observer.
  void set_packet_trailer_handler(webrtc::PacketTrailerHandler handler) const;
  std::optional<webrtc::PacketTrailerHandler> packet_trailer_handler() const;
  // Where the sender-side timing reports of a packet trailer go; read when the track is published.
  void set_publish_timing_observer(std::shared_ptr<webrtc::PublishTimingObserver> observer) const;
  std::shared_ptr<webrtc::PublishTimingObserver> publish_timing_observer() const;

  struct Extras;

 private:
  LocalVideoTrack(std::shared_ptr<TrackInner> inner, std::shared_ptr<Extras> extras)
      : TrackHandle(std::move(inner)), extras_(std::move(extras)) {}
  friend class Track;
  std::shared_ptr<Extras> extras_;
};

class LocalAudioTrack : public TrackHandle {
 public:
  // Sid "TR_unknown", kind audio, not muted, source Unknown.
  LocalAudioTrack(std::string name, webrtc::RtcAudioTrack rtc_track);
  webrtc::RtcAudioTrack rtc_audio_track() const;
  void mute() const;
  void unmute() const;

 private:
  explicit LocalAudioTrack(std::shared_ptr<TrackInner> inner) : TrackHandle(std::move(inner)) {}
  friend class Track;
};

class RemoteVideoTrack : public TrackHandle {
 public:
  // The track of a subscribed video publication: its sid and name, kind video, source Unknown and not
  // muted until the publication's record is applied.
  RemoteVideoTrack(rtc_engine::TrackSid sid, std::string name, webrtc::RtcVideoTrack rtc_track);
  webrtc::RtcVideoTrack rtc_video_track() const;
  // Where the receiver-side timing reports of a packet trailer go (read by the encryption manager
  // when it attaches a trailer handler to the track); empty when built.
  void set_subscribe_timing_observer(std::shared_ptr<webrtc::SubscribeTimingObserver> observer) const;
  std::shared_ptr<webrtc::SubscribeTimingObserver> subscribe_timing_observer() const;

  struct Extras;

 private:
  RemoteVideoTrack(std::shared_ptr<TrackInner> inner, std::shared_ptr<Extras> extras)
      : TrackHandle(std::move(inner)), extras_(std::move(extras)) {}
  friend class Track;
  std::shared_ptr<Extras> extras_;
};

class RemoteAudioTrack : public TrackHandle {
 public:
  RemoteAudioTrack(rtc_engine::TrackSid sid, std::string name, webrtc::RtcAudioTrack rtc_track);
  webrtc::RtcAudioTrack rtc_audio_track() const;

 private:
  explicit RemoteAudioTrack(std::shared_ptr<TrackInner> inner) : TrackHandle(std::move(inner)) {}
  friend class Track;
};

// A local track: audio (tag 0) or video (tag 1).
class LocalTrack {
 public:
  LocalTrack(LocalAudioTrack track) : track_(std::move(track)) {}
  LocalTrack(LocalVideoTrack track) : track_(std::move(track)) {}

  const TrackHandle& handle() const;
  const LocalVideoTrack* video() const { return std::get_if<LocalVideoTrack>(&track_); }
  const LocalAudioTrack* audio() const { return std::get_if<LocalAudioTrack>(&track_); }

  rtc_engine::TrackSid sid() const { return handle().sid(); }
  std::string name() const { return handle().name(); }
  TrackKind kind() const { return handle().kind(); }
  bool is_muted() const { return handle().is_muted(); }
  std::optional<webrtc::RtpTransceiver> transceiver() const { return handle().transceiver(); }
  void set_transceiver(std::optional<webrtc::RtpTransceiver> transceiver) const;
  webrtc::MediaStreamTrack rtc_track() const { return handle().rtc_track(); }
  const std::shared_ptr<TrackInner>& inner() const { return handle().inner(); }
  bool same(const LocalTrack& other) const { return inner() == other.inner(); }

  void mute() const;
  void unmute() const;
  void update_info(const velmora_protocol::TrackInfo& info) const;

 private:
  std::variant<LocalAudioTrack, LocalVideoTrack> track_;
};

// A remote track: audio (tag 0) or video (tag 1).
class RemoteTrack {
 public:
  RemoteTrack(RemoteAudioTrack track) : track_(std::move(track)) {}
  RemoteTrack(RemoteVideoTrack track) : track_(std::move(track)) {}

  const TrackHandle& handle() const;
  const RemoteVideoTrack* video() const { return std::get_if<RemoteVideoTrack>(&track_); }
  const RemoteAudioTrack* audio() const { return std::get_if<RemoteAudioTrack>(&track_); }

  rtc_engine::TrackSid sid() const { return handle().sid(); }
  std::string name() const { return handle().name(); }
  TrackKind kind() const { return handle().kind(); }
  bool is_muted() const { return handle().is_muted(); }
  webrtc::MediaStreamTrack rtc_track() const { return handle().rtc_track(); }
  const std::shared_ptr<TrackInner>& inner() const { return handle().inner(); }
  bool same(const RemoteTrack& other) const { return inner() == other.inner(); }

  // Track::update_info with the record, then Track::set_muted with its muted flag.
  void update_info(const velmora_protocol::TrackInfo& info) const;

 private:
  std::variant<RemoteAudioTrack, RemoteVideoTrack> track_;
};

// Any track, in tag order LocalAudio 0, LocalVideo 1, RemoteAudio 2, RemoteVideo 3.
class Track {
 public:
  Track(LocalAudioTrack track) : track_(std::move(track)) {}
  Track(LocalVideoTrack track) : track_(std::move(track)) {}
  Track(RemoteAudioTrack track) : track_(std::move(track)) {}
  Track(RemoteVideoTrack track) : track_(std::move(track)) {}
  Track(const LocalTrack& track);
  Track(const RemoteTrack& track);

  std::size_t tag() const { return track_.index(); }
  const TrackHandle& handle() const;
  std::optional<LocalTrack> as_local() const;
  std::optional<RemoteTrack> as_remote() const;
  const std::shared_ptr<TrackInner>& inner() const { return handle().inner(); }
  rtc_engine::TrackSid sid() const { return handle().sid(); }
  bool same(const Track& other) const { return inner() == other.inner(); }

  // Applies the service's record: kind, source, name, the listed audio features and, when it begins
  // "TR_", the sid. The muted flag is not applied. A record of a data track is skipped with a warning.
  void update_info(const velmora_protocol::TrackInfo& info) const;
  // Nothing when the flag is already `muted` (false); otherwise disables (mute) or enables (unmute) the
  // native track, stores the flag and fires the track's on_muted or on_unmuted handler with this track
  // (true).
  bool set_muted(bool muted) const;

  // The track's two mute handlers (one slot each).
  runtime::CallbackSlot<Track>& on_muted() const;
  runtime::CallbackSlot<Track>& on_unmuted() const;

 private:
  std::variant<LocalAudioTrack, LocalVideoTrack, RemoteAudioTrack, RemoteVideoTrack> track_;
};

// The shared state of a track.
struct TrackInner {
  TrackInner(TrackRecord record, webrtc::MediaStreamTrack rtc_track)
      : record(std::move(record)), rtc_track(std::move(rtc_track)) {}

  // The record (updated by the room task from the service's records, muted by any handle) and the
  // transceiver (set by the publish and the subscription), read by any handle.
  mutable runtime::BlockingSharedMutex lock;
  TrackRecord record VX_GUARDED_BY(lock);
  std::optional<webrtc::RtpTransceiver> transceiver VX_GUARDED_BY(lock);
  const webrtc::MediaStreamTrack rtc_track;  // fixed at construction
  runtime::CallbackSlot<Track> on_muted;
  runtime::CallbackSlot<Track> on_unmuted;
};

}  // namespace velmora::room
