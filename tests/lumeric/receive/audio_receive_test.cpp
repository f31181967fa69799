#include "lumeric/media/audio_mixer.h"
#include "lumeric/media/audio_receive_stream.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <memory>

namespace lumeric {
namespace {

// 20 ms Opus packets of a 440 Hz tone, stereo at 48 kHz.
std::vector<std::vector<uint8_t>> TonePackets(int count) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::vector<uint8_t>> out;
  int16_t pcm[960 * 2];
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      const double t = (p * 960 + i) / 48000.0;
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
    }
    std::vector<uint8_t> packet(1500);
    const int n = opus_encode(enc, pcm, 960, packet.data(), static_cast<opus_int32>(packet.size()));
    EXPECT_GT(n, 0);
    packet.resize(static_cast<size_t>(n));
    out.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);
  return out;
}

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

}  // namespace
}  // namespace lumeric
