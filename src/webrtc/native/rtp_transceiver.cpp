#include "webrtc/native/rtp_transceiver.h"

#include <exception>

#include "lumeric/base/fatal.h"
#include "webrtc/glue/bridge.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/native/debug_text.h"
#include "webrtc/native/utf8.h"

namespace velmora {

const std::shared_ptr<velmora_ffi::RtpSender>& RtpSender::glue() const {
  if (!sender_) lumeric::Fatal("empty RtpSender handle");
  return sender_;
}

std::optional<MediaStreamTrack> RtpSender::track() const { return MediaStreamTrack::from_native(glue()->track()); }

RtpParameters RtpSender::parameters() const { return from_bridge(glue()->get_parameters()); }

runtime::Outcome<void, RtcError> RtpSender::set_parameters(RtpParameters parameters) const {
  using R = runtime::Outcome<void, RtcError>;
  try {
    glue()->set_parameters(to_bridge(std::move(parameters)));
    return R::success();
  } catch (const velmora_ffi::BridgeError& e) {
    return R::failure(RtcError::from_text(e.what()));
  }
}

void RtpSender::set_video_encoder_backend(VideoEncoderBackend backend) const {
  glue()->set_video_encoder_backend(static_cast<uint32_t>(backend));
}

std::string RtpSender::debug_string() const {
  return debug_text::Struct("RtpSender").field("cname", debug_text::quoted(parameters().rtcp.cname)).finish();
}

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

std::string RtpReceiver::debug_string() const {
  return debug_text::Struct("RtpReceiver")
      .field("track", debug_text::optional(track(), [](const MediaStreamTrack& t) { return t.debug_string(); }))
      .field("cname", debug_text::quoted(parameters().rtcp.cname))
      .finish();
}

const velmora_ffi::RtpTransceiver& RtpTransceiver::glue() const {
  if (!transceiver_) lumeric::Fatal("empty RtpTransceiver handle");
  return *transceiver_;
}

std::optional<std::string> RtpTransceiver::mid() const {
  std::string mid;
  try {
    mid = glue().mid();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (mid.empty()) return std::nullopt;
  return lossy_utf8(mid);
}

RtpTransceiverDirection RtpTransceiver::direction() const { return to_direction(glue().direction()); }

RtpSender RtpTransceiver::sender() const { return RtpSender(glue().sender()); }

RtpReceiver RtpTransceiver::receiver() const { return RtpReceiver(glue().receiver()); }

runtime::Outcome<void, RtcError> RtpTransceiver::set_codec_preferences(std::vector<RtpCodecCapability> codecs) const {
  using R = runtime::Outcome<void, RtcError>;
  std::vector<velmora_ffi::RtpCodecCapability> bridge;
  for (auto& c : codecs) bridge.push_back(to_bridge(std::move(c)));
  try {
    glue().set_codec_preferences(bridge);
    return R::success();
  } catch (const velmora_ffi::BridgeError& e) {
    return R::failure(RtcError::from_text(e.what()));
  }
}

std::string RtpTransceiver::debug_string() const {
  return debug_text::Struct("RtpTransceiver")
      .field("mid", debug_text::optional(mid(), [](const std::string& m) { return debug_text::quoted(m); }))
      .field("direction", std::string(debug_name(direction())))
      .field("sender", sender().debug_string())
      .field("receiver", receiver().debug_string())
      .finish();
}

}  // namespace velmora
