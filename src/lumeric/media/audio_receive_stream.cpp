/*
 * Takes the RTP packets of one remote audio stream and gives out 10 ms blocks of stereo samples.
 * OnRtpPacket counts a packet, puts it into packets_ by unwrapped sequence number, directly or by
 * way of a frame transformer, and gathers the RTCP that is due. GetAudio gives silence until 40 ms
 * are held, then has DecodeNext move next_seq_ forward, filling gaps, and cuts its blocks from
 * pcm_. mutex_ guards the buffer, the decoders and the statistics; RTCP and frames for the
 * transformer go out only after it is released.
 */
#include "lumeric/media/audio_receive_stream.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "lumeric/base/logging.h"
#include "lumeric/rtp/rtcp_feedback.h"

namespace lumeric {
namespace {
// 3840 samples: two Opus packets of 20 ms, at 960 frames of two channels each, are enough to
// start.
constexpr size_t kStartSamples = 40 * 48 * 2;   // 40 ms, interleaved
constexpr size_t kMaxPackets = 6;               // about 120 ms of 20 ms packets
constexpr int kMaxConcealed = 5;                // then the stream is taken as stopped
constexpr size_t kMaxHeld = 500;
constexpr int64_t kReportIntervalUs = 1'000'000;
}  // namespace

namespace {

// A payload on its way through the transformer, with what it is buffered under.
class TransformableAudioPacket : public TransformableFrameInterface {
 public:
  TransformableAudioPacket(std::vector<uint8_t> data, uint32_t ssrc, uint32_t timestamp, int64_t seq,
                           int payload_type, std::string mime_type)
      : data_(std::move(data)),
        ssrc_(ssrc),
        timestamp_(timestamp),
        seq_(seq),
        payload_type_(payload_type),
        mime_type_(std::move(mime_type)) {}
  std::span<const uint8_t> GetData() const override { return data_; }
  void SetData(std::span<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return timestamp_; }
  std::string GetMimeType() const override { return mime_type_; }
  std::optional<int64_t> CaptureTime() const override { return std::nullopt; }
  int64_t seq() const { return seq_; }
  int payload_type() const { return payload_type_; }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
  uint32_t ssrc_;
  uint32_t timestamp_;
  int64_t seq_;
  int payload_type_;
  std::string mime_type_;
};

}  // namespace

// Holds the stream weakly: payloads handed back after it went are dropped.
class AudioReceiveStream::TransformerCallback : public TransformedFrameCallback {
 public:
  explicit TransformerCallback(std::weak_ptr<AudioReceiveStream> stream) : stream_(std::move(stream)) {}
  // A payload the transformer emptied never reaches the buffer, so DecodeNext fills its place as
  // it does for a lost packet.
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    auto stream = stream_.lock();
    auto* packet = dynamic_cast<TransformableAudioPacket*>(frame.get());
    if (!stream || !packet || packet->data().empty()) return;
    std::lock_guard lock(stream->mutex_);
    stream->Insert(packet->seq(), Held{packet->payload_type(), std::move(packet->data())});
  }

 private:
  std::weak_ptr<AudioReceiveStream> stream_;
};

AudioReceiveStream::AudioReceiveStream(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? config_.clock : Clock::GetRealTimeClock()),
      // Audio that comes later than a few round trips cannot play any more (the requests go half
      // a round trip apart).
      nack_(NackTracker::Config{.max_tries = 6}) {}

AudioReceiveStream::~AudioReceiveStream() {
  if (transformer_) transformer_->UnregisterTransformedFrameSinkCallback(config_.remote_ssrc);
}

void AudioReceiveStream::SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  std::lock_guard lock(transformer_mutex_);
  if (transformer_) transformer_->UnregisterTransformedFrameSinkCallback(config_.remote_ssrc);
  transformer_ = std::move(transformer);
  if (transformer_) {
    // A stream not owned by a shared_ptr would give an empty weak pointer here, and its
    // transformed payloads would be dropped.
    transformer_->RegisterTransformedFrameSinkCallback(make_ref_counted<TransformerCallback>(weak_from_this()),
                                                       config_.remote_ssrc);
  }
}

