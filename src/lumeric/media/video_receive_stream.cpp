/*
 * Turns the RTP packets of one video stream into decoded frames and sends RTCP feedback to its
 * sender. Packets are posted to the stream's own thread, where HandlePacket undoes retransmission,
 * depacketizes and assembles frames. These pass through the transformer, if one is set, into the
 * jitter buffer, from which DecodeReady takes and decodes them for the renderer. A timer on the
 * same thread repeats NACKs and key frame requests and sends reports. Most state belongs to that
 * thread; stats_ is shared under a mutex, and stopped_ is checked on both sides.
 */
#include "lumeric/media/video_receive_stream.h"

#include <algorithm>
#include <cmath>

#include "lumeric/base/logging.h"
#include "lumeric/rtp/rtcp_feedback.h"

namespace lumeric {

namespace {
// Also the limit under which DecodeReady posts its own task instead of waiting for the timer.
constexpr int64_t kProcessIntervalMs = 10;
constexpr int64_t kReportIntervalMs = 1000;
}  // namespace

// Receives frames from the transformer, on whatever thread it calls from, and moves them to the
// stream's thread. The weak pointer lets the transformer keep this object after the stream is
// gone.
class VideoReceiveStream::TransformerCallback : public TransformedFrameCallback {
 public:
  explicit TransformerCallback(std::weak_ptr<VideoReceiveStream> stream) : stream_(std::move(stream)) {}
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    auto stream = stream_.lock();
    if (!stream || stream->stopped_) return;
    std::shared_ptr<TransformableFrameInterface> shared(std::move(frame));
    VideoReceiveStream* s = stream.get();
    s->thread_->PostTask([s, shared]() mutable {
      if (s->stopped_) return;
      s->OnTransformedFrame(std::unique_ptr<TransformableFrameInterface>(new ForwardingFrame(std::move(shared))));
    });
  }

 private:
  // The frame handed back, kept shared while it crosses threads.
  class ForwardingFrame : public TransformableFrameInterface {
   public:
    explicit ForwardingFrame(std::shared_ptr<TransformableFrameInterface> f) : f_(std::move(f)) {}
    std::span<const uint8_t> GetData() const override { return f_->GetData(); }
    void SetData(std::span<const uint8_t> data) override { f_->SetData(data); }
    uint32_t GetSsrc() const override { return f_->GetSsrc(); }
    uint32_t GetTimestamp() const override { return f_->GetTimestamp(); }
    std::string GetMimeType() const override { return f_->GetMimeType(); }
    std::optional<int64_t> CaptureTime() const override { return f_->CaptureTime(); }
    TransformableFrameInterface* inner() const { return f_.get(); }

   private:
    std::shared_ptr<TransformableFrameInterface> f_;
  };
  // The stream's OnTransformedFrame casts to the private ForwardingFrame.
  friend class VideoReceiveStream;
  std::weak_ptr<VideoReceiveStream> stream_;
};

namespace {

// A received frame on its way through the transformer: the assembled frame rides along.
class TransformableReceivedFrame : public TransformableFrameInterface {
 public:
  TransformableReceivedFrame(AssembledFrame frame, uint32_t ssrc, std::string mime)
      : frame_(std::move(frame)), ssrc_(ssrc), mime_(std::move(mime)) {}
  // The span points into frame_.data, so SetData makes it stale.
  std::span<const uint8_t> GetData() const override { return frame_.data; }
  void SetData(std::span<const uint8_t> data) override { frame_.data.assign(data.begin(), data.end()); }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return frame_.rtp_timestamp; }
  std::string GetMimeType() const override { return mime_; }
  std::optional<int64_t> CaptureTime() const override { return std::nullopt; }
  AssembledFrame& frame() { return frame_; }

 private:
  AssembledFrame frame_;
  uint32_t ssrc_;
  std::string mime_;
};

// Sends both forms of the callback to one function; the short form has no decode time to give.
class DecodedForwarder : public DecodedImageCallback {
 public:
  explicit DecodedForwarder(std::function<void(VideoFrame&, std::optional<int32_t>)> fn) : fn_(std::move(fn)) {}
  int32_t Decoded(VideoFrame& frame) override {
    fn_(frame, std::nullopt);
    return 0;
  }
  void Decoded(VideoFrame& frame, std::optional<int32_t> ms, std::optional<uint8_t>) override { fn_(frame, ms); }

