// The send path of one video sender: frames from the track's source (which it tells its wants: the
// encodings' frame rate) go to the encoder on the stream's own encoding thread (the simulcast adapter
// when there are several encodings), at the rate the congestion controller allows, capped by the
// encodings' max_bitrate; encoded frames pass the frame transformer when one is set and become RTP
// packets of each encoding's SSRC, which leave through the packet function.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/media_stream.h"
#include "lumeric/api/rtp_parameters.h"
#include "lumeric/base/thread.h"
#include "lumeric/media/frame_transformer.h"
#include "lumeric/api/video/video_encoder.h"
#include "lumeric/api/video/video_encoder_selector.h"
#include "lumeric/api/video/video_source.h"
#include "lumeric/rtp/rtp_video_sender.h"

namespace lumeric {

struct VideoSendStreamConfig {
  SdpVideoFormat format;  // the negotiated codec
  int payload_type = 0;
  int rtx_payload_type = 0;
  std::string mid;
  std::string cname;
  RtpExtensionIds extensions;
  struct Layer {
    uint32_t ssrc = 0;
    uint32_t rtx_ssrc = 0;
    std::string rid;  // sent only when there are several encodings
  };
  std::vector<Layer> layers;  // one per encoding, in the encodings' order
  size_t max_packet_size = 1200;
  bool screencast = false;
};

class VideoSendStream final : public VideoSinkInterface<VideoFrame>, private EncodedImageCallback {
 public:
  // Called on the encoding thread with the packets of one frame (or of one frame's layer).
  using PacketSink = std::function<void(std::vector<PacketToSend>)>;

  VideoSendStream(const Environment& env, VideoEncoderFactory* factory, VideoSendStreamConfig config,
                  PacketSink packets);
  ~VideoSendStream() override;

  const VideoSendStreamConfig& config() const { return config_; }

  // The source frames come from (none: nothing is sent). The stream registers itself as a sink.
  // While the track is disabled, black frames of the same size are sent in place of its frames.
  void SetSource(scoped_refptr<VideoTrackSourceInterface> source,
                 scoped_refptr<MediaStreamTrackInterface> track = nullptr);
  // While off (the transport cannot carry media yet), frames are dropped; turning on asks for a key
  // frame on every encoding.
  void SetSending(bool sending);
  // The run-time parameters: one entry per layer; the degradation preference (none: balanced).
  void SetParameters(const std::vector<RtpEncodingParameters>& encodings,
                     std::optional<DegradationPreference> degradation);
  // What the congestion controller allows this stream, in bit/s.
  void SetTargetBitrate(int64_t bps);
  // The loss (0..1) and round-trip time the controller last learnt, for the encoder.
  void SetNetworkConditions(double fraction_lost, int64_t rtt_ms);
  void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer);
  void SetEncoderSelector(std::shared_ptr<VideoEncoderSelectorInterface> selector);

  // RTCP answers. A key-frame request for one SSRC (PLI or FIR) makes that encoding's next frame a key
  // frame; when the source is quiet the last frame is encoded again, so the key frame still leaves soon.
  // One that comes while that encoding's last key frame is on its way, or within 300 ms (the
  // environment's clock) of its last packet leaving, is counted and answered by that key frame.
  void OnKeyFrameRequest(uint32_t ssrc);
  std::vector<PacketToSend> OnNack(uint32_t ssrc, const std::vector<uint16_t>& sequence_numbers, int64_t now_ms,
                                   int64_t rtt_ms);
  void OnPacketSent(const SentPacketInfo& info);
  std::vector<std::vector<uint8_t>> BuildSenderReports(int64_t wall_time_us, int64_t now_us);
  bool HasSsrc(uint32_t ssrc) const;
  // The sum of the active encodings' max_bitrate; 0 when one of them has none.
  int64_t MaxBitrateBps() const;
  double BitratePriority() const;
  // The highest network priority of the active encodings (kLow when none is active).
  Priority NetworkPriority() const;

