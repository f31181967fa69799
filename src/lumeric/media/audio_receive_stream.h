// One remote audio stream: Opus packets into a jitter buffer, played out 10 ms at a time at 48 kHz in
// stereo when the audio device pulls. Playing starts once 40 ms are buffered; a packet missing when it
// is due is made up from the next one's redundancy (in-band FEC) or by Opus's loss concealment; when
// nothing arrives the concealment fades out and the stream buffers again. A buffer that grows past
// 120 ms drops a packet to stay near its target. With a frame transformer (a receiver's frame
// cryptor), each packet's payload goes through it first, and only what it hands back is buffered.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumeric/api/video/frame_transformer_interface.h"
#include "lumeric/rtp/packet_buffer.h"
#include "lumeric/rtp/rtp_packet.h"

struct OpusDecoder;

namespace lumeric {

class AudioReceiveStream : public std::enable_shared_from_this<AudioReceiveStream> {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr size_t kFramesPer10Ms = 480;

  struct Config {
    uint32_t remote_ssrc = 0;
    int payload_type = 111;
  };
  struct Stats {
    uint64_t packets_received = 0;
    uint64_t packets_concealed = 0;  // made up by loss concealment
    uint64_t packets_recovered = 0;  // from the next packet's redundancy
    uint64_t packets_dropped = 0;    // late, or to shorten the buffer
    uint64_t underruns = 0;
  };

  explicit AudioReceiveStream(Config config);
  ~AudioReceiveStream();
  AudioReceiveStream(const AudioReceiveStream&) = delete;
  AudioReceiveStream& operator=(const AudioReceiveStream&) = delete;
  const Config& config() const { return config_; }

  // Any thread.
  void OnRtpPacket(const ParsedRtpPacket& packet);
  // Any thread; null takes it away. Payloads come back through the stream's callback for its SSRC
  // (only while the stream is owned by a shared_ptr).
  void SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer);
  // 10 ms of interleaved stereo (960 samples); false, with silence, while nothing plays.
  bool GetAudio(int16_t* out);
  Stats GetStats() const;

 private:
  // Under mutex_: decodes into pcm_; false when nothing could be made.
  bool DecodeNext();
  void Decode(const std::vector<uint8_t>* payload, bool fec);
  // Under mutex_: buffers a payload under its unwrapped sequence number.
  void Insert(int64_t seq, std::vector<uint8_t> payload);
  class TransformerCallback;

  std::mutex transformer_mutex_;
  scoped_refptr<FrameTransformerInterface> transformer_;

  const Config config_;
  mutable std::mutex mutex_;
  OpusDecoder* decoder_ = nullptr;
  SequenceUnwrapper unwrapper_;
  std::map<int64_t, std::vector<uint8_t>> packets_;
  std::optional<int64_t> next_seq_;
  std::deque<int16_t> pcm_;
  bool playing_ = false;
  int last_frame_size_ = 960;  // per channel
  int concealed_in_a_row_ = 0;
  Stats stats_;
};

}  // namespace lumeric
