/*
 * Rebuilds frames from the packets of a track. A Single packet becomes a frame at once; a Start
 * opens a partial frame, Inter and Final packets join it by frame number, and the Final closes it,
 * complete or not. Partial frames are kept in the order they were opened, so the front one is
 * evicted first when the limit is reached. A push yields at most one frame and one drop report.
 */
#include "data/data_track/remote/depacketizer.h"

#include <algorithm>

#include "runtime/log.h"

namespace velmora::data_track {
namespace {
constexpr const char* kTarget = "velmora_datatrack::remote::depacketizer";
}

// The limit sits in a shared atomic that `push` loads for Single and Start packets, so a change
// applies from the next such packet on.
PipelineOptionsCell make_pipeline_options(RemoteDataTrackPipelineOptions options) {
  return std::make_shared<std::atomic<uint64_t>>(options.max_partial_frames);
}

std::string DropReason::text() const {
  switch (kind) {
    case Kind::InterruptedByNewFrame: return "interrupted by new frame " + std::to_string(frame_number);
    case Kind::UnknownFrame: return "unknown frame";
    case Kind::BufferFull: return "buffer full";
    case Kind::Incomplete: return "incomplete (" + std::to_string(received) + "/" + std::to_string(expected) + ")";
  }
  return {};
}

std::string DroppedFrame::text() const { return "Frame " + std::to_string(frame_number) + " dropped: " + reason.text(); }

Depacketizer::Depacketizer(PipelineOptionsCell options) : options_(std::move(options)) {}

std::vector<std::pair<uint16_t, Depacketizer::PartialFrame>>::iterator Depacketizer::find(uint16_t frame_number) {
  return std::find_if(frames_.begin(), frames_.end(), [&](const auto& e) { return e.first == frame_number; });
}

// `frame_number` is the newcomer that goes into the reason; the evicted frame's own number
// identifies the drop.
std::optional<DroppedFrame> Depacketizer::evict_oldest(uint16_t frame_number) {
  if (frames_.empty()) return std::nullopt;
  const uint16_t evicted = frames_.front().first;
  frames_.erase(frames_.begin());
  return DroppedFrame{DropReason{DropReason::Kind::InterruptedByNewFrame, frame_number}, evicted};
}

DepacketizerResult Depacketizer::push(DataTrackPacket packet) {
  DepacketizerResult out;
  const auto& h = packet.header;
  const uint16_t number = h.frame_number;
  switch (h.marker) {
    case FrameMarker::Single: {
      // A Single is never stored, yet at the limit it still pushes out the oldest partial frame,
      // and just one.
      if (frames_.size() >= options_->load()) out.drop = evict_oldest(number);
      out.frame = AssembledFrame{std::move(packet.payload), h.extensions};
      return out;
    }
    case FrameMarker::Start: {
      const uint64_t max = options_->load();
      bool reported = false;
      // Loops because the limit may have been lowered: with three partial frames and a limit of 1,
      // all three go, but only the oldest is reported.
      while (frames_.size() >= max) {
        auto dropped = evict_oldest(number);
        // With a limit of 0 the condition stays true on an empty list, so this ends the loop; the
        // new frame is stored all the same.
        if (!dropped) break;
        if (!reported) out.drop = dropped;
        reported = true;
      }
      PartialFrame partial{h.extensions, h.sequence, {}};
      partial.payloads.emplace(h.sequence, std::move(packet.payload));
      // A repeated Start begins the frame afresh in its old place, discarding the payloads
      // gathered so far.
      if (auto it = find(number); it != frames_.end()) it->second = std::move(partial);
      else frames_.emplace_back(number, std::move(partial));
      return out;
    }
    case FrameMarker::Inter:
    case FrameMarker::Final: break;
  }

  auto it = find(number);
  if (it == frames_.end()) {
    out.drop = DroppedFrame{DropReason{DropReason::Kind::UnknownFrame}, number};
    return out;
  }
  auto& partial = it->second;
  // Checked before the insert, so at the limit even a duplicate drops the frame. Its later Inter
  // and Final packets are then unknown.
  if (partial.payloads.size() >= kMaxPacketsPerFrame) {
    frames_.erase(it);
    out.drop = DroppedFrame{DropReason{DropReason::Kind::BufferFull}, number};
    return out;
  }
  // The payload is passed without a move so that it is still there to replace the older one when
  // the sequence is taken.
  auto [slot, inserted] = partial.payloads.try_emplace(h.sequence, packet.payload);
  if (!inserted) {
    slot->second = std::move(packet.payload);
    VX_WARN(kTarget, "Duplicate packet for sequence " + std::to_string(h.sequence) + " on frame " +
                         std::to_string(number) + ", replacing with latest");
  }
  if (h.marker == FrameMarker::Inter) return out;

  // Moved out first, since `partial` refers into the list and the erase invalidates it. Inter
  // packets arriving after the Final find no frame.
  PartialFrame done = std::move(partial);
  frames_.erase(it);
  // The cast keeps the count right across the wrap: from 65534 to 1 it gives 4.
  const uint16_t expected = static_cast<uint16_t>(h.sequence - done.start_sequence + 1);
  const auto received = static_cast<uint16_t>(done.payloads.size());
  std::size_t total = 0;
  for (const auto& [seq, bytes] : done.payloads) total += bytes.size();
  std::vector<uint8_t> buffer;
  buffer.reserve(total);
  // `s` wraps like the sequence numbers, so the end is tested by equality, not by order. The first
  // gap drops the frame: 10, 11 and 13 with 13 as Final are reported as 3/4.
  for (uint16_t s = done.start_sequence;; ++s) {
    auto found = done.payloads.find(s);
    if (found == done.payloads.end()) {
      out.drop = DroppedFrame{DropReason{DropReason::Kind::Incomplete, 0, received, expected}, number};
      return out;
    }
    auto span = found->second.span();
    buffer.insert(buffer.end(), span.begin(), span.end());
    if (s == h.sequence) break;
  }
  out.frame = AssembledFrame{SharedBytes(std::move(buffer)), done.extensions};
  return out;
}

}  // namespace velmora::data_track