 private:
  std::function<void(VideoFrame&, std::optional<int32_t>)> fn_;
};

}  // namespace

std::shared_ptr<VideoReceiveStream> VideoReceiveStream::Create(VideoReceiveStreamConfig config) {
  std::shared_ptr<VideoReceiveStream> stream(new VideoReceiveStream(std::move(config)));
  // Started only when the object is complete, since its tasks use the members from another thread.
  stream->Start();
  return stream;
}

VideoReceiveStream::VideoReceiveStream(VideoReceiveStreamConfig config)
    : config_(std::move(config)),
      env_(config_.env ? *config_.env : CreateEnvironment()),
      thread_(Thread::Create()),
      decoding_(config_.decode) {
  if (config_.rtx_ssrc) rtx_ssrc_ = *config_.rtx_ssrc;
  JitterBuffer::Config jc;
  const PlayoutDelay forced = ForcedPlayoutDelay(env_.field_trials());
  if (forced.valid()) jc.forced = forced;
  jitter_ = std::make_unique<JitterBuffer>(jc);
  // Tells the jitter buffer whether a gap was all padding. With 101 and 102 noted, 101 to 102 is
  // true and 101 to 103 false.
  jitter_->set_padding_between([this](int64_t from, int64_t to) {
    for (int64_t s = from; s <= to; ++s)
      if (!padding_.count(s)) return false;
    return true;
  });
}

// The callback and the timer are set up in the thread's first task, so tasks posted later find
// them in place.
void VideoReceiveStream::Start() {
  thread_->SetName("video_receive");
  thread_->Start();
  thread_->PostTask([this] {
    decoded_callback_ = std::make_unique<DecodedForwarder>([this](VideoFrame& frame, std::optional<int32_t> ms) {
      {
        std::lock_guard lock(stats_mutex_);
        ++stats_.frames_decoded;
        stats_.width = frame.width();
        stats_.height = frame.height();
        if (ms) stats_.decode_time_ms_total += *ms;
      }
      // The lock is released by now, so a renderer that calls GetStats does not deadlock.
      if (config_.renderer && !stopped_) config_.renderer->OnFrame(frame);
    });
    last_report_ms_ = NowMs();
    timer_ = RepeatingTaskHandle::Start(thread_.get(), [this] {
      if (stopped_) return std::chrono::microseconds(kProcessIntervalMs * 1000);
      const int64_t now = NowMs();
      if (config_.nack) SendNacks(nack_.Process(now));
      // Several causes can ask in one round; the interval check in SendKeyFrameRequest lets at
      // most one through.
      if (nack_.TakeKeyFrameNeeded()) SendKeyFrameRequest(false);
      // While no key frame comes, the request is repeated.
      if ((jitter_->waiting_for_key() || (decoding_ && awaiting_key_)) && stats_.frames_assembled > 0)
        SendKeyFrameRequest(false);
      // Two and a half round trips plus 50 ms, held to 150 to 600: a round trip of 20 ms gives
      // 150, 100 gives 300 and 300 gives 600.
      jitter_->set_max_wait_ms(std::clamp<int64_t>(5 * nack_.rtt_ms() / 2 + 50, 150, 600));
      if (now - last_report_ms_ >= kReportIntervalMs) {
        last_report_ms_ = now;
        SendReport();
      }
      if (wake_at_ms_ && now >= *wake_at_ms_) DecodeReady();
      return std::chrono::microseconds(kProcessIntervalMs * 1000);
    });
  });
}

// The tasks on the stream's thread hold the stream by `this`, never by a shared pointer: the last
// reference is then never dropped on that thread, and Stop drops the queued tasks and joins the thread
// before any member goes.
VideoReceiveStream::~VideoReceiveStream() { Stop(); }

void VideoReceiveStream::Stop() {
  // The first call does the work; later ones, such as the destructor's after an explicit Stop,
  // return at once.
  if (stopped_.exchange(true)) return;
  if (transformer_) transformer_->UnregisterTransformedFrameSinkCallback(config_.remote_ssrc);
  // The timer and decoders are used on the stream's thread, so they are torn down there, before it
  // is stopped. Decoders were given a raw pointer to decoded_callback_ and must go before it.
  thread_->BlockingCall([this] {
    timer_.Stop();
    decoders_.clear();
  });
  thread_->Stop();
}

