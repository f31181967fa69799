// The RTP side of one video stream (one SSRC, with its RTX SSRC): encoded frames become RTP packets of
// the negotiated codec with the mid, rid, abs-send-time and transport-wide sequence number extensions
// (and for AV1 the dependency descriptor, with its structure on the first packet of each key frame);
// sent packets are kept so that a NACK can be answered with RTX (repaired-rid in place of rid), and
// what was sent is counted for the sender reports. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumeric/rtp/packet_to_send.h"
#include "lumeric/api/video/video_encoder.h"
#include "lumeric/rtp/dependency_descriptor.h"
#include "lumeric/rtp/packet_history.h"

namespace lumeric {

// Negotiated header extension ids; 0: not negotiated, not sent.
struct RtpExtensionIds {
  int mid = 0;
  int rid = 0;
  int repaired_rid = 0;
  int abs_send_time = 0;
  int transport_sequence_number = 0;
  int dependency_descriptor = 0;  // AV1 only
  bool operator==(const RtpExtensionIds&) const = default;
};

struct RtpVideoSenderConfig {
  uint32_t ssrc = 0;
  uint32_t rtx_ssrc = 0;          // 0: no retransmissions
  int payload_type = 0;
  int rtx_payload_type = 0;       // 0: RTX not negotiated; NACKs are not answered
  VideoCodecType codec = VideoCodecType::kGeneric;
  std::string mid;
  std::string rid;                // empty: not sent
  std::string cname;
  RtpExtensionIds extensions;
  size_t max_packet_size = 1200;  // before SRTP
  // Random starting points, as RTP wants; fixed in tests.
  uint16_t first_sequence_number = 0;
  uint16_t first_rtx_sequence_number = 0;
};

// 32.32 fixed-point seconds since 1900 of a wall-clock time in µs since the Unix epoch.
uint64_t NtpTimeFromUnixMicros(int64_t wall_time_us);

class RtpVideoSender {
 public:
  explicit RtpVideoSender(RtpVideoSenderConfig config);

  const RtpVideoSenderConfig& config() const { return config_; }
  // The packets of one frame, the last with the marker. Empty when the codec cannot carry the frame
  // (an unknown codec or a malformed AV1 stream). `sampled_us` is the monotonic time the RTP timestamp
  // stands for (the frame's capture), which sender reports extrapolate from; without it, the time of
  // packetizing.
  std::vector<PacketToSend> PacketizeFrame(std::span<const uint8_t> frame, uint32_t rtp_timestamp, bool key_frame,
                                           const CodecSpecificInfo* info, int64_t now_ms,
                                           std::optional<int64_t> sampled_us = std::nullopt);
  // RTX packets for the sequence numbers asked for that are still known and were not resent within
  // the round-trip time.
  std::vector<PacketToSend> OnNack(const std::vector<uint16_t>& sequence_numbers, int64_t now_ms, int64_t rtt_ms);
  // Counts a packet of this stream that left (media or RTX) for the sender report.
  void OnPacketSent(const SentPacketInfo& info);
  // A sender report with SDES CNAME; none before the first media packet left. `wall_time_us` is since
  // the Unix epoch, `now_us` the monotonic clock of the capture times.
  std::optional<std::vector<uint8_t>> BuildSenderReport(int64_t wall_time_us, int64_t now_us);

  struct Counters {
    uint32_t packets = 0;
    uint64_t payload_bytes = 0;
    uint32_t nacked_sequence_numbers = 0;
    uint32_t retransmitted_packets = 0;
  };
  Counters counters() const;
  // The share of a full packet's bytes that are not payload: RTP header, extensions and the SRTP tag.
  double OverheadFraction() const;

 private:
  PacketToSend MakePacket(std::vector<uint8_t> bytes, PacketType type, uint32_t ssrc, uint16_t sequence_number) const;
  std::optional<std::vector<uint8_t>> BuildRtx(std::span<const uint8_t> original, uint16_t rtx_sequence_number) const;
  size_t HeaderSize() const;

  const RtpVideoSenderConfig config_;
  mutable std::mutex mutex_;
  uint16_t sequence_number_;
  uint16_t rtx_sequence_number_;
  uint16_t picture_id_ = 0;
  uint8_t tl0_pic_idx_ = 0;       // VP8/VP9 with temporal layers: counts base-layer frames
  uint16_t frame_number_ = 0;     // AV1's dependency descriptor
  std::optional<std::pair<int, FrameDependencyStructure>> structure_;  // by temporal layer count
  PacketHistory history_;
  // The last frame's RTP timestamp and the monotonic time it stands for, to extrapolate the RTP time
  // of a sender report.
  std::optional<std::pair<uint32_t, int64_t>> last_frame_;
  uint32_t sent_packets_ = 0;
  uint32_t sent_payload_octets_ = 0;
  Counters counters_;
};

}  // namespace lumeric
