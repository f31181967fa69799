/*
 * Forwards calls on the glue handles to the native sender, receiver and transceiver, converting
 * parameters on the way in and out. Tracks go through the runtime's registry, so repeated calls
 * share one wrapper while it lives, whereas streams, senders and receivers are wrapped anew on
 * each call. Native refusals arrive as an RTCError and leave as an exception.
 */
#include "webrtc/glue/rtp_transceiver.h"

#include "webrtc/glue/error_text.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/rtp_convert.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/glue/video_encoder_backend.h"

namespace velmora_ffi {

// A sender without a track gives null, which the registry passes through.
std::shared_ptr<MediaStreamTrack> RtpSender::track() const { return refs_.runtime->get_or_create_track(sender_->track()); }

RtpParameters RtpSender::get_parameters() const { return rtp_parameters_from_native(sender_->GetParameters()); }

void RtpSender::set_parameters(const RtpParameters& parameters) const {
  lumeric::RTCError error = sender_->SetParameters(rtp_parameters_to_native(parameters));
  if (!error.ok()) throw_native_error(error);
}

void RtpSender::set_video_encoder_backend(uint32_t backend) const { SetVideoEncoderBackend(*sender_, backend); }

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const {
  return refs_.runtime->get_or_create_track(receiver_->track());
}

std::vector<std::shared_ptr<MediaStream>> RtpReceiver::streams() const {
  std::vector<std::shared_ptr<MediaStream>> out;
  for (auto& s : receiver_->streams()) out.push_back(std::make_shared<MediaStream>(refs_.runtime, s));
  return out;
}

RtpParameters RtpReceiver::get_parameters() const { return rtp_parameters_from_native(receiver_->GetParameters()); }

std::string RtpTransceiver::mid() const { return transceiver_->mid().value_or(""); }

std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  // Copies refs_, so the new handle keeps the connection and runtime alive even after this
  // transceiver handle is gone.
  return std::make_shared<RtpSender>(refs_, transceiver_->sender());
}

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const {
  return std::make_shared<RtpReceiver>(refs_, transceiver_->receiver());
}

void RtpTransceiver::set_codec_preferences(const std::vector<RtpCodecCapability>& codecs) const {
  lumeric::RTCError error = transceiver_->SetCodecPreferences(codec_capabilities_to_native(codecs));
  if (!error.ok()) throw_native_error(error);
}

}  // namespace velmora_ffi