int64_t VideoReceiveStream::NowMs() const { return env_.clock().TimeInMicroseconds() / 1000; }

// Only queues the packet. The arrival time travels with it, so time spent waiting in the queue
// does not enter the receive figures.
void VideoReceiveStream::OnRtpPacket(ParsedRtpPacket packet, int64_t arrival_us) {
  if (stopped_) return;
  auto shared = std::make_shared<ParsedRtpPacket>(std::move(packet));
  thread_->PostTask([this, shared, arrival_us] {
    if (!stopped_) HandlePacket(*shared, arrival_us);
  });
}

void VideoReceiveStream::SetRtxSsrc(uint32_t ssrc) { rtx_ssrc_ = ssrc; }

void VideoReceiveStream::OnSenderReport(uint32_t ntp_middle, int64_t arrival_us) {
  thread_->PostTask([this, ntp_middle, arrival_us] { statistics_.OnSenderReport(ntp_middle, arrival_us); });
}

void VideoReceiveStream::SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  std::weak_ptr<VideoReceiveStream> weak = weak_from_this();
  // Blocking makes the swap complete when this returns, and lets the lambda use the argument by
  // reference. A null transformer only unregisters the old one, after which frames go straight to
  // the jitter buffer.
  thread_->BlockingCall([&] {
    if (transformer_) transformer_->UnregisterTransformedFrameSinkCallback(config_.remote_ssrc);
    transformer_ = std::move(transformer);
    if (transformer_) {
      transformer_callback_ = make_ref_counted<TransformerCallback>(weak);
      transformer_->RegisterTransformedFrameSinkCallback(transformer_callback_, config_.remote_ssrc);
    }
  });
}

void VideoReceiveStream::RequestKeyFrame() {
  thread_->PostTask([this] { SendKeyFrameRequest(true); });
}

// While decoding is off, packets are still handled and frames still popped, but DecodeReady counts
// them as dropped.
void VideoReceiveStream::SetDecoding(bool decode) {
  if (stopped_) return;
  thread_->PostTask([this, decode] {
    if (stopped_ || decoding_ == decode) return;
    decoding_ = decode;
    if (!decode) return;
    // Before any frame came the first one is a key frame anyway.
    if (stats_.frames_assembled == 0) return;
    // The decoder missed frames that later ones may refer to, so it must start again from a key
    // frame.
    awaiting_key_ = true;
    SendKeyFrameRequest(true);
  });
}

// The stream's thread changes stats_ under this lock as well, though it reads frames_assembled,
// which only it writes, without it.
VideoReceiveStream::Stats VideoReceiveStream::GetStats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