// Needs mutex_ held. Decoders are made on first use and stay in decoders_, which keeps the raw
// pointers handed out, last_decoder_ among them, valid. A failed creation is stored as null too,
// so it is tried and logged once per payload type.
AudioPacketDecoder* AudioReceiveStream::DecoderFor(int payload_type) {
  auto it = decoders_.find(payload_type);
  if (it != decoders_.end()) return it->second.get();
  std::string name;
  if (payload_type == config_.payload_type) {
    name = "opus";
  } else if (auto o = config_.other_payload_types.find(payload_type); o != config_.other_payload_types.end()) {
    name = o->second;
  } else {
    return nullptr;
  }
  std::unique_ptr<AudioPacketDecoder> decoder = CreateAudioPacketDecoder(name);
  if (!decoder) LUM_LOG(LS_ERROR) << "No decoder for " << name << "; payload type " << payload_type << " is dropped";
  AudioPacketDecoder* raw = decoder.get();
  decoders_[payload_type] = std::move(decoder);
  return raw;
}

void AudioReceiveStream::OnRtpPacket(const ParsedRtpPacket& packet) {
  scoped_refptr<FrameTransformerInterface> transformer;
  {
    std::lock_guard lock(transformer_mutex_);
    transformer = transformer_;
  }
  std::vector<std::vector<uint8_t>> rtcp;
  std::unique_ptr<TransformableAudioPacket> to_transform;
  {
    std::lock_guard lock(mutex_);
    if (packet.payload.empty()) return;
    // Payload types without a decoder leave here, before they can touch the unwrapper, the
    // statistics or the NACK state.
    AudioPacketDecoder* decoder = DecoderFor(packet.header.payload_type);
    if (!decoder) return;
    ++stats_.packets_received;
    const int64_t now_us = clock_->TimeInMicroseconds();
    const int64_t seq = unwrapper_.Unwrap(packet.header.sequence_number);
    if (!counted_) {
      statistics_.set_clock_rate(decoder->rtp_clock_rate());
      counted_ = true;
      last_report_us_ = now_us;  // the first report a second after the first packet
    }
    statistics_.OnPacket(seq, packet.header.timestamp, now_us);
    // A packet that fills a gap asked for is a retransmission (audio resends on its own SSRC).
    std::vector<int64_t> nacks;
    if (config_.nack) nacks = nack_.OnPacket(seq, true, now_us / 1000);
    if (transformer) {
      const bool opus = packet.header.payload_type == config_.payload_type;
      // The at() below finds its entry: DecoderFor gave a decoder, so the type is either the Opus
      // one or in the map.
      to_transform = std::make_unique<TransformableAudioPacket>(
          packet.payload, packet.header.ssrc, packet.header.timestamp, seq, packet.header.payload_type,
          opus ? "audio/opus" : "audio/" + config_.other_payload_types.at(packet.header.payload_type));
    } else {
      Insert(seq, Held{packet.header.payload_type, packet.payload});
    }
    CollectRtcp(now_us, std::move(nacks), rtcp);
  }
  // Sent without mutex_, so a slow callback does not hold up GetAudio.
  SendAll(std::move(rtcp));
  // Also outside mutex_: OnTransformedFrame takes it, and a transformer that answers within the
  // call would deadlock.
  if (to_transform) transformer->Transform(std::move(to_transform));
}

// Needs mutex_ held. The first packet inserted sets the playing position, so one that was
// overtaken by it counts as too late.
void AudioReceiveStream::Insert(int64_t seq, Held held) {
  if (next_seq_ && seq < *next_seq_) {
    ++stats_.packets_dropped;  // too late
    return;
  }
  if (!next_seq_) next_seq_ = seq;
  // A second copy of a number is ignored. Beyond 500 packets the oldest go, and DecodeNext treats
  // the hole as a gap.
  packets_.emplace(seq, std::move(held));
  while (packets_.size() > kMaxHeld) packets_.erase(packets_.begin());
}