  struct Stats {
    uint32_t frames_encoded = 0;
    uint32_t key_frames_encoded = 0;
    uint32_t frames_dropped = 0;  // by the frame dropper, to keep to the rate
    uint32_t key_frame_requests = 0;  // PLI and FIR
    uint32_t nacked_sequence_numbers = 0;
    uint32_t retransmitted_packets = 0;
    // From a key-frame request's arrival to its key frame's first packet leaving, and to its last.
    std::vector<int64_t> key_frame_response_us;
    std::vector<int64_t> key_frame_complete_us;
    // For each answered request: the delta frames encoded after its arrival before its key frame.
    std::vector<uint32_t> key_frame_response_frames;
    int64_t target_bps = 0;
    uint32_t encoder_bitrate_bps = 0;
    double encoder_framerate = 0;
    int encoded_width = 0;
    int encoded_height = 0;
    std::string implementation_name;
    std::string scalability_mode;  // the encoder's, empty when none was asked for
  };
  Stats stats() const;

  void OnFrame(const VideoFrame& frame) override;

 private:
  struct Layer;
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override;
  // On the encoding thread.
  void EncodePending();
  void Encode(const VideoFrame& frame, bool repeat);
  bool EnsureEncoder(int width, int height);
  void ReleaseEncoder();
  bool CreateEncoder(const SdpVideoFormat& format);
  void ApplyRates();
  void MaybeSwitch(std::optional<SdpVideoFormat> format);
  void UpdateSinkWants();
  VideoSinkWants Wants() const;
  void RepeatForKeyFrame(uint64_t generation);
  // `from_peer`: a PLI or FIR, counted and timed.
  void RequestKeyFrame(uint32_t ssrc, bool from_peer);
  void Packetize(size_t layer, std::unique_ptr<TransformableFrameInterface> frame);
  bool OverBudget(int64_t now_us);

  const Environment env_;
  VideoEncoderFactory* const factory_;
  const VideoSendStreamConfig config_;
  const PacketSink packets_;
  const VideoCodecType codec_type_;
  const uint32_t rtp_timestamp_offset_;
  std::vector<std::unique_ptr<Layer>> layers_;

  // Held while the stream registers with a source, so that no registration outlives SetSource(nullptr).
  std::mutex source_mutex_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  scoped_refptr<VideoTrackSourceInterface> source_;
  scoped_refptr<MediaStreamTrackInterface> track_;
  scoped_refptr<I420Buffer> black_;
  std::optional<VideoFrame> pending_frame_;
  bool encode_posted_ = false;
  std::vector<RtpEncodingParameters> encodings_;
  DegradationPreference degradation_ = DegradationPreference::BALANCED;
  int64_t target_bps_ = 0;
  Stats stats_;
  int wanted_fps_ = 0;

  std::atomic<bool> sending_{false};
  // Retransmissions count against the same second; the network thread adds, the encoder takes.
  std::atomic<int64_t> retransmitted_bits_{0};

  // Encoding thread only.
  std::unique_ptr<VideoEncoder> encoder_;
  std::optional<SdpVideoFormat> encoder_format_;
  std::shared_ptr<VideoEncoderSelectorInterface> selector_;
  VideoCodec codec_settings_;
  bool encoder_broken_ = false;
  int input_width_ = 0;
  int input_height_ = 0;
  std::optional<VideoFrame> last_frame_;
  uint64_t frame_generation_ = 0;
  int64_t last_timestamp_us_ = 0;
  // The frame dropper: what was encoded in the last second, with headers; a delta frame that would take
  // the window past the rate is not encoded.
  std::deque<std::pair<int64_t, int64_t>> window_;  // (monotonic µs, bits)
  int64_t window_bits_ = 0;
  int64_t last_delta_bits_ = 0;
  int64_t budget_bps_ = 0;
  int64_t key_excess_bits_ = 0;
  int64_t key_spread_until_us_ = 0;
  bool reconfigure_ = true;

  // Last, so that it stops (and its tasks end) before the members above go.
  std::unique_ptr<Thread> thread_;
};

}  // namespace lumeric
