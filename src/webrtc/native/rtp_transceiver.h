// Transceivers, senders and receivers of a peer connection: shared handles over the glue objects.
// Every operation is one synchronous call on the native object (lumeric runs it on its signalling
// thread while the caller waits).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/outcome.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/rtc_error.h"
#include "webrtc/native/rtp_parameters.h"
#include "webrtc/native/video_encoder_backend.h"

namespace velmora_ffi {
class RtpTransceiver;
class RtpSender;
class RtpReceiver;
}  // namespace velmora_ffi

namespace velmora::webrtc {

class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<velmora_ffi::RtpSender> sender) : sender_(std::move(sender)) {}
  std::optional<MediaStreamTrack> track() const;
  RtpParameters parameters() const;
  // lumeric checks the record against this sender's last `parameters` (transaction id, encodings...).
  runtime::Outcome<void, RtcError> set_parameters(RtpParameters parameters) const;
  // The encoder this video sender asks the encoder factory for; `Auto` removes an earlier preference.
  // A non-video sender ignores it with a warning in the native log.
  void set_video_encoder_backend(VideoEncoderBackend backend) const;
  // RtpSender { cname: "..." }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;
  const std::shared_ptr<velmora_ffi::RtpSender>& glue() const;

 private:
  std::shared_ptr<velmora_ffi::RtpSender> sender_;
};

class RtpReceiver {
 public:
  explicit RtpReceiver(std::shared_ptr<velmora_ffi::RtpReceiver> receiver) : receiver_(std::move(receiver)) {}
  std::optional<MediaStreamTrack> track() const;
  std::vector<MediaStream> streams() const;
  RtpParameters parameters() const;
  // RtpReceiver { track: Some(Video(...)), cname: "..." }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;
  const std::shared_ptr<velmora_ffi::RtpReceiver>& glue() const;

 private:
  std::shared_ptr<velmora_ffi::RtpReceiver> receiver_;
};

class RtpTransceiver {
 public:
  explicit RtpTransceiver(std::shared_ptr<velmora_ffi::RtpTransceiver> transceiver)
      : transceiver_(std::move(transceiver)) {}
  // None before negotiation (and for an empty media id).
  std::optional<std::string> mid() const;
  RtpTransceiverDirection direction() const;
  // A new handle each call, over the same native sender (receiver).
  RtpSender sender() const;
  RtpReceiver receiver() const;
  // In order of preference.
  runtime::Outcome<void, RtcError> set_codec_preferences(std::vector<RtpCodecCapability> codecs) const;
  // RtpTransceiver { mid: Some("0"), direction: SendOnly, sender: ..., receiver: ... }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;

 private:
  const velmora_ffi::RtpTransceiver& glue() const;
  std::shared_ptr<velmora_ffi::RtpTransceiver> transceiver_;
};

}  // namespace velmora::webrtc