void AudioReceiveStream::OnSenderReport(uint32_t ntp_middle, int64_t arrival_us) {
  std::lock_guard lock(mutex_);
  statistics_.OnSenderReport(ntp_middle, arrival_us);
}

// Needs mutex_ held. Adds at most two packets to out: a NACK for what is missing and, a second or
// more after the last one, a report. The caller sends them after unlocking.
void AudioReceiveStream::CollectRtcp(int64_t now_us, std::vector<int64_t> nacks,
                                     std::vector<std::vector<uint8_t>>& out) {
  if (!config_.send_rtcp) return;
  if (config_.nack) {
    // Missing packets already past their playing time are not asked for.
    if (next_seq_) nack_.ClearBefore(*next_seq_);
    // A retry that is due may name a packet already in nacks, hence the sort and unique below.
    std::vector<int64_t> due = nack_.Process(now_us / 1000);
    nacks.insert(nacks.end(), due.begin(), due.end());
    std::erase_if(nacks, [&](int64_t s) { return next_seq_ && s < *next_seq_; });
    if (!nacks.empty()) {
      std::sort(nacks.begin(), nacks.end());
      nacks.erase(std::unique(nacks.begin(), nacks.end()), nacks.end());
      std::vector<uint16_t> numbers;
      // The wire carries 16 bits, so 65537 goes out as 1.
      for (int64_t s : nacks) numbers.push_back(static_cast<uint16_t>(s));
      // An empty report leads, since an RTCP compound packet must begin with a report.
      std::vector<uint8_t> packet = BuildReceiverReport(config_.local_ssrc, {});
      const std::vector<uint8_t> nack = BuildNack(config_.local_ssrc, config_.remote_ssrc, std::move(numbers));
      packet.insert(packet.end(), nack.begin(), nack.end());
      out.push_back(std::move(packet));
      stats_.nack_requests += nacks.size();
    }
  }
  if (now_us - last_report_us_ >= kReportIntervalUs) {
    // Without a block the time stays as it was, so the next call tries again.
    if (std::optional<ReportBlock> block = statistics_.Report(config_.remote_ssrc, now_us)) {
      last_report_us_ = now_us;
      out.push_back(BuildReceiverReport(config_.local_ssrc, {*block}));
      ++stats_.reports_sent;
    }
  }
}

void AudioReceiveStream::SendAll(std::vector<std::vector<uint8_t>> packets) {
  if (packets.empty()) return;
  // The lock is held through the callbacks, so once Stop has returned send_rtcp is not called
  // again.
  std::lock_guard lock(send_mutex_);
  if (stopped_) return;
  for (auto& p : packets) config_.send_rtcp(std::move(p));
}

void AudioReceiveStream::Stop() {
  std::lock_guard lock(send_mutex_);
  stopped_ = true;
}

void AudioReceiveStream::Append(const int16_t* samples, int frames) {
  pcm_.insert(pcm_.end(), samples, samples + static_cast<size_t>(frames) * kChannels);
}

