#include "lumeric/media/audio_receive_stream.h"

#include <opus.h>

#include <algorithm>
#include <cstring>

#include "lumeric/base/logging.h"

namespace lumeric {
namespace {
constexpr int kMaxFrame = 5760;                 // 120 ms at 48 kHz, per channel
constexpr size_t kStartSamples = 40 * 48 * 2;   // 40 ms, interleaved
constexpr size_t kMaxPackets = 6;               // about 120 ms of 20 ms packets
constexpr int kMaxConcealed = 5;                // then the stream is taken as stopped
constexpr size_t kMaxHeld = 500;
}  // namespace

namespace {

// A payload on its way through the transformer, with the sequence number it is buffered under.
class TransformableAudioPacket : public TransformableFrameInterface {
 public:
  TransformableAudioPacket(std::vector<uint8_t> data, uint32_t ssrc, uint32_t timestamp, int64_t seq)
      : data_(std::move(data)), ssrc_(ssrc), timestamp_(timestamp), seq_(seq) {}
  std::span<const uint8_t> GetData() const override { return data_; }
  void SetData(std::span<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return timestamp_; }
  std::string GetMimeType() const override { return "audio/opus"; }
  std::optional<int64_t> CaptureTime() const override { return std::nullopt; }
  int64_t seq() const { return seq_; }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
  uint32_t ssrc_;
  uint32_t timestamp_;
  int64_t seq_;
};

}  // namespace

// Holds the stream weakly: payloads handed back after it went are dropped.
class AudioReceiveStream::TransformerCallback : public TransformedFrameCallback {
 public:
  explicit TransformerCallback(std::weak_ptr<AudioReceiveStream> stream) : stream_(std::move(stream)) {}
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    auto stream = stream_.lock();
    auto* packet = dynamic_cast<TransformableAudioPacket*>(frame.get());
    if (!stream || !packet || packet->data().empty()) return;
    std::lock_guard lock(stream->mutex_);
    stream->Insert(packet->seq(), std::move(packet->data()));
  }

 private:
  std::weak_ptr<AudioReceiveStream> stream_;
};

AudioReceiveStream::AudioReceiveStream(Config config) : config_(config) {
  int error = 0;
  decoder_ = opus_decoder_create(kSampleRate, kChannels, &error);
  if (error != OPUS_OK) {
    LUM_LOG(LS_ERROR) << "The Opus decoder could not be made: " << opus_strerror(error);
    decoder_ = nullptr;
  }
}

AudioReceiveStream::~AudioReceiveStream() {
  if (transformer_) transformer_->UnregisterTransformedFrameSinkCallback(config_.remote_ssrc);
  if (decoder_) opus_decoder_destroy(decoder_);
}

void AudioReceiveStream::SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  std::lock_guard lock(transformer_mutex_);
  if (transformer_) transformer_->UnregisterTransformedFrameSinkCallback(config_.remote_ssrc);
  transformer_ = std::move(transformer);
  if (transformer_) {
    transformer_->RegisterTransformedFrameSinkCallback(make_ref_counted<TransformerCallback>(weak_from_this()),
                                                       config_.remote_ssrc);
  }
}

void AudioReceiveStream::OnRtpPacket(const ParsedRtpPacket& packet) {
  if (packet.header.payload_type != config_.payload_type || packet.payload.empty()) return;
  scoped_refptr<FrameTransformerInterface> transformer;
  {
    std::lock_guard lock(transformer_mutex_);
    transformer = transformer_;
  }
  int64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    ++stats_.packets_received;
    seq = unwrapper_.Unwrap(packet.header.sequence_number);
    if (!transformer) {
      Insert(seq, packet.payload);
      return;
    }
  }
  transformer->Transform(std::make_unique<TransformableAudioPacket>(packet.payload, packet.header.ssrc,
                                                                    packet.header.timestamp, seq));
}