// Takes one packet from header to decoded frames: undo the retransmission wrapping, count and
// NACK, depacketize, insert, then pass on the frames that became complete. The order matters,
// because padding and packets of unknown type use sequence numbers too and must reach the NACK
// logic before they are dropped.
void VideoReceiveStream::HandlePacket(ParsedRtpPacket& packet, int64_t arrival_us) {
  const int64_t now = NowMs();
  bool retransmitted = false;
  RtpHeader header = packet.header;
  if (header.ssrc != config_.remote_ssrc) {
    // Retransmission: the original sequence number first, then the original payload.
    auto apt = config_.rtx_payload_types.find(header.payload_type);
    if (apt == config_.rtx_payload_types.end()) return;
    if (packet.payload.size() < 2) return;  // padding only
    // Big-endian: bytes 0x12 and 0x34 give 4660.
    header.sequence_number = static_cast<uint16_t>(packet.payload[0] << 8 | packet.payload[1]);
    header.payload_type = static_cast<uint8_t>(apt->second);
    packet.payload.erase(packet.payload.begin(), packet.payload.begin() + 2);
    retransmitted = true;
  }
  // Unwrapping makes the numbers keep growing where the 16-bit field wraps from 65535 to 0, so
  // they can be compared and subtracted.
  const int64_t seq = seq_unwrapper_.Unwrap(header.sequence_number);
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.packets_received;
    if (retransmitted) ++stats_.packets_retransmitted;
  }
  // Receiver report figures, from the media SSRC's packets.
  if (!retransmitted) statistics_.OnPacket(seq, header.timestamp, arrival_us);
  if (config_.nack) SendNacks(nack_.OnPacket(seq, retransmitted, now));
  if (config_.playout_delay_extension_id) {
    if (const auto* e = packet.Find(config_.playout_delay_extension_id)) {
      if (auto d = ParsePlayoutDelayExtension(e->value)) jitter_->SetPlayoutDelay(*d);
    }
  }
  if (packet.payload.empty()) {
    // The jitter buffer's gap check reads this set, which is held to 1000 numbers.
    padding_.insert(seq);
    while (padding_.size() > 1000) padding_.erase(padding_.begin());
    if (buffer_) {
      // Padding can close a gap in the packet buffer and so release frames.
      auto r = buffer_->InsertPadding(seq);
      for (auto& f : r.frames) OnAssembledFrame(std::move(f));
    }
    DecodeReady();
    return;
  }
  auto decoder = std::find_if(config_.decoders.begin(), config_.decoders.end(),
                              [&](const auto& d) { return d.payload_type == header.payload_type; });
  if (decoder == config_.decoders.end()) return;
  const VideoCodecType codec = PayloadStringToCodecType(decoder->format.name);
  std::optional<DepacketizedPayload> payload = Depacketize(codec, packet.payload);
  if (!payload) return;
  // A change of codec starts a new buffer, and unfinished frames in the old one are lost.
  if (!buffer_ || buffer_codec_ != codec) {
    buffer_ = std::make_unique<PacketBuffer>(codec);
    buffer_codec_ = codec;
  }
  if (config_.dependency_descriptor_extension_id) {
    if (const auto* e = packet.Find(config_.dependency_descriptor_extension_id)) ReadDescriptor(e->value, *payload);
  }
  PacketBuffer::Packet p;
  p.seq = seq;
  p.timestamp = header.timestamp;
  p.marker = header.marker;
  p.payload_type = header.payload_type;
  p.arrival_us = arrival_us;
  p.retransmitted = retransmitted;
  p.payload = std::move(*payload);
  PacketBuffer::Result r = buffer_->Insert(std::move(p));
  if (r.key_frame_needed) {
    jitter_->DecodeFailed();
    SendKeyFrameRequest(false);
  }
  for (auto& f : r.frames) {
    // Packets before a key frame are no longer needed to decode what follows, so their NACKs are
    // given up.
    if (f.key_frame) nack_.ClearBefore(f.first_seq);
    OnAssembledFrame(std::move(f));
  }
  DecodeReady();
}

void VideoReceiveStream::ReadDescriptor(const std::vector<uint8_t>& bytes, DepacketizedPayload& payload) {
  // Points into dependency_structure_, so it must not be used after the assignment below.
  const FrameDependencyStructure* known = dependency_structure_ ? &*dependency_structure_ : nullptr;
  std::optional<ParsedDependencyDescriptor> dd = ParseDependencyDescriptor(bytes, known);
  // Without the structure (its key frame lost) the payload alone tells.
  if (!dd) return;
  if (dd->attached_structure) dependency_structure_ = std::move(dd->attached_structure);
  // A picture's spatial layers make one frame, from the first packet of its lowest layer.
  payload.frame_start = dd->start_of_frame && dd->frame.spatial_id == 0;
  const int64_t number = frame_numbers_.Unwrap(dd->frame_number);
  payload.descriptor_frame = number;
  payload.descriptor_references.clear();
  // Differences count back from this frame: number 100 with 1 and 4 refers to 99 and 96.
  for (int d : dd->frame.frame_diffs) payload.descriptor_references.push_back(number - d);
}

void VideoReceiveStream::OnAssembledFrame(AssembledFrame frame) {
  references_.Find(frame);
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.frames_assembled;
  }
  if (transformer_) {
    auto decoder = std::find_if(config_.decoders.begin(), config_.decoders.end(),
                                [&](const auto& d) { return d.payload_type == frame.payload_type; });
    const std::string mime = "video/" + (decoder != config_.decoders.end() ? decoder->format.name : std::string("unknown"));
    transformer_->Transform(std::make_unique<TransformableReceivedFrame>(std::move(frame), config_.remote_ssrc, mime));
    // The frame comes back through OnTransformedFrame; one the transformer keeps never reaches the
    // jitter buffer.
    return;
  }
  jitter_->Insert(std::move(frame), NowMs());
}

