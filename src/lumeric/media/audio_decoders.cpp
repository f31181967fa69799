/*
 * Decodes the payloads of four audio codecs behind one interface. The Opus decoder hands its calls
 * to libopus, concealment included. The G.711 and G.722 ones turn a payload into mono samples at
 * their own rate and pass them to Widen in their base class, which fills the output and keeps what
 * Conceal later repeats, so Conceal gives silence until something has been decoded. The decoders
 * carry state from packet to packet, so one instance serves one stream, in playing order.
 */
#include "lumeric/media/audio_decoders.h"

#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lumeric/base/logging.h"

namespace lumeric {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

class OpusPacketDecoder : public AudioPacketDecoder {
 public:
  static std::unique_ptr<OpusPacketDecoder> Create() {
    int error = 0;
    OpusDecoder* d = opus_decoder_create(kRate, kChannels, &error);
    if (error != OPUS_OK) {
      LUM_LOG(LS_ERROR) << "The Opus decoder could not be made: " << opus_strerror(error);
      return nullptr;
    }
    return std::unique_ptr<OpusPacketDecoder>(new OpusPacketDecoder(d));
  }
  ~OpusPacketDecoder() override { opus_decoder_destroy(decoder_); }
  int rtp_clock_rate() const override { return kRate; }
  int FramesIn(std::span<const uint8_t> p) const override {
    // libopus answers a malformed packet with a negative code, which becomes 0 here.
    return std::max(0, opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), kRate));
  }
  int Decode(std::span<const uint8_t> p, int16_t* out) override {
    return opus_decode(decoder_, p.data(), static_cast<opus_int32>(p.size()), out, kMaxFrames, 0);
  }
  int DecodeRedundancy(std::span<const uint8_t> next, int frames, int16_t* out) override {
    // The last argument asks for the redundant copy of the lost packet; next still has to go
    // through Decode for its own audio. frames must be the length of the gap.
    return opus_decode(decoder_, next.data(), static_cast<opus_int32>(next.size()), out, frames, 1);
  }
  int Conceal(int frames, int16_t* out) override { return opus_decode(decoder_, nullptr, 0, out, frames, 0); }

 private:
  explicit OpusPacketDecoder(OpusDecoder* d) : decoder_(d) {}
  OpusDecoder* decoder_;
};

// Mono at a rate that divides 48 kHz, widened to 48 kHz stereo; concealment repeats the last 10 ms
// at half the level each time.
class NarrowbandDecoder : public AudioPacketDecoder {
 public:
  // The rate must divide 48000: the factor is 6 for 8 kHz and 3 for 16 kHz.
  explicit NarrowbandDecoder(int rate) : factor_(kRate / rate) {}
  int Conceal(int frames, int16_t* out) override {
    frames = std::min(frames, kMaxFrames);
    if (last_.empty()) {
      std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(frames) * kChannels);
      return frames;
    }
    // Halved before use, so the first concealment plays at 0.5 and the next at 0.25, until Widen
    // sets the level back to 1.
    level_ /= 2;
    for (int i = 0; i < frames * kChannels; ++i)
      out[i] = static_cast<int16_t>(last_[static_cast<size_t>(i) % last_.size()] * level_);
    return frames;
  }

 protected:
  // Mono samples at the codec's rate to `out`; the frames made.
  int Widen(const int16_t* in, int count, int16_t* out) {
    // Keeps the output within kMaxFrames: at factor 6 that is 960 samples.
    count = std::min(count, kMaxFrames / factor_);
    int o = 0;
    for (int i = 0; i < count; ++i) {
      for (int k = 1; k <= factor_; ++k, ++o) {
        // Moves in equal steps from the sample before: going from 0 to 600 at factor 6 gives 100,
        // 200 and so on up to 600. previous_ survives between calls, so packets join without a
        // step.
        const int16_t v = static_cast<int16_t>(previous_ + (in[i] - previous_) * k / factor_);
        out[2 * o] = out[2 * o + 1] = v;
      }
      previous_ = in[i];
    }
    // What concealment repeats: the last 10 ms made.
    const int keep = std::min(o, kRate / 100);
    last_.assign(out + (o - keep) * kChannels, out + o * kChannels);
    level_ = 1.0;
    return o;
  }
  const int factor_;

 private:
  int previous_ = 0;
  std::vector<int16_t> last_;
  double level_ = 1.0;
};