void AudioReceiveStream::Insert(int64_t seq, std::vector<uint8_t> payload) {
  if (next_seq_ && seq < *next_seq_) {
    ++stats_.packets_dropped;  // too late
    return;
  }
  if (!next_seq_) next_seq_ = seq;
  packets_.emplace(seq, std::move(payload));
  while (packets_.size() > kMaxHeld) packets_.erase(packets_.begin());
}

void AudioReceiveStream::Decode(const std::vector<uint8_t>* payload, bool fec) {
  int16_t out[kMaxFrame * kChannels];
  int n = 0;
  if (decoder_) {
    n = payload ? opus_decode(decoder_, payload->data(), static_cast<opus_int32>(payload->size()), out,
                              fec ? last_frame_size_ : kMaxFrame, fec ? 1 : 0)
                : opus_decode(decoder_, nullptr, 0, out, last_frame_size_, 0);
  }
  if (n <= 0) {
    // A packet the decoder refused: the time it stood for is concealed.
    n = decoder_ ? opus_decode(decoder_, nullptr, 0, out, last_frame_size_, 0) : 0;
    if (n <= 0) {
      n = last_frame_size_;
      std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(n) * kChannels);
    }
  } else if (payload && !fec) {
    last_frame_size_ = n;
  }
  pcm_.insert(pcm_.end(), out, out + static_cast<size_t>(n) * kChannels);
}

bool AudioReceiveStream::DecodeNext() {
  if (!next_seq_) return false;
  // Far behind (the sender jumped ahead): start from what there is.
  if (!packets_.empty() && packets_.begin()->first > *next_seq_ + 50) next_seq_ = packets_.begin()->first;
  auto it = packets_.find(*next_seq_);
  if (it != packets_.end()) {
    Decode(&it->second, false);
    packets_.erase(it);
    ++*next_seq_;
    concealed_in_a_row_ = 0;
    // Too much held: one packet goes, to come back towards the target.
    if (packets_.size() > kMaxPackets && packets_.count(*next_seq_)) {
      packets_.erase(*next_seq_);
      ++*next_seq_;
      ++stats_.packets_dropped;
    }
    return true;
  }
  if (concealed_in_a_row_ >= kMaxConcealed && packets_.empty()) return false;
  auto next = packets_.find(*next_seq_ + 1);
  if (next != packets_.end()) {
    Decode(&next->second, true);
    ++stats_.packets_recovered;
  } else {
    Decode(nullptr, false);
    ++stats_.packets_concealed;
  }
  ++concealed_in_a_row_;
  ++*next_seq_;
  return true;
}

bool AudioReceiveStream::GetAudio(int16_t* out) {
  constexpr size_t kSamples = kFramesPer10Ms * kChannels;
  std::lock_guard lock(mutex_);
  if (!playing_) {
    // Buffer first: what the held packets will give.
    size_t held = pcm_.size();
    for (const auto& [seq, p] : packets_) {
      const int frames = decoder_ ? opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), kSampleRate) : 0;
      held += static_cast<size_t>(std::max(frames, 0)) * kChannels;
    }
    if (held < kStartSamples) {
      std::memset(out, 0, sizeof(int16_t) * kSamples);
      return false;
    }
    playing_ = true;
  }
  while (pcm_.size() < kSamples) {
    if (!DecodeNext()) break;
  }
  if (pcm_.size() < kSamples) {
    // Nothing more: the stream stopped, or an underrun; buffer again.
    ++stats_.underruns;
    const size_t have = pcm_.size();
    std::copy(pcm_.begin(), pcm_.end(), out);
    std::memset(out + have, 0, sizeof(int16_t) * (kSamples - have));
    pcm_.clear();
    playing_ = false;
    return have > 0;
  }
  std::copy(pcm_.begin(), pcm_.begin() + kSamples, out);
  pcm_.erase(pcm_.begin(), pcm_.begin() + kSamples);
  return true;
}

AudioReceiveStream::Stats AudioReceiveStream::GetStats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace lumeric
