// One remote video stream (an SSRC, with its retransmission SSRC): RTP packets in, decoded frames out
// to the renderer (the remote track). Packets are depacketized into the packet buffer; whole frames pass
// the frame transformer, when one is installed, then wait in the jitter buffer until they can be
// decoded and are due; the decoder comes from the factory for the frame's payload type. The
// dependency descriptor, when negotiated, tells where frames start and what each depends on. Missing packets
// are asked for with NACK; a missing key frame or a failed decoding asks for one with PLI (or FIR when
// only that is negotiated); a receiver report leaves every second.
//
// The stream decodes only while something consumes its frames (SetDecoding). Otherwise it still
// receives, acknowledges, asks for what is missing, reports and assembles, and the jitter buffer hands
// out its frames as ever, but they are let go undecoded. Decoding that starts (again) starts at the
// next key frame, asked for at once.
//
// The stream works on a thread of its own; OnRtpPacket and the other calls may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "lumeric/api/video/video_decoder_factory.h"
#include "lumeric/base/environment.h"
#include "lumeric/base/thread.h"
#include "lumeric/media/frame_transformer.h"
#include "lumeric/media/jitter_buffer.h"
#include "lumeric/api/video/video_source.h"
#include "lumeric/rtp/dependency_descriptor.h"
#include "lumeric/rtp/frame_reference_finder.h"
#include "lumeric/rtp/nack_tracker.h"
#include "lumeric/rtp/packet_buffer.h"
#include "lumeric/rtp/receive_statistics.h"
#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {

struct VideoReceiveStreamConfig {
  uint32_t remote_ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;
  uint32_t local_ssrc = 1;  // the sender SSRC of our RTCP
  struct Decoder {
    int payload_type = 0;
    SdpVideoFormat format;
  };
  std::vector<Decoder> decoders;
  std::map<int, int> rtx_payload_types;  // retransmission payload type -> the one it repairs
  bool nack = true;
  bool pli = true;
  bool fir = true;
  int playout_delay_extension_id = 0;
  int dependency_descriptor_extension_id = 0;
  std::shared_ptr<VideoDecoderFactory> decoder_factory;
  std::optional<Environment> env;
  std::function<void(std::vector<uint8_t>)> send_rtcp;
  VideoSinkInterface<VideoFrame>* renderer = nullptr;  // must outlive the stream
  bool decode = true;  // from the start; SetDecoding changes it
};

class VideoReceiveStream : public std::enable_shared_from_this<VideoReceiveStream> {
 public:
  struct Stats {
    uint64_t packets_received = 0;
    uint64_t packets_retransmitted = 0;  // received on the retransmission SSRC
    // Every whole frame out of the packets, decoded or not.
    uint64_t frames_assembled = 0;
    // Frames let go undecoded: while nothing consumes them, and those before the key frame that
    // decoding (re)starts with.
    uint64_t frames_dropped = 0;
    uint64_t frames_decoded = 0;  // handed to the renderer
    uint64_t key_frames_decoded = 0;
    uint64_t decode_failures = 0;
    uint64_t nack_requests = 0;  // sequence numbers asked for
    uint64_t plis_sent = 0;
    uint64_t firs_sent = 0;
    int width = 0;
    int height = 0;
    int64_t rtt_ms = 0;
    int64_t target_delay_ms = 0;
    int64_t decode_time_ms_total = 0;
  };

  static std::shared_ptr<VideoReceiveStream> Create(VideoReceiveStreamConfig config);
  ~VideoReceiveStream();
  const VideoReceiveStreamConfig& config() const { return config_; }

  // A packet of the stream's media or retransmission SSRC, with its arrival (µs, monotonic).
  void OnRtpPacket(ParsedRtpPacket packet, int64_t arrival_us);
  // The retransmission SSRC, once learned from a packet (unsignalled streams).
  void SetRtxSsrc(uint32_t ssrc);
  // A sender report of the remote media SSRC: its time goes into our reports' last-SR field.
  void OnSenderReport(uint32_t ntp_middle, int64_t arrival_us);
  void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer);
  void RequestKeyFrame();
  // Whether frames are decoded (something consumes them). Turned on, decoding starts at the next key
  // frame, which is asked for at once when frames came before.
  void SetDecoding(bool decode);
  Stats GetStats() const;
  // Ends the work; nothing reaches the renderer afterwards.
  void Stop();

 private:
  class TransformerCallback;
  explicit VideoReceiveStream(VideoReceiveStreamConfig config);
  void Start();
  // On the stream's thread.
  void HandlePacket(ParsedRtpPacket& packet, int64_t arrival_us);
  void ReadDescriptor(const std::vector<uint8_t>& bytes, DepacketizedPayload& payload);
  void OnAssembledFrame(AssembledFrame frame);
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame);
  void DecodeReady();
  void Decode(AssembledFrame& frame, int64_t render_time_ms);
  void SendKeyFrameRequest(bool force);
  void SendNacks(const std::vector<int64_t>& seqs);
  void SendReport();
  void Send(std::vector<uint8_t> packet);
  VideoDecoder* DecoderFor(int payload_type);
  int64_t NowMs() const;

  const VideoReceiveStreamConfig config_;
  const Environment env_;
  std::unique_ptr<Thread> thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint32_t> rtx_ssrc_{0};

  // The stream's thread only.
  SequenceUnwrapper seq_unwrapper_;
  std::unique_ptr<PacketBuffer> buffer_;  // for the codec of the packets arriving
  VideoCodecType buffer_codec_ = VideoCodecType::kGeneric;
  NackTracker nack_;
  FrameReferenceFinder references_;
  std::optional<FrameDependencyStructure> dependency_structure_;  // the last one a key frame carried
  SequenceUnwrapper frame_numbers_;
  std::unique_ptr<JitterBuffer> jitter_;
  std::map<int, std::unique_ptr<VideoDecoder>> decoders_;  // by payload type
  std::unique_ptr<DecodedImageCallback> decoded_callback_;
  bool decoding_;
  bool awaiting_key_ = false;  // decoding restarted: frames before the next key frame are let go
  int64_t last_key_request_ms_ = -1'000'000;
  std::optional<int64_t> wake_at_ms_;
  RepeatingTaskHandle timer_;
  int64_t last_report_ms_ = 0;
  uint8_t fir_sequence_ = 0;
  std::set<int64_t> padding_;
  ReceiveStatistics statistics_{90000};  // for the receiver report

  scoped_refptr<FrameTransformerInterface> transformer_;
  scoped_refptr<TransformerCallback> transformer_callback_;

  mutable std::mutex stats_mutex_;
  Stats stats_;
};

}  // namespace lumeric