int16_t DecodeUlaw(uint8_t u) {
  // The bits are sent inverted. 0xFF becomes 0, giving 0x84 - 0x84 = 0; 0x00 becomes 0xFF, giving
  // 252 << 7 = 32256 and, with the sign, 132 - 32256 = -32124.
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

int16_t DecodeAlaw(uint8_t a) {
  // 0xD5 becomes 0x80: segment 0, so 8, and positive as the top bit is set. 0x55 becomes 0 and
  // gives -8, so no code decodes to zero.
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else {
    t += 0x108;
    if (segment > 1) t <<= segment - 1;
  }
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

class G711Decoder : public NarrowbandDecoder {
 public:
  explicit G711Decoder(bool ulaw) : NarrowbandDecoder(8000), ulaw_(ulaw) {}
  int rtp_clock_rate() const override { return 8000; }
  int FramesIn(std::span<const uint8_t> p) const override { return static_cast<int>(p.size()) * factor_; }
  int Decode(std::span<const uint8_t> p, int16_t* out) override {
    if (p.empty()) return 0;
    std::vector<int16_t> pcm(p.size());
    for (size_t i = 0; i < p.size(); ++i) pcm[i] = ulaw_ ? DecodeUlaw(p[i]) : DecodeAlaw(p[i]);
    return Widen(pcm.data(), static_cast<int>(pcm.size()), out);
  }

 private:
  const bool ulaw_;
};

// 64 kbit/s G.722: two 16 kHz samples a byte, on an 8 kHz RTP clock (as the format has it).
class G722Decoder : public NarrowbandDecoder {
 public:
  static std::unique_ptr<G722Decoder> Create() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722);
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    context->sample_rate = 16000;
    av_channel_layout_default(&context->ch_layout, 1);
    // The object takes the context before it is opened, so its destructor frees everything on the
    // failing return below.
    auto d = std::unique_ptr<G722Decoder>(new G722Decoder(context));
    if (avcodec_open2(context, codec, nullptr) < 0 || !d->packet_ || !d->frame_) {
      LUM_LOG(LS_ERROR) << "The G.722 decoder could not be opened";
      return nullptr;
    }
    return d;
  }
  ~G722Decoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  int rtp_clock_rate() const override { return 8000; }
  // 160 bytes are 320 samples at 16 kHz and 960 frames after widening, which is 20 ms.
  int FramesIn(std::span<const uint8_t> p) const override { return static_cast<int>(p.size()) * 2 * factor_; }
  int Decode(std::span<const uint8_t> p, int16_t* out) override {
    if (p.empty()) return 0;
    // The packet only borrows the payload: libavcodec copies data that has no buffer reference,
    // and the pointer is cleared below so that packet_ does not hold on to the caller's memory.
    packet_->data = const_cast<uint8_t*>(p.data());
    packet_->size = static_cast<int>(p.size());
    const int sent = avcodec_send_packet(context_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent < 0) return -1;
    std::vector<int16_t> pcm;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      if (frame_->format == AV_SAMPLE_FMT_S16) {
        const auto* s = reinterpret_cast<const int16_t*>(frame_->data[0]);
        pcm.insert(pcm.end(), s, s + frame_->nb_samples);
      }
      av_frame_unref(frame_);
    }
    return pcm.empty() ? -1 : Widen(pcm.data(), static_cast<int>(pcm.size()), out);
  }

 private:
  explicit G722Decoder(AVCodecContext* c)
      : NarrowbandDecoder(16000), context_(c), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {}
  AVCodecContext* context_;
  AVPacket* packet_;
  AVFrame* frame_;
};

bool Is(std::string_view a, const char* b) {
  // The sizes are compared first, so std::equal cannot run past the end of b.
  return a.size() == std::strlen(b) &&
         std::equal(a.begin(), a.end(), b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::unique_ptr<AudioPacketDecoder> CreateAudioPacketDecoder(std::string_view name) {
  if (Is(name, "opus")) return OpusPacketDecoder::Create();
  if (Is(name, "G722")) return G722Decoder::Create();
  if (Is(name, "PCMU")) return std::make_unique<G711Decoder>(true);
  if (Is(name, "PCMA")) return std::make_unique<G711Decoder>(false);
  return nullptr;
}

}  // namespace lumeric
