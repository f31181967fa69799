// The receive side's packet buffer: video packets of one stream, kept by sequence number, until the
// packets of a frame are all there. A frame is the run of packets with one RTP timestamp from the one
// that starts it (the payload says so, or the packet before it has another timestamp) to the one with
// the marker bit. Bounded: when full, everything is dropped and a key frame is needed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "lumeric/api/video/video_format.h"
#include "lumeric/rtp/video_depacketizer.h"

namespace lumeric {

// 16-bit sequence numbers (and 32-bit timestamps) made monotonic: each value is taken as the one
// nearest the last.
class SequenceUnwrapper {
 public:
  explicit SequenceUnwrapper(int bits = 16) : modulus_(int64_t{1} << bits) {}
  int64_t Unwrap(uint32_t value);
  std::optional<int64_t> last() const { return last_; }

 private:
  const int64_t modulus_;
  std::optional<int64_t> last_;
};

struct AssembledFrame {
  int64_t first_seq = 0;  // unwrapped
  int64_t last_seq = 0;
  uint32_t rtp_timestamp = 0;
  int payload_type = 0;
  bool key_frame = false;
  int width = 0;  // when the payload told
  int height = 0;
  int temporal_idx = 0;
  int spatial_layers = 1;
  int64_t first_arrival_us = 0;
  int64_t last_arrival_us = 0;  // when the frame became whole
  bool retransmitted = false;   // a packet of it came as a retransmission
  // What the payloads tell of the frame's place among the others (see FrameReferenceFinder).
  std::optional<uint16_t> picture_id;
  int picture_id_bits = 0;
  std::optional<uint8_t> tl0_pic_idx;
  bool layer_sync = false;
  bool flexible = false;
  std::vector<int> reference_diffs;             // of all its layers
  std::optional<std::vector<Vp9GroupPicture>> group_of_frames;
  std::vector<int64_t> descriptor_frames;       // the dependency descriptor's frames in it
  std::vector<int64_t> descriptor_references;   // and the frames they depend on
  // Set by the reference finder: the frame's own ids, and the ids of the frames it predicts from
  // (none: not known; then only an unbroken run of sequence numbers makes it decodable).
  std::vector<int64_t> ids;
  std::optional<std::vector<int64_t>> references;
  std::vector<uint8_t> data;
};

class PacketBuffer {
 public:
  struct Packet {
    int64_t seq = 0;  // unwrapped
    uint32_t timestamp = 0;
    bool marker = false;
    int payload_type = 0;
    int64_t arrival_us = 0;
    bool retransmitted = false;
    DepacketizedPayload payload;
  };
  struct Result {
    std::vector<AssembledFrame> frames;  // in sequence order
    bool key_frame_needed = false;        // the buffer overflowed, or a frame could not be put together
  };

  explicit PacketBuffer(VideoCodecType codec, size_t max_packets = 2048) : codec_(codec), max_packets_(max_packets) {}
  Result Insert(Packet packet);
  // A packet without payload (padding): it belongs to no frame, and the packet after it starts one.
  Result InsertPadding(int64_t seq);
  // Forgets the packets before `seq` (frames that can no longer be used).
  void ClearBefore(int64_t seq);
  size_t size() const { return packets_.size(); }

 private:
  std::optional<AssembledFrame> TryAssemble(int64_t seq, bool* failed);
  bool StartsFrame(const Packet& p) const;
  void Remember(int64_t seq, std::optional<uint32_t> timestamp);

  const VideoCodecType codec_;
  const size_t max_packets_;
  std::map<int64_t, Packet> packets_;
  // Timestamps of packets recently taken out (or of padding, none): what tells where the next frame
  // starts once its predecessor is gone.
  std::map<int64_t, std::optional<uint32_t>> history_;
};

}  // namespace lumeric
