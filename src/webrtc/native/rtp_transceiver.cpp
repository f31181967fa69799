/*
 * Sender, receiver and transceiver handles forward their calls to a shared glue object and turn
 * the answers into the room logic's records. The way to that object is glue(), which ends in a
 * fatal error for an empty handle, so the other methods make no null check of their own. Records
 * cross through to_bridge and from_bridge, and the two setters that return an Outcome turn a
 * BridgeError into its failure. The debug writers use the same getters, so printing a handle
 * queries the native object.
 */
#include "webrtc/native/rtp_transceiver.h"

#include <exception>

#include "lumeric/base/fatal.h"
#include "webrtc/glue/bridge.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/native/debug_text.h"
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {

namespace text = velmora_protocol::text;
using velmora_protocol::TextSink;

// The reference is to the handle's own member: a caller that may outlive the handle must copy the
// shared_ptr.
const std::shared_ptr<velmora_ffi::RtpSender>& RtpSender::glue() const {
  if (!sender_) lumeric::Fatal("empty RtpSender handle");
  return sender_;
}

std::optional<MediaStreamTrack> RtpSender::track() const { return MediaStreamTrack::from_native(glue()->track()); }

RtpParameters RtpSender::parameters() const { return from_bridge(glue()->get_parameters()); }

runtime::Outcome<void, RtcError> RtpSender::set_parameters(RtpParameters parameters) const {
  using R = runtime::Outcome<void, RtcError>;
  try {
    // The conversion runs inside the try as well, so a BridgeError from either step becomes the
    // failure; other exceptions pass through.
    glue()->set_parameters(to_bridge(std::move(parameters)));
    return R::success();
  } catch (const velmora_ffi::BridgeError& e) {
    return R::failure(RtcError::from_text(e.what()));
  }
}

void RtpSender::set_video_encoder_backend(VideoEncoderBackend backend) const {
  glue()->set_video_encoder_backend(static_cast<uint32_t>(backend));
}

velmora_protocol::FmtResult RtpSender::fmt_debug(TextSink& sink) const {
  // The cname is not cached: writing this field fetches the whole parameter record from the native
  // sender.
  return text::RecordWriter(sink, "RtpSender")
      .field("cname", [&](TextSink& s) { return text::write_quoted(s, parameters().rtcp.cname); })
      .finish();
}

std::string RtpSender::debug_string() const { return debug_text::compact(*this); }

const std::shared_ptr<velmora_ffi::RtpReceiver>& RtpReceiver::glue() const {
  if (!receiver_) lumeric::Fatal("empty RtpReceiver handle");
  return receiver_;
}

std::optional<MediaStreamTrack> RtpReceiver::track() const { return MediaStreamTrack::from_native(glue()->track()); }

std::vector<MediaStream> RtpReceiver::streams() const {
  std::vector<MediaStream> out;
  for (auto& s : glue()->streams()) out.emplace_back(std::move(s));
  return out;
}

RtpParameters RtpReceiver::parameters() const { return from_bridge(glue()->get_parameters()); }

velmora_protocol::FmtResult RtpReceiver::fmt_debug(TextSink& sink) const {
  return text::RecordWriter(sink, "RtpReceiver")
      .field("track",
             [&](TextSink& s) {
               // Fetched once and held, so that the test for none and the text written speak of
               // the same track.
               const std::optional<MediaStreamTrack> t = track();
               if (!t) return text::write(s, "None");
               return text::write_kind(s, "Some", [&](TextSink& v) { return t->fmt_debug(v); });
             })
      .field("cname", [&](TextSink& s) { return text::write_quoted(s, parameters().rtcp.cname); })
      .finish();
}

std::string RtpReceiver::debug_string() const { return debug_text::compact(*this); }

const velmora_ffi::RtpTransceiver& RtpTransceiver::glue() const {
  if (!transceiver_) lumeric::Fatal("empty RtpTransceiver handle");
  return *transceiver_;
}

std::optional<std::string> RtpTransceiver::mid() const {
  std::string mid;
  try {
    // An exception here counts as having no media id yet, so callers see the same nullopt as for
    // an empty one.
    mid = glue().mid();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (mid.empty()) return std::nullopt;
  // Ill-formed bytes are replaced rather than refused; an id such as "0" comes back unchanged.
  return lossy_utf8(mid);
}

// The bridge number must be 0 to 4: 1 gives SendOnly, while 5 is a broken invariant and not an
// error the caller can handle.
RtpTransceiverDirection RtpTransceiver::direction() const { return to_direction(glue().direction()); }

RtpSender RtpTransceiver::sender() const { return RtpSender(glue().sender()); }

RtpReceiver RtpTransceiver::receiver() const { return RtpReceiver(glue().receiver()); }

runtime::Outcome<void, RtcError> RtpTransceiver::set_codec_preferences(std::vector<RtpCodecCapability> codecs) const {
  using R = runtime::Outcome<void, RtcError>;
  std::vector<velmora_ffi::RtpCodecCapability> bridge;
  // Converted in the given order, which is the order of preference. This happens before the try: a
  // mime type that is neither audio nor video is a broken invariant, not a failed Outcome.
  for (auto& c : codecs) bridge.push_back(to_bridge(std::move(c)));
  try {
    glue().set_codec_preferences(bridge);
    return R::success();
  } catch (const velmora_ffi::BridgeError& e) {
    return R::failure(RtcError::from_text(e.what()));
  }
}

velmora_protocol::FmtResult RtpTransceiver::fmt_debug(TextSink& sink) const {
  // Each field makes its own native calls, so a change during printing can show in one field and
  // not in another. Sender and receiver write into the same sink and so follow its layout.
  return text::RecordWriter(sink, "RtpTransceiver")
      .field("mid",
             [&](TextSink& s) {
               const std::optional<std::string> m = mid();
               if (!m) return text::write(s, "None");
               return text::write_kind(s, "Some", [&](TextSink& v) { return text::write_quoted(v, *m); });
             })
      .field("direction", [&](TextSink& s) { return text::write(s, debug_name(direction())); })
      .field("sender", [&](TextSink& s) { return sender().fmt_debug(s); })
      .field("receiver", [&](TextSink& s) { return receiver().fmt_debug(s); })
      .finish();
}

std::string RtpTransceiver::debug_string() const { return debug_text::compact(*this); }

}  // namespace velmora::webrtc