void VideoReceiveStream::OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) {
  // TransformerCallback wraps each frame in a ForwardingFrame before calling this, so the static
  // cast holds. The dynamic cast then tells our frames from others the transformer may pass.
  auto* forwarding = static_cast<TransformerCallback::ForwardingFrame*>(frame.get());
  auto* received = dynamic_cast<TransformableReceivedFrame*>(forwarding->inner());
  if (!received) return;  // not a frame of ours
  jitter_->Insert(std::move(received->frame()), NowMs());
  DecodeReady();
}

// Pops and decodes until the jitter buffer has nothing due, then notes when to look again. It must
// run on the stream's thread, as the jitter buffer and decoders have no lock here.
void VideoReceiveStream::DecodeReady() {
  wake_at_ms_.reset();
  for (;;) {
    JitterBuffer::Next next = jitter_->Pop(NowMs());
    if (next.key_frame_needed) SendKeyFrameRequest(false);
    if (!next.frame) {
      wake_at_ms_ = next.wake_at_ms;
      // A frame held for its playout time is decoded when it is due, not at the next round of the timer.
      if (wake_at_ms_ && *wake_at_ms_ - NowMs() < kProcessIntervalMs) {
        // Worked out in microseconds for precision: due at 1005 ms with the clock at 1002.4 ms,
        // the task waits 2600.
        const auto delay = std::chrono::microseconds(std::max<int64_t>(0, *wake_at_ms_ * 1000 - env_.clock().TimeInMicroseconds()));
        const int64_t due = *wake_at_ms_;
        // If another run has set a different wake time meanwhile, this task finds that value and
        // does nothing.
        thread_->PostDelayedTask([this, due] {
          if (!stopped_ && wake_at_ms_ == due) DecodeReady();
        }, delay);
      }
      return;
    }
    if (!decoding_ || (awaiting_key_ && !next.frame->key_frame)) {
      std::lock_guard lock(stats_mutex_);
      ++stats_.frames_dropped;
      continue;
    }
    awaiting_key_ = false;
    Decode(*next.frame, next.render_time_ms);
  }
}

// Creates a decoder at the first frame of a payload type and keeps it. A null entry records a
// failed attempt, so it is neither retried nor logged for each frame.
VideoDecoder* VideoReceiveStream::DecoderFor(int payload_type) {
  auto it = decoders_.find(payload_type);
  if (it != decoders_.end()) return it->second.get();
  auto d = std::find_if(config_.decoders.begin(), config_.decoders.end(),
                        [&](const auto& x) { return x.payload_type == payload_type; });
  if (d == config_.decoders.end() || !config_.decoder_factory) return nullptr;
  std::unique_ptr<VideoDecoder> decoder = config_.decoder_factory->Create(env_, d->format);
  if (!decoder) {
    LUM_LOG(LS_WARNING) << "No decoder for " << d->format.ToString() << "; payload type " << payload_type
                        << " is dropped";
    decoders_[payload_type] = nullptr;
    return nullptr;
  }
  VideoDecoder::Settings settings;
  settings.set_number_of_cores(1);
  settings.set_codec_type(PayloadStringToCodecType(d->format.name));
  if (!decoder->Configure(settings)) {
    LUM_LOG(LS_ERROR) << "The decoder for " << d->format.ToString() << " could not be configured";
    decoders_[payload_type] = nullptr;
    return nullptr;
  }
  decoder->RegisterDecodeCompleteCallback(decoded_callback_.get());
  VideoDecoder* raw = decoder.get();
  decoders_[payload_type] = std::move(decoder);
  return raw;
}

