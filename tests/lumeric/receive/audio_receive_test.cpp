#include "lumeric/media/audio_mixer.h"
#include "lumeric/media/audio_receive_stream.h"

#include "lumeric/rtp/rtcp.h"
#include "lumeric/rtp/rtcp_feedback.h"

#include <gtest/gtest.h>
#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <memory>

#include "opus_tone.h"

namespace lumeric {
namespace {

using testing::TonePackets;

ParsedRtpPacket Rtp(uint16_t seq, std::vector<uint8_t> payload) {
  ParsedRtpPacket p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.timestamp = seq * 960u;
  p.header.ssrc = 5;
  p.payload = std::move(payload);
  return p;
}

int PeakOf(const int16_t* s, size_t n) {
  int peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  return peak;
}

// Nothing plays before 40 ms are held; a missing packet is concealed (or made up from the next one's
// redundancy) rather than left silent; packets that come after their time are dropped; when the
// packets stop, the stream buffers again.
TEST(AudioReceiveStream, BuffersConcealsAndStartsAgain) {
  AudioReceiveStream stream({5, 111});
  const auto packets = TonePackets(60);
  int16_t out[960];
  stream.OnRtpPacket(Rtp(65534, packets[0]));
  EXPECT_FALSE(stream.GetAudio(out)) << "20 ms held is not enough to start";
  for (int i = 1; i < 4; ++i) stream.OnRtpPacket(Rtp(static_cast<uint16_t>(65534 + i), packets[i]));
  size_t pulls = 0;
  int quiet = 0;
  uint16_t seq = 2;  // after the wrap
  for (int p = 4; p < 60; ++p, ++seq) {
    if (p % 10 != 5) stream.OnRtpPacket(Rtp(seq, packets[p]));  // every tenth lost
    for (int k = 0; k < 2; ++k, ++pulls) {
      ASSERT_TRUE(stream.GetAudio(out)) << pulls;
      if (pulls > 2 && PeakOf(out, 960) < 1000) ++quiet;
    }
  }
  EXPECT_EQ(quiet, 0) << "10 ms pulls without the tone";
  stream.OnRtpPacket(Rtp(4, packets[6]));  // long after its time
  const auto stats = stream.GetStats();
  EXPECT_GE(stats.packets_concealed + stats.packets_recovered, 4u);
  EXPECT_GE(stats.packets_dropped, 1u);
  // The sender stops: a few pulls of fading concealment, then silence and buffering.
  bool stopped = false;
  for (int k = 0; k < 20 && !stopped; ++k) stopped = !stream.GetAudio(out);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(stream.GetAudio(out));
  EXPECT_EQ(PeakOf(out, 960), 0);
}

// Two streams are summed; one whose output is disabled is pulled but neither heard nor handed on;
// pulls of another shape than 10 ms of 48 kHz get silence.
TEST(AudioMixer, MixesEnabledStreamsOnly) {
  AudioMixer mixer(nullptr, nullptr);
  const auto packets = TonePackets(10);
  auto a = std::make_shared<AudioReceiveStream>(AudioReceiveStream::Config{1, 111});
  auto b = std::make_shared<AudioReceiveStream>(AudioReceiveStream::Config{2, 111});
  for (uint16_t i = 0; i < 10; ++i) {
    a->OnRtpPacket(Rtp(i, packets[i]));
    b->OnRtpPacket(Rtp(i, packets[i]));
  }
  bool b_enabled = true;
  int delivered_b = 0;
  mixer.AddSource(a, {});
  mixer.AddSource(b, {[&] { return b_enabled; }, [&](const int16_t*, size_t frames) { delivered_b += frames == 480; }});
  int16_t out[960];
  size_t n = 0;
  int16_t single[960];
  AudioReceiveStream reference({3, 111});
  for (uint16_t i = 0; i < 10; ++i) reference.OnRtpPacket(Rtp(i, packets[i]));
  for (int k = 0; k < 6; ++k) {
    ASSERT_EQ(mixer.NeedMorePlayData(480, 4, 2, 48000, out, n, nullptr, nullptr), 0);
    ASSERT_TRUE(reference.GetAudio(single));
    EXPECT_EQ(n, 480u);
    for (int i = 0; i < 960; i += 97)
      EXPECT_NEAR(out[i], std::clamp(2 * single[i], -32768, 32767), 2) << k << " " << i;
  }
  EXPECT_EQ(delivered_b, 6);
  b_enabled = false;
  ASSERT_EQ(mixer.NeedMorePlayData(480, 4, 2, 48000, out, n, nullptr, nullptr), 0);
  ASSERT_TRUE(reference.GetAudio(single));
  for (int i = 0; i < 960; i += 97) EXPECT_NEAR(out[i], single[i], 2);
  EXPECT_EQ(delivered_b, 6);
  ASSERT_EQ(mixer.NeedMorePlayData(441, 4, 2, 44100, out, n, nullptr, nullptr), 0);
  EXPECT_EQ(PeakOf(out, 882), 0);
  mixer.RemoveSource(a.get());
  mixer.RemoveSource(b.get());
}

// 20 ms packets of a 440 Hz tone in a narrowband codec, made by libavcodec's encoder of it.
std::vector<std::vector<uint8_t>> NarrowbandTone(AVCodecID id, int rate, int count) {
  const AVCodec* codec = avcodec_find_encoder(id);
  EXPECT_TRUE(codec);
  if (!codec) return {};
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = rate;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&c->ch_layout, 1);
  c->frame_size = rate / 50;
  EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::vector<std::vector<uint8_t>> out;
  const int per_packet = rate / 50;
  for (int p = 0; p < count; ++p) {
    frame->nb_samples = per_packet;
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&frame->ch_layout, 1);
    frame->sample_rate = rate;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    auto* s = reinterpret_cast<int16_t*>(frame->data[0]);
    for (int i = 0; i < per_packet; ++i)
      s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * (p * per_packet + i) / rate));
    EXPECT_EQ(avcodec_send_frame(c, frame), 0);
    av_frame_unref(frame);
    std::vector<uint8_t> bytes;
    while (avcodec_receive_packet(c, packet) == 0) {
      bytes.insert(bytes.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
    out.push_back(std::move(bytes));
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return out;
}

// The tone's frequency from the rising zero crossings of the left channel.
double FrequencyOf(const std::vector<int16_t>& stereo) {
  int rising = 0;
  std::optional<size_t> first, last;
  for (size_t i = 2; i < stereo.size(); i += 2) {
    if (stereo[i - 2] < 0 && stereo[i] >= 0) {
      ++rising;
      if (!first) first = i / 2;
      last = i / 2;
    }
  }
  if (rising < 2) return 0;
  return (rising - 1) * 48000.0 / static_cast<double>(*last - *first);
}

// G.722, PCMU and PCMA packets play as 48 kHz stereo with the sender's tone at its level, and a lost
// packet is concealed, not left silent.
TEST(AudioReceiveStream, DecodesG722AndG711) {
  struct Case {
    const char* name;
    int payload_type;
    AVCodecID id;
    int rate;
  } cases[] = {{"G722", 9, AV_CODEC_ID_ADPCM_G722, 16000},
               {"PCMU", 0, AV_CODEC_ID_PCM_MULAW, 8000},
               {"PCMA", 8, AV_CODEC_ID_PCM_ALAW, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = NarrowbandTone(c.id, c.rate, 30);
    ASSERT_EQ(packets.size(), 30u);
    AudioReceiveStream::Config config;
    config.remote_ssrc = 5;
    config.other_payload_types = {{c.payload_type, c.name}};
    AudioReceiveStream stream(std::move(config));
    std::vector<int16_t> played;
    int quiet = 0;
    for (int p = 0; p < 30; ++p) {
      ParsedRtpPacket rtp = Rtp(static_cast<uint16_t>(p), packets[static_cast<size_t>(p)]);
      rtp.header.payload_type = static_cast<uint8_t>(c.payload_type);
      rtp.header.timestamp = 160u * static_cast<uint32_t>(p);
      if (p != 15) stream.OnRtpPacket(rtp);
      if (p < 3) continue;  // buffering
      for (int k = 0; k < 2; ++k) {
        int16_t out[960];
        ASSERT_TRUE(stream.GetAudio(out)) << p;
        if (PeakOf(out, 960) < 1000) ++quiet;
        played.insert(played.end(), out, out + 960);
      }
    }
    EXPECT_EQ(quiet, 0);
    // A stretch well clear of the start and the concealed packet.
    const std::vector<int16_t> stretch(played.begin() + 960 * 4, played.begin() + 960 * 20);
    EXPECT_NEAR(FrequencyOf(stretch), 440, 10);
    EXPECT_NEAR(PeakOf(stretch.data(), stretch.size()), 12000, 1500);
    EXPECT_GE(stream.GetStats().packets_concealed, 1u);
  }
}

struct ManualClock : Clock {
  int64_t TimeInMicroseconds() const override { return now_us; }
  int64_t WallTimeInMicroseconds() const override { return now_us; }
  int64_t now_us = 1'000'000;
};

// Where NACK is negotiated a missing packet is asked for at once and again after a round trip, but
// not once its time to play has passed; a receiver report each second counts the loss and answers
// the sender's report.
TEST(AudioReceiveStream, AsksForMissingPacketsAndReports) {
  ManualClock clock;
  std::vector<RtcpReceived> sent;
  AudioReceiveStream::Config config;
  config.remote_ssrc = 5;
  config.local_ssrc = 77;
  config.nack = true;
  config.clock = &clock;
  config.send_rtcp = [&](std::vector<uint8_t> p) { sent.push_back(ParseRtcp(p)); };
  AudioReceiveStream stream(std::move(config));
  const auto packets = TonePackets(60);
  auto nacked = [&] {
    std::vector<uint16_t> out;
    for (const auto& r : sent)
      for (const auto& n : r.nacks) {
        EXPECT_EQ(n.media_ssrc, 5u);
        out.insert(out.end(), n.sequence_numbers.begin(), n.sequence_numbers.end());
      }
    return out;
  };
  stream.OnSenderReport(0x12345678, clock.now_us);
  for (uint16_t seq = 100; seq < 105; ++seq, clock.now_us += 20'000) {
    if (seq != 102) stream.OnRtpPacket(Rtp(seq, packets[seq - 100]));
  }
  EXPECT_EQ(nacked(), std::vector<uint16_t>{102}) << "at once when 103 shows the gap";
  int16_t out[960];
  clock.now_us += 130'000;  // past the round trip assumed before one is measured
  stream.GetAudio(out);
  EXPECT_EQ(nacked(), (std::vector<uint16_t>{102, 102}));
  // Playing goes past 102: it is asked for no more.
  for (int k = 0; k < 6; ++k) stream.GetAudio(out);
  clock.now_us += 500'000;
  stream.GetAudio(out);
  EXPECT_EQ(nacked().size(), 2u);
  // A second after the last report (none yet): one with the loss and the sender report's time.
  clock.now_us += 500'000;
  stream.OnRtpPacket(Rtp(105, packets[5]));
  std::optional<ReportBlock> block;
  for (const auto& r : sent)
    for (const auto& b : r.report_blocks) block = b;
  ASSERT_TRUE(block);
  EXPECT_EQ(block->source_ssrc, 5u);
  EXPECT_EQ(block->cumulative_lost, 1);
  EXPECT_EQ(block->extended_highest_sequence, 105u);
  EXPECT_EQ(block->last_sr, 0x12345678u);
  EXPECT_NEAR(block->delay_since_last_sr / 65536.0, (clock.now_us - 1'000'000) / 1e6, 0.01);
  EXPECT_EQ(stream.GetStats().reports_sent, 1u);
  // Stopped (its transport going away), the stream sends nothing more.
  stream.Stop();
  const size_t before = sent.size();
  clock.now_us += 2'000'000;
  stream.OnRtpPacket(Rtp(108, packets[8]));  // a gap and a report due
  stream.GetAudio(out);
  EXPECT_EQ(sent.size(), before);
}

}  // namespace
}  // namespace lumeric
