// Encrypted Opus through a remote audio stream: with the receiving cryptor's key the tone plays; with
// another key nothing is buffered, so no ciphertext reaches the decoder.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>

#include "lumeric/api/crypto/frame_cryptor_transformer.h"
#include "lumeric/media/audio_receive_stream.h"
#include "opus_tone.h"

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TonePackets;

struct Collect : TransformedFrameCallback {
  std::vector<Bytes> frames;
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    frames.emplace_back(frame->GetData().begin(), frame->GetData().end());
  }
};

// Each call makes its own key provider, so sender and receiver share nothing but equal key bytes.
// The key goes to index 0 under "alice", the same name the transformer is created with.
scoped_refptr<FrameCryptorTransformer> Cryptor(const Bytes& key, FrameCryptorTransformer::Direction direction) {
  auto keys = KeyProvider::Create({});
  keys->SetKey("alice", 0, key);
  auto cryptor = FrameCryptorTransformer::Create(nullptr, "alice", FrameCryptorTransformer::MediaType::kAudio,
                                                 frame_crypto::Algorithm::kAesGcm128, keys, direction);
  cryptor->SetEnabled(true);
  return cryptor;
}

// The number of 10 ms pulls (of `pulls`) that carried the tone.
int TonePulls(const Bytes& receiver_key) {
  const auto tone = TonePackets(30);
  auto sender = Cryptor({'k', '1'}, FrameCryptorTransformer::Direction::kSend);
  auto encrypted = make_ref_counted<Collect>();
  sender->RegisterTransformedFrameCallback(encrypted);
  for (const auto& p : tone)
    sender->Transform(std::make_unique<TransformableVideoFrame>(p, 5, 0, "audio/opus", std::nullopt, false));
  // One output per input, ready as soon as the loop ends, which lets the indexing below rely on
  // the frames being there.
  EXPECT_EQ(encrypted->frames.size(), tone.size());
  EXPECT_EQ(encrypted->frames[0][0], tone[0][0]);  // the TOC byte stays in the clear
  EXPECT_NE(encrypted->frames[0], tone[0]);

  auto stream = std::make_shared<AudioReceiveStream>(AudioReceiveStream::Config{5, 111});
  stream->SetFrameTransformer(Cryptor(receiver_key, FrameCryptorTransformer::Direction::kReceive));
  int with_tone = 0;
  int16_t out[960];
  for (size_t i = 0; i < encrypted->frames.size(); ++i) {
    ParsedRtpPacket rtp;
    rtp.header.payload_type = 111;
    rtp.header.sequence_number = static_cast<uint16_t>(100 + i);
    rtp.header.timestamp = static_cast<uint32_t>(i * 960);
    rtp.header.ssrc = 5;
    rtp.payload = encrypted->frames[i];
    stream->OnRtpPacket(rtp);
    // The timestamp advances 960 ticks a packet, 20 ms on Opus's 48 kHz clock, so two 10 ms pulls
    // keep playout level with arrival.
    for (int k = 0; k < 2; ++k) {
      if (!stream->GetAudio(out)) continue;
      int peak = 0;
      for (int16_t s : out) peak = std::max(peak, std::abs(static_cast<int>(s)));
      // The comparison adds 0 or 1. The threshold keeps silence and faint output from counting as
      // the tone.
      with_tone += peak >= 1000;
    }
  }
  // Packets count as received even when their payload does not open, so this holds for the wrong
  // key too.
  EXPECT_EQ(stream->GetStats().packets_received, tone.size());
  return with_tone;
}

TEST(AudioFrameCryptor, TheToneComesThroughOnlyWithTheKey) {
  // 30 packets at two pulls each give at most 60, so 40 leaves room for 20 pulls without the tone.
  EXPECT_GE(TonePulls({'k', '1'}), 40);
  EXPECT_EQ(TonePulls({'k', '2'}), 0);
}

}  // namespace
}  // namespace lumeric
