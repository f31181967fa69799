/*
 * Wraps the glue's audio tracks, video tracks and streams in typed handles that read the native
 * object anew on each call. A track of unknown type enters through from_native, which picks the
 * audio or video wrapper; from then on MediaStreamTrack sends each call to whichever one its
 * variant holds. The shared track code lives in the TrackHandle template and reaches the native
 * object through glue(), which stops the process on an empty handle. Debug text is built in
 * layers: a stream writes its lists, a list its tracks, a track its fields.
 */
#include "webrtc/native/media_stream.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/native/packet_trailer_handler.h"
#include "webrtc/native/debug_text.h"
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {
namespace {

// The range check comes before the cast because debug_name shows everything except Live as
// "Ended", so a stray number such as 2 would otherwise pass for an ended track.
TrackState to_track_state(int32_t n) {
  if (n < 0 || n > 1) lumeric::Fatal("unknown TrackState");
  return static_cast<TrackState>(n);
}

// Picks the fatal message at compile time; the else branch serves VideoTrack, the one other type
// the template is instantiated with below. A third glue type would need its own branch.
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
  // Every accessor below goes through this check, so an empty handle ends in a named fatal error
  // and not in a null dereference.
  if (!track_) lumeric::Fatal(handle_name<Glue>());
  return track_;
}

template <class Glue>
std::string TrackHandle<Glue>::id() const {
  // The native id need not be valid UTF-8, so it is passed through lossy_utf8 before anyone sees
  // it.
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
velmora_protocol::FmtResult TrackHandle<Glue>::fmt_fields(velmora_protocol::TextSink& sink, std::string_view name) const {
  namespace text = velmora_protocol::text;
  using velmora_protocol::TextSink;
  // The three values are fetched by separate native calls while the text is written, so they are
  // not one atomic snapshot of the track.
  return text::RecordWriter(sink, name)
      .field("id", [&](TextSink& s) { return text::write_quoted(s, id()); })
      .field("enabled", [&](TextSink& s) { return text::write_bool(s, enabled()); })
      .field("state", [&](TextSink& s) { return text::write(s, debug_name(state())); })
      .finish();
}

// The member definitions are in this .cpp file, so other files can link only against the
// instantiations made here. A new glue type needs its own line.
template class TrackHandle<velmora_ffi::AudioTrack>;
template class TrackHandle<velmora_ffi::VideoTrack>;

}  // namespace detail

std::string RtcAudioTrack::debug_string() const { return debug_text::compact(*this); }
std::string RtcVideoTrack::debug_string() const { return debug_text::compact(*this); }

void RtcVideoTrack::set_packet_trailer_handler(const PacketTrailerHandler& handler) const {
  glue()->set_packet_trailer_handler(handler.native());
}

std::optional<MediaStreamTrack> MediaStreamTrack::from_native(std::shared_ptr<velmora_ffi::MediaStreamTrack> track) {
  if (!track) return std::nullopt;
  const std::string kind = track->kind();
  // The kind string selects the branch and the cast then confirms it. A track that says "audio"
  // but is no AudioTrack falls through to the final nullopt, just like an unknown kind.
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
  // The return type is spelled out because std::visit needs the same type from both alternatives;
  // each typed pointer is converted to the common base pointer here.
  return std::visit([](const auto& t) -> std::shared_ptr<velmora_ffi::MediaStreamTrack> { return t.glue(); }, track_);
}
velmora_protocol::FmtResult MediaStreamTrack::fmt_debug(velmora_protocol::TextSink& sink) const {
  return std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // The alternative's type gives the outer name, and the track writes itself inside it
        // through the same sink.
        return velmora_protocol::text::TupleWriter(sink, std::is_same_v<T, RtcAudioTrack> ? "Audio" : "Video")
            .value([&](velmora_protocol::TextSink& s) { return t.fmt_debug(s); })
            .finish();
      },
      track_);
}

std::string MediaStreamTrack::debug_string() const { return debug_text::compact(*this); }

const velmora_ffi::MediaStream& MediaStream::stream() const {
  // Fatal must not return, since the next line dereferences the pointer.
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

namespace {

// Serves both track types, as each has its own fmt_debug; an empty vector adds no element.
template <class Track>
velmora_protocol::FmtResult write_tracks(velmora_protocol::TextSink& sink, const std::vector<Track>& tracks) {
  velmora_protocol::text::ListWriter list(sink, false);
  for (const Track& t : tracks) list.element([&](velmora_protocol::TextSink& s) { return t.fmt_debug(s); });
  return list.finish();
}

}  // namespace

velmora_protocol::FmtResult MediaStream::fmt_debug(velmora_protocol::TextSink& sink) const {
  namespace text = velmora_protocol::text;
  using velmora_protocol::TextSink;
  // Both track lists are fetched from the native stream at the moment their field is written.
  return text::RecordWriter(sink, "MediaStream")
      .field("id", [&](TextSink& s) { return text::write_quoted(s, id()); })
      .field("audio_tracks", [&](TextSink& s) { return write_tracks(s, audio_tracks()); })
      .field("video_tracks", [&](TextSink& s) { return write_tracks(s, video_tracks()); })
      .finish();
}

std::string MediaStream::debug_string() const { return debug_text::compact(*this); }

}  // namespace velmora::webrtc