void VideoReceiveStream::Decode(AssembledFrame& frame, int64_t render_time_ms) {
  VideoDecoder* decoder = DecoderFor(frame.payload_type);
  if (!decoder) return;
  EncodedImage image;
  image.encoded_width = frame.width;
  image.encoded_height = frame.height;
  image.rtp_timestamp = frame.rtp_timestamp;
  image.frame_type = frame.key_frame ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
  // Empties frame.data; only the other fields may be used from here on.
  image.data = EncodedImageBuffer::Create(std::move(frame.data));
  const int32_t rc = decoder->Decode(image, render_time_ms);
  // Negative codes are failures. A decoder can also succeed and still ask for a key frame, which
  // the last line handles.
  if (rc < 0) {
    {
      std::lock_guard lock(stats_mutex_);
      ++stats_.decode_failures;
    }
    jitter_->DecodeFailed();
    SendKeyFrameRequest(false);
    return;
  }
  if (frame.key_frame) {
    std::lock_guard lock(stats_mutex_);
    ++stats_.key_frames_decoded;
  }
  if (rc == WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME) SendKeyFrameRequest(false);
}

void VideoReceiveStream::SendKeyFrameRequest(bool force) {
  const int64_t now = NowMs();
  // Not more often than once a round trip (and at least 200 ms apart), unless asked from outside.
  if (!force && now - last_key_request_ms_ < std::max<int64_t>(200, nack_.rtt_ms() + 50)) return;
  // The limit above is 200 ms for a round trip of 100 and 350 ms for one of 300.
  last_key_request_ms_ = now;
  // A compound RTCP packet starts with a report, so an empty receiver report leads.
  std::vector<uint8_t> packet = BuildReceiverReport(config_.local_ssrc, {});
  std::vector<uint8_t> request;
  // FIR is used only when it is on and PLI is off; with neither set, PLI is sent.
  if (config_.pli || !config_.fir) {
    request = BuildPli(config_.local_ssrc, config_.remote_ssrc);
    std::lock_guard lock(stats_mutex_);
    ++stats_.plis_sent;
  } else {
    request = BuildFir(config_.local_ssrc, config_.remote_ssrc, fir_sequence_++);
    std::lock_guard lock(stats_mutex_);
    ++stats_.firs_sent;
  }
  packet.insert(packet.end(), request.begin(), request.end());
  Send(std::move(packet));
}

void VideoReceiveStream::SendNacks(const std::vector<int64_t>& seqs) {
  if (seqs.empty()) return;
  std::vector<uint16_t> numbers;
  // Cuts the unwrapped number back to the 16 bits of the wire: 65537 becomes 1.
  for (int64_t s : seqs) numbers.push_back(static_cast<uint16_t>(s));
  std::vector<uint8_t> packet = BuildReceiverReport(config_.local_ssrc, {});
  // At most about 1000 bytes of items a packet.
  for (size_t i = 0; i < numbers.size(); i += 200) {
    // 450 numbers go out as parts of 200, 200 and 50.
    std::vector<uint16_t> part(numbers.begin() + static_cast<long>(i),
                               numbers.begin() + static_cast<long>(std::min(numbers.size(), i + 200)));
    const std::vector<uint8_t> nack = BuildNack(config_.local_ssrc, config_.remote_ssrc, std::move(part));
    packet.insert(packet.end(), nack.begin(), nack.end());
    Send(std::move(packet));
    // The packet was moved into Send, so the next part needs a fresh report in front.
    packet = BuildReceiverReport(config_.local_ssrc, {});
  }
  std::lock_guard lock(stats_mutex_);
  // Counts sequence numbers asked for, not packets sent.
  stats_.nack_requests += seqs.size();
}

void VideoReceiveStream::SendReport() {
  {
    // The round trip and delay are copied here so GetStats need not touch the objects that belong
    // to the stream's thread.
    std::lock_guard lock(stats_mutex_);
    stats_.rtt_ms = nack_.rtt_ms();
    stats_.target_delay_ms = jitter_->target_delay_ms();
  }
  std::optional<ReportBlock> block = statistics_.Report(config_.remote_ssrc, env_.clock().TimeInMicroseconds());
  if (!block) return;
  Send(BuildReceiverReport(config_.local_ssrc, {*block}));
}

// The one way out for RTCP, called on the stream's thread; packets are discarded after Stop or
// when no sender is set.
void VideoReceiveStream::Send(std::vector<uint8_t> packet) {
  if (config_.send_rtcp && !stopped_) config_.send_rtcp(std::move(packet));
}

}  // namespace lumeric
