// Senders, receivers and transceivers of a peer connection. Every method may be called from any
// thread; the peer connection runs it on its signalling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/media_stream.h"
#include "lumeric/api/media_types.h"
#include "lumeric/api/rtc_error.h"
#include "lumeric/api/rtp_parameters.h"
#include "lumeric/base/ref_count.h"
#include "lumeric/api/video/frame_transformer_interface.h"
#include "lumeric/api/video/video_encoder_selector.h"

namespace lumeric {

class RtpSenderInterface : public RefCountInterface {
 public:
  virtual scoped_refptr<MediaStreamTrackInterface> track() const = 0;
  virtual bool SetTrack(MediaStreamTrackInterface* track) = 0;
  virtual MediaType media_type() const = 0;
  virtual std::string id() const = 0;
  virtual std::vector<std::string> stream_ids() const = 0;
  // Each call gives a fresh transaction id; SetParameters accepts only the parameters of the last
  // call, with the same number of encodings, SSRCs, header extensions and RTCP values.
  virtual RtpParameters GetParameters() const = 0;
  virtual RTCError SetParameters(const RtpParameters& parameters) = 0;
  // Between the encoder and the packetizer; replaceable at any time, none removes it.
  virtual void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) { (void)transformer; }
  // Replaces any earlier selector; the sender owns it.
  virtual void SetEncoderSelector(std::unique_ptr<VideoEncoderSelectorInterface> selector) { (void)selector; }
};

class RtpReceiverInterface : public RefCountInterface {
 public:
  virtual scoped_refptr<MediaStreamTrackInterface> track() const = 0;
  // The remote streams from the remote description's "a=msid" lines, in order.
  virtual std::vector<scoped_refptr<MediaStreamInterface>> streams() const = 0;
  virtual std::vector<std::string> stream_ids() const = 0;
  virtual MediaType media_type() const = 0;
  virtual std::string id() const = 0;
  virtual RtpParameters GetParameters() const = 0;
};

class RtpTransceiverInterface : public RefCountInterface {
 public:
  virtual MediaType media_type() const = 0;
  // Absent until a description that holds this transceiver's m-section is applied.
  virtual std::optional<std::string> mid() const = 0;
  virtual scoped_refptr<RtpSenderInterface> sender() const = 0;
  virtual scoped_refptr<RtpReceiverInterface> receiver() const = 0;
  virtual bool stopped() const = 0;
  virtual bool stopping() const = 0;
  virtual RtpTransceiverDirection direction() const = 0;
  virtual RTCError SetDirectionWithError(RtpTransceiverDirection direction) = 0;
  // The direction negotiated by the last completed offer/answer, if any.
  virtual std::optional<RtpTransceiverDirection> current_direction() const = 0;
  virtual RTCError StopStandard() = 0;
  // Orders and filters the payload types of this transceiver's m-line; an empty list resets.
  virtual RTCError SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) = 0;
  virtual std::vector<RtpCodecCapability> codec_preferences() const = 0;
};

}  // namespace lumeric