// Needs mutex_ held. Adds the audio for one sequence number to pcm_ and moves next_seq_ past it;
// false means there is nothing to add. A held packet is decoded; for a missing one the next
// packet's redundancy is tried, then concealment, then silence, at the length of the last decoded
// frame. With next_seq_ at 100, an oldest held packet of 151 moves it straight there, while 150 is
// reached by filling the gap.
bool AudioReceiveStream::DecodeNext() {
  if (!next_seq_) return false;
  int16_t out[AudioPacketDecoder::kMaxFrames * kChannels];
  // Far behind (the sender jumped ahead): start from what there is.
  if (!packets_.empty() && packets_.begin()->first > *next_seq_ + 50) next_seq_ = packets_.begin()->first;
  auto it = packets_.find(*next_seq_);
  if (it != packets_.end()) {
    AudioPacketDecoder* decoder = DecoderFor(it->second.payload_type);
    int n = decoder ? decoder->Decode(it->second.payload, out) : 0;
    if (decoder && n > 0) {
      last_frame_size_ = n;
      last_decoder_ = decoder;
    } else {
      // A packet the decoder refused: the time it stood for is concealed.
      n = last_decoder_ ? last_decoder_->Conceal(last_frame_size_, out) : 0;
      if (n <= 0) {
        n = last_frame_size_;
        std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n) * kChannels);
      }
    }
    Append(out, n);
    packets_.erase(it);
    ++*next_seq_;
    concealed_in_a_row_ = 0;
    // Too much held: one packet goes, to come back towards the target.
    if (packets_.size() > kMaxPackets && packets_.count(*next_seq_)) {
      // With 8 held, one is decoded and, as 7 are over 6, the next is thrown away undecoded,
      // leaving 6. If the next one is missing, nothing is thrown away.
      packets_.erase(*next_seq_);
      ++*next_seq_;
      ++stats_.packets_dropped;
    }
    return true;
  }
  // After five gaps filled in a row, 100 ms with 20 ms packets, and nothing held, the filling
  // ends; with later packets held it goes on up to them.
  if (concealed_in_a_row_ >= kMaxConcealed && packets_.empty()) return false;
  int n = 0;
  auto next = packets_.find(*next_seq_ + 1);
  // Only the main payload type is asked for redundancy. The packet used stays in the buffer and is
  // decoded in its own turn by the following call.
  if (next != packets_.end() && next->second.payload_type == config_.payload_type) {
    if (AudioPacketDecoder* decoder = DecoderFor(next->second.payload_type))
      n = decoder->DecodeRedundancy(next->second.payload, last_frame_size_, out);
    if (n > 0) ++stats_.packets_recovered;
  }
  if (n <= 0) {
    n = last_decoder_ ? last_decoder_->Conceal(last_frame_size_, out) : 0;
    if (n <= 0) {
      n = last_frame_size_;
      std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n) * kChannels);
    }
    ++stats_.packets_concealed;
  }
  Append(out, n);
  // Recovered packets count here too, until a held packet sets the count back to 0.
  ++concealed_in_a_row_;
  ++*next_seq_;
  return true;
}

// Fills a whole block of out in every case; false means the block is silence.
bool AudioReceiveStream::GetAudio(int16_t* out) {
  constexpr size_t kSamples = kFramesPer10Ms * kChannels;
  std::vector<std::vector<uint8_t>> rtcp;
  bool result = true;
  {
    std::lock_guard lock(mutex_);
    if (!playing_) {
      // Buffer first: what the held packets will give.
      size_t held = pcm_.size();
      for (const auto& [seq, p] : packets_) {
        AudioPacketDecoder* decoder = DecoderFor(p.payload_type);
        held += static_cast<size_t>(decoder ? decoder->FramesIn(p.payload) : 0) * kChannels;
      }
      if (held < kStartSamples) {
        std::memset(out, 0, sizeof(int16_t) * kSamples);
        return false;
      }
      playing_ = true;
    }
    // A 20 ms packet fills two blocks: what this call leaves stays in pcm_ for the next.
    while (pcm_.size() < kSamples) {
      if (!DecodeNext()) break;
    }
    if (pcm_.size() < kSamples) {
      // Nothing more: the stream stopped, or an underrun; buffer again.
      ++stats_.underruns;
      // The rest is played with silence after it, and the next call waits for 40 ms again.
      // next_seq_ stays where it is, so packets whose place was already concealed are still
      // dropped as late.
      const size_t have = pcm_.size();
      std::copy(pcm_.begin(), pcm_.end(), out);
      std::memset(out + have, 0, sizeof(int16_t) * (kSamples - have));
      pcm_.clear();
      playing_ = false;
      result = have > 0;
    } else {
      std::copy(pcm_.begin(), pcm_.begin() + kSamples, out);
      pcm_.erase(pcm_.begin(), pcm_.begin() + kSamples);
    }
    // Retries of NACKs fall due between packets too.
    if (config_.nack) CollectRtcp(clock_->TimeInMicroseconds(), {}, rtcp);
  }
  SendAll(std::move(rtcp));
  return result;
}

AudioReceiveStream::Stats AudioReceiveStream::GetStats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace lumeric
