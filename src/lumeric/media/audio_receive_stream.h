// One remote audio stream: packets into a jitter buffer, played out 10 ms at a time at 48 kHz in
// stereo when the audio device pulls. The payload types it takes are Opus and, where negotiated,
// G.722, PCMU and PCMA (see audio_decoders.h). Playing starts once 40 ms are buffered; a packet
// missing when it is due is made up from the next one's redundancy (Opus in-band FEC) or by the
// codec's loss concealment; when nothing arrives the concealment fades out and the stream buffers
// again. A buffer that grows past 120 ms drops a packet to stay near its target. With a frame
// transformer (a receiver's frame cryptor), each packet's payload goes through it first, and only what
// it hands back is buffered.
//
// With an RTCP sender it also sends a receiver report about every second and, where NACK is
// negotiated, asks for missing packets (again after a little over a round trip, while they can still
// play); a retransmission comes on the stream's own SSRC.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/video/frame_transformer_interface.h"
#include "lumeric/base/environment.h"
#include "lumeric/media/audio_decoders.h"
#include "lumeric/rtp/nack_tracker.h"
#include "lumeric/rtp/packet_buffer.h"
#include "lumeric/rtp/receive_statistics.h"
#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {

class AudioReceiveStream : public std::enable_shared_from_this<AudioReceiveStream> {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr size_t kFramesPer10Ms = 480;

  struct Config {
    uint32_t remote_ssrc = 0;
    int payload_type = 111;  // Opus
    // More payload types and their codecs ("G722", "PCMU", "PCMA").
    std::map<int, std::string> other_payload_types{};
    uint32_t local_ssrc = 1;  // the sender SSRC of our RTCP
    bool nack = false;
    std::function<void(std::vector<uint8_t>)> send_rtcp{};  // none: no RTCP
    Clock* clock = nullptr;                                // none: the real one
  };
  struct Stats {
    uint64_t packets_received = 0;
    uint64_t packets_concealed = 0;  // made up by loss concealment
    uint64_t packets_recovered = 0;  // from the next packet's redundancy
    uint64_t packets_dropped = 0;    // late, or to shorten the buffer
    uint64_t underruns = 0;
    uint64_t nack_requests = 0;      // sequence numbers asked for
    uint64_t reports_sent = 0;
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
  // A sender report of the remote SSRC: its time goes into our reports' last-SR field.
  void OnSenderReport(uint32_t ntp_middle, int64_t arrival_us);
  // 10 ms of interleaved stereo (960 samples); false, with silence, while nothing plays.
  bool GetAudio(int16_t* out);
  Stats GetStats() const;
  // No RTCP leaves afterwards (the transport may be going away); packets and pulls still work.
  void Stop();

 private:
  struct Held {
    int payload_type = 0;
    std::vector<uint8_t> payload;
  };
  // Under mutex_.
  bool DecodeNext();
  // Under mutex_: buffers a payload under its unwrapped sequence number.
  void Insert(int64_t seq, Held held);
  class TransformerCallback;

  std::mutex transformer_mutex_;
  scoped_refptr<FrameTransformerInterface> transformer_;
  AudioPacketDecoder* DecoderFor(int payload_type);
  void Append(const int16_t* samples, int frames);
  // RTCP due now, to be sent once the lock is let go.
  void CollectRtcp(int64_t now_us, std::vector<int64_t> nacks, std::vector<std::vector<uint8_t>>& out);
  void SendAll(std::vector<std::vector<uint8_t>> packets);

  const Config config_;
  Clock* const clock_;
  mutable std::mutex mutex_;
  std::mutex send_mutex_;  // held while RTCP is handed on, and by Stop
  std::atomic<bool> stopped_{false};
  std::map<int, std::unique_ptr<AudioPacketDecoder>> decoders_;  // by payload type; null: none made
  AudioPacketDecoder* last_decoder_ = nullptr;
  SequenceUnwrapper unwrapper_;
  std::map<int64_t, Held> packets_;
  std::optional<int64_t> next_seq_;
  std::deque<int16_t> pcm_;
  bool playing_ = false;
  int last_frame_size_ = 960;  // per channel
  int concealed_in_a_row_ = 0;
  NackTracker nack_;
  ReceiveStatistics statistics_{kSampleRate};  // at the RTP clock of the first packet's codec
  bool counted_ = false;                        // a packet was counted
  int64_t last_report_us_ = 0;
  Stats stats_;
};

}  // namespace lumeric
