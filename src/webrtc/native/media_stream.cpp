#include "webrtc/native/media_stream.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/native/packet_trailer_handler.h"
#include "webrtc/native/debug_text.h"
#include "webrtc/native/utf8.h"

namespace velmora {
namespace {

TrackState to_track_state(int32_t n) {
  if (n < 0 || n > 1) lumeric::Fatal("unknown TrackState");
  return static_cast<TrackState>(n);
}

template <class Glue>
constexpr const char* handle_name() {
  if constexpr (std::is_same_v<Glue, velmora_ffi::AudioTrack>) {
    return "empty RtcAudioTrack handle";
  } else {
    return "empty RtcVideoTrack handle";
  }
}

}  // namespace

std::string_view debug_name(TrackState state) { return state == TrackState::Live ? "Live" : "Ended"; }

namespace detail {

template <class Glue>
const std::shared_ptr<Glue>& TrackHandle<Glue>::glue() const {
  if (!track_) lumeric::Fatal(handle_name<Glue>());
  return track_;
}

template <class Glue>
std::string TrackHandle<Glue>::id() const {
  return lossy_utf8(glue()->id());
}
template <class Glue>
bool TrackHandle<Glue>::enabled() const {
  return glue()->enabled();
}
template <class Glue>
bool TrackHandle<Glue>::set_enabled(bool enabled) const {
  return glue()->set_enabled(enabled);
}
template <class Glue>
TrackState TrackHandle<Glue>::state() const {
  return to_track_state(glue()->state());
}
template <class Glue>
std::string TrackHandle<Glue>::debug_fields(std::string_view name) const {
  return debug_text::Struct(name)
      .field("id", debug_text::quoted(id()))
      .field("enabled", enabled() ? "true" : "false")
      .field("state", std::string(debug_name(state())))
      .finish();
}

template class TrackHandle<velmora_ffi::AudioTrack>;
template class TrackHandle<velmora_ffi::VideoTrack>;

}  // namespace detail

void RtcVideoTrack::set_packet_trailer_handler(const PacketTrailerHandler& handler) const {
  glue()->set_packet_trailer_handler(handler.native());
}

std::optional<MediaStreamTrack> MediaStreamTrack::from_native(std::shared_ptr<velmora_ffi::MediaStreamTrack> track) {
  if (!track) return std::nullopt;
  const std::string kind = track->kind();
  if (kind == "audio") {
    if (auto a = std::dynamic_pointer_cast<velmora_ffi::AudioTrack>(track)) return MediaStreamTrack(RtcAudioTrack(a));
  } else if (kind == "video") {
    if (auto v = std::dynamic_pointer_cast<velmora_ffi::VideoTrack>(track)) return MediaStreamTrack(RtcVideoTrack(v));
  }
  return std::nullopt;
}

std::string MediaStreamTrack::id() const {
  return std::visit([](const auto& t) { return t.id(); }, track_);
}
bool MediaStreamTrack::enabled() const {
  return std::visit([](const auto& t) { return t.enabled(); }, track_);
}
bool MediaStreamTrack::set_enabled(bool enabled) const {
  return std::visit([&](const auto& t) { return t.set_enabled(enabled); }, track_);
}
TrackState MediaStreamTrack::state() const {
  return std::visit([](const auto& t) { return t.state(); }, track_);
}
std::shared_ptr<velmora_ffi::MediaStreamTrack> MediaStreamTrack::glue() const {
  return std::visit([](const auto& t) -> std::shared_ptr<velmora_ffi::MediaStreamTrack> { return t.glue(); }, track_);
}
std::string MediaStreamTrack::debug_string() const {
  return std::visit(
      [](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        return std::string(std::is_same_v<T, RtcAudioTrack> ? "Audio(" : "Video(") + t.debug_string() + ")";
      },
      track_);
}

const velmora_ffi::MediaStream& MediaStream::stream() const {
  if (!stream_) lumeric::Fatal("empty MediaStream handle");
  return *stream_;
}

std::string MediaStream::id() const { return lossy_utf8(stream().id()); }

std::vector<RtcAudioTrack> MediaStream::audio_tracks() const {
  std::vector<RtcAudioTrack> out;
  for (auto& t : stream().audio_tracks()) out.emplace_back(std::move(t));
  return out;
}

std::vector<RtcVideoTrack> MediaStream::video_tracks() const {
  std::vector<RtcVideoTrack> out;
  for (auto& t : stream().video_tracks()) out.emplace_back(std::move(t));
  return out;
}

std::string MediaStream::debug_string() const {
  return debug_text::Struct("MediaStream")
      .field("id", debug_text::quoted(id()))
      .field("audio_tracks", debug_text::list(audio_tracks(), [](const auto& t) { return t.debug_string(); }))
      .field("video_tracks", debug_text::list(video_tracks(), [](const auto& t) { return t.debug_string(); }))
      .finish();
}

}  // namespace velmora
