// Puts the packets of a remote track back together into frames. Packets may be missing, repeated or
// out of order; a frame comes out only when every packet from its Start to its Final arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/data_track/packet/packet.h"

namespace velmora::data_track {

struct RemoteDataTrackPipelineOptions {
  uint64_t max_partial_frames = 1;
};

// Shared between the remote manager and a track's task; read at every Start and Single packet.
using PipelineOptionsCell = std::shared_ptr<std::atomic<uint64_t>>;
PipelineOptionsCell make_pipeline_options(RemoteDataTrackPipelineOptions options = {});

struct DropReason {
  enum class Kind { InterruptedByNewFrame, UnknownFrame, BufferFull, Incomplete };
  Kind kind;
  uint16_t frame_number = 0;  // InterruptedByNewFrame: the frame of the packet that caused it
  uint16_t received = 0;      // Incomplete
  uint16_t expected = 0;      // Incomplete
  std::string text() const;
};

struct DroppedFrame {
  DropReason reason;
  uint16_t frame_number;
  std::string text() const;
};

// A finished frame with the extensions of its Start (or Single) packet.
struct AssembledFrame {
  SharedBytes payload;
  Extensions extensions;
};

struct DepacketizerResult {
  std::optional<AssembledFrame> frame;
  std::optional<DroppedFrame> drop;
};

inline constexpr std::size_t kMaxPacketsPerFrame = 128;

class Depacketizer {
 public:
  explicit Depacketizer(PipelineOptionsCell options);

  DepacketizerResult push(DataTrackPacket packet);

  std::size_t partial_frames() const { return frames_.size(); }

 private:
  struct PartialFrame {
    Extensions extensions;
    uint16_t start_sequence;
    std::map<uint16_t, SharedBytes> payloads;
  };
  std::optional<DroppedFrame> evict_oldest(uint16_t frame_number);
  std::vector<std::pair<uint16_t, PartialFrame>>::iterator find(uint16_t frame_number);

  PipelineOptionsCell options_;
  std::vector<std::pair<uint16_t, PartialFrame>> frames_;  // oldest first
};

}  // namespace velmora::data_track
