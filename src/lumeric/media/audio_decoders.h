// Decoders of the audio codecs a receiver takes: Opus (48 kHz, with in-band redundancy and loss
// concealment), G.722 (16 kHz, libavcodec) and G.711 µ-law and A-law (PCMU, PCMA; 8 kHz). Every one
// hands out 48 kHz interleaved stereo: the narrowband codecs are mono, widened by linear
// interpolation and copied to both channels; their concealment repeats the last 10 ms, fading.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace lumeric {

class AudioPacketDecoder {
 public:
  static constexpr int kMaxFrames = 5760;  // 120 ms at 48 kHz; `out` holds twice that (stereo)

  virtual ~AudioPacketDecoder() = default;
  // The RTP clock of the codec's payloads.
  virtual int rtp_clock_rate() const = 0;
  // The 48 kHz frames a payload holds (0: it does not tell).
  virtual int FramesIn(std::span<const uint8_t> payload) const = 0;
  // The frames decoded into `out`; 0 or less when the payload is refused.
  virtual int Decode(std::span<const uint8_t> payload, int16_t* out) = 0;
  // The packet before `next` from the redundancy `next` carries, `frames` long; 0 or less when there
  // is none.
  virtual int DecodeRedundancy(std::span<const uint8_t> next, int frames, int16_t* out) {
    (void)next, (void)frames, (void)out;
    return 0;
  }
  // `frames` frames made up for a missing packet.
  virtual int Conceal(int frames, int16_t* out) = 0;
};

// "opus", "G722", "PCMU" or "PCMA" (any case); none for another name or when the codec library fails.
std::unique_ptr<AudioPacketDecoder> CreateAudioPacketDecoder(std::string_view name);

}  // namespace lumeric
