// Opus packets of a known tone, for tests of the audio receive path.
#pragma once

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace lumeric::testing {

// `count` 20 ms Opus packets of a 440 Hz tone, stereo at 48 kHz.
inline std::vector<std::vector<uint8_t>> TonePackets(int count) {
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

}  // namespace lumeric::testing
