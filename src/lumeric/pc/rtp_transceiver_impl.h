// Senders, receivers and transceivers. Their state is changed by the peer connection on its
// signalling thread and read from any thread, so each keeps it under its own lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/rtp_transceiver.h"
#include "lumeric/pc/codecs.h"
#include "lumeric/pc/media_send_controller.h"

namespace lumeric {

// What a video sender needs to send once negotiation has settled its codec.
struct VideoSendSetup {
  std::shared_ptr<MediaSendController> controller;
  VideoEncoderFactory* encoder_factory = nullptr;
  std::optional<Environment> env;
  MediaFormat format;  // the negotiated codec (the answer's first), with its RTX payload type
  RtpExtensionIds extensions;
  std::string mid;
  int64_t start_bitrate_bps = 0;  // from x-google-start-bitrate; 0: the default
};

class RtpSenderImpl : public RtpSenderInterface {
 public:
  RtpSenderImpl(MediaType kind, std::string id, std::vector<std::string> stream_ids,
                std::vector<RtpEncodingParameters> encodings);

  scoped_refptr<MediaStreamTrackInterface> track() const override;
  bool SetTrack(MediaStreamTrackInterface* track) override;
  MediaType media_type() const override { return kind_; }
  std::string id() const override { return id_; }
  std::vector<std::string> stream_ids() const override;
  RtpParameters GetParameters() const override;
  RTCError SetParameters(const RtpParameters& parameters) override;
  void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) override;
  void SetEncoderSelector(std::unique_ptr<VideoEncoderSelectorInterface> selector) override;

  // Starts sending video, or goes on with the same stream when nothing it was made with changed.
  void StartVideoSend(const VideoSendSetup& setup);
  // Ends sending (the direction no longer sends, or the transceiver stopped).
  void StopSend();
  // Empty while not sending.
  std::optional<VideoSendStream::Stats> video_send_stats() const;

  // Set by negotiation.
  void SetNegotiated(std::string mid, std::vector<RtpCodecParameters> codecs,
                     std::vector<RtpExtension> extensions);
  // SSRCs of the encodings, made once: a media and a retransmission SSRC per encoding.
  const std::vector<std::pair<uint32_t, uint32_t>>& ssrcs() const { return ssrcs_; }
  const std::string& cname() const { return cname_; }
  void SetStopped();

 private:
  // Under mutex_: validates against the last GetParameters and keeps the parameters.
  RTCError CheckAndKeep(const RtpParameters& parameters);
  bool ScalabilityModeSupported(const std::string& mode) const;

  const MediaType kind_;
  const std::string id_;
  const std::string cname_;
  std::vector<std::pair<uint32_t, uint32_t>> ssrcs_;
  mutable std::mutex mutex_;
  scoped_refptr<MediaStreamTrackInterface> track_;
  std::vector<std::string> stream_ids_;
  RtpParameters parameters_;
  mutable std::string last_transaction_id_;
  bool stopped_ = false;
  scoped_refptr<FrameTransformerInterface> transformer_;
  std::shared_ptr<VideoEncoderSelectorInterface> selector_;
  VideoEncoderFactory* encoder_factory_ = nullptr;
  std::optional<VideoSendSetup> setup_;
  std::shared_ptr<VideoSendStream> stream_;
};

class RtpReceiverImpl : public RtpReceiverInterface {
 public:
  RtpReceiverImpl(MediaType kind, std::string id);
  scoped_refptr<MediaStreamTrackInterface> track() const override { return track_; }
  std::vector<scoped_refptr<MediaStreamInterface>> streams() const override;
  std::vector<std::string> stream_ids() const override;
  MediaType media_type() const override { return kind_; }
  std::string id() const override { return id_; }
  RtpParameters GetParameters() const override;

  // The remote streams named by "a=msid"; an empty list when the remote side does not send.
  void SetStreams(const std::vector<std::string>& stream_ids);
  void SetNegotiated(std::string mid, std::vector<RtpCodecParameters> codecs,
                     std::vector<RtpExtension> extensions);
  void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) override;
  scoped_refptr<FrameTransformerInterface> frame_transformer() const;
  // Where an installed transformer goes (the receive streams of the negotiated mid).
  void set_on_transformer(std::function<void(scoped_refptr<FrameTransformerInterface>)> fn);

 private:
  const MediaType kind_;
  const std::string id_;
  const scoped_refptr<MediaStreamTrackInterface> track_;
  scoped_refptr<FrameTransformerInterface> transformer_;
  std::function<void(scoped_refptr<FrameTransformerInterface>)> on_transformer_;
  mutable std::mutex mutex_;
  std::vector<scoped_refptr<MediaStreamInterface>> streams_;
  RtpParameters parameters_;
};

class RtpTransceiverImpl : public RtpTransceiverInterface {
 public:
  RtpTransceiverImpl(MediaType kind, scoped_refptr<RtpSenderImpl> sender,
                     scoped_refptr<RtpReceiverImpl> receiver, RtpTransceiverDirection direction);

  MediaType media_type() const override { return kind_; }
  std::optional<std::string> mid() const override;
  scoped_refptr<RtpSenderInterface> sender() const override { return sender_; }
  scoped_refptr<RtpReceiverInterface> receiver() const override { return receiver_; }
  bool stopped() const override;
  bool stopping() const override;
  RtpTransceiverDirection direction() const override;
  RTCError SetDirectionWithError(RtpTransceiverDirection direction) override;
  std::optional<RtpTransceiverDirection> current_direction() const override;
  RTCError StopStandard() override;
  RTCError SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) override;
  std::vector<RtpCodecCapability> codec_preferences() const override;

  // What the peer connection works with.
  RtpSenderImpl* sender_impl() const { return sender_.get(); }
  RtpReceiverImpl* receiver_impl() const { return receiver_.get(); }
  // The formats this transceiver offers, in preference order.
  std::vector<MediaFormat> OfferedFormats() const;
  void SetMid(std::optional<std::string> mid);
  // The mid this transceiver takes in the next offer, before any description holds it.
  std::optional<std::string> pending_mid() const;
  void SetPendingMid(std::string mid);
  void SetCurrentDirection(std::optional<RtpTransceiverDirection> direction);
  // Stopping completes with the next negotiation: the transceiver is then stopped for good.
  void MarkStopped();
  // Whether the remote side was sending to us after the last remote description (for OnTrack).
  bool remote_sending() const;
  void set_remote_sending(bool sending);
  // Set when the peer connection fires negotiation-needed on direction changes.
  void set_on_change(std::function<void()> on_change);

 private:
  const MediaType kind_;
  const scoped_refptr<RtpSenderImpl> sender_;
  const scoped_refptr<RtpReceiverImpl> receiver_;
  mutable std::mutex mutex_;
  RtpTransceiverDirection direction_;
  std::optional<RtpTransceiverDirection> current_direction_;
  std::optional<std::string> mid_;
  std::optional<std::string> pending_mid_;
  std::vector<RtpCodecCapability> preferences_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool remote_sending_ = false;
  std::function<void()> on_change_;
};

sdp::Direction ToSdp(RtpTransceiverDirection d);
RtpTransceiverDirection FromSdp(sdp::Direction d);

}  // namespace lumeric
