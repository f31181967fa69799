// Tracks and streams as the room logic holds them: shared handles to the glue wrappers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/text/text_sink.h"

namespace velmora_ffi {
class MediaStreamTrack;
class AudioTrack;
class VideoTrack;
class MediaStream;
}  // namespace velmora_ffi

namespace velmora::webrtc {

class PacketTrailerHandler;

enum class TrackState : uint8_t { Live = 0, Ended = 1 };
std::string_view debug_name(TrackState state);

namespace detail {
template <class Glue>
class TrackHandle {
 public:
  explicit TrackHandle(std::shared_ptr<Glue> track) : track_(std::move(track)) {}
  std::string id() const;
  bool enabled() const;
  // lumeric's answer, unchanged.
  bool set_enabled(bool enabled) const;
  TrackState state() const;
  const std::shared_ptr<Glue>& glue() const;

 protected:
  // `name { id: "...", enabled: true, state: Live }`, read from the native track now.
  velmora_protocol::FmtResult fmt_fields(velmora_protocol::TextSink& sink, std::string_view name) const;
  std::shared_ptr<Glue> track_;
};
}  // namespace detail

class RtcAudioTrack : public detail::TrackHandle<velmora_ffi::AudioTrack> {
 public:
  using TrackHandle::TrackHandle;
  // RtcAudioTrack { id: "...", enabled: true, state: Live }
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const { return fmt_fields(sink, "RtcAudioTrack"); }
  std::string debug_string() const;
};

class RtcVideoTrack : public detail::TrackHandle<velmora_ffi::VideoTrack> {
 public:
  using TrackHandle::TrackHandle;
  // The native track keeps the handler under its lock, releasing one kept before.
  void set_packet_trailer_handler(const PacketTrailerHandler& handler) const;
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const { return fmt_fields(sink, "RtcVideoTrack"); }
  std::string debug_string() const;
};

class MediaStreamTrack {
 public:
  // By the wrapper's kind, "audio" or "video"; a track of any other kind (a value lumeric took from a
  // remote description) gives none instead of stopping the process. None for an empty handle.
  static std::optional<MediaStreamTrack> from_native(std::shared_ptr<velmora_ffi::MediaStreamTrack> track);

  MediaStreamTrack(RtcAudioTrack track) : track_(std::move(track)) {}
  MediaStreamTrack(RtcVideoTrack track) : track_(std::move(track)) {}

  bool is_audio() const { return std::holds_alternative<RtcAudioTrack>(track_); }
  const RtcAudioTrack* audio() const { return std::get_if<RtcAudioTrack>(&track_); }
  const RtcVideoTrack* video() const { return std::get_if<RtcVideoTrack>(&track_); }
  std::string id() const;
  bool enabled() const;
  bool set_enabled(bool enabled) const;
  TrackState state() const;
  std::shared_ptr<velmora_ffi::MediaStreamTrack> glue() const;
  // Audio(RtcAudioTrack { ... }) / Video(RtcVideoTrack { ... }), in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;

 private:
  std::variant<RtcAudioTrack, RtcVideoTrack> track_;
};

class MediaStream {
 public:
  explicit MediaStream(std::shared_ptr<velmora_ffi::MediaStream> stream) : stream_(std::move(stream)) {}
  std::string id() const;
  std::vector<RtcAudioTrack> audio_tracks() const;
  std::vector<RtcVideoTrack> video_tracks() const;
  // MediaStream { id: "...", audio_tracks: [...], video_tracks: [...] }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;

 private:
  const velmora_ffi::MediaStream& stream() const;
  std::shared_ptr<velmora_ffi::MediaStream> stream_;
};

}  // namespace velmora::webrtc
