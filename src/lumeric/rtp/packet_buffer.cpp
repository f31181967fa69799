/*
 * Collects packets by unwrapped sequence number and gives out a frame once its run from first
 * packet to marker has no gap. Each insertion tries to assemble around the new packet and around
 * the one after it. Packets that leave the buffer move their timestamps to a bounded history,
 * which serves both to find where the next frame starts and to turn away late copies. Sequence
 * numbers must come in unwrapped, since both maps rely on their order.
 */
#include "lumeric/rtp/packet_buffer.h"

#include <algorithm>

namespace lumeric {

int64_t SequenceUnwrapper::Unwrap(uint32_t value) {
  const int64_t v = static_cast<int64_t>(value) & (modulus_ - 1);
  if (!last_) {
    last_ = v;
    return v;
  }
  // The distance forward, modulo the range; half the range or more counts as a step back. With 16
  // bits and a last value of 65534, 2 gives a difference of 4 and the result 65538. A late 65530
  // then gives -8 and the result 65530, and the reference stays at 65538.
  int64_t diff = (v - *last_) & (modulus_ - 1);
  if (diff >= modulus_ / 2) diff -= modulus_;
  const int64_t result = *last_ + diff;
  if (result > *last_) last_ = result;  // old values do not move the reference back
  return result;
}

namespace {
constexpr size_t kHistory = 1024;
}

// When the history is full the lowest sequence numbers go first, as they are the least likely to
// be a neighbour of a packet still to come.
void PacketBuffer::Remember(int64_t seq, std::optional<uint32_t> timestamp) {
  history_[seq] = timestamp;
  while (history_.size() > kHistory) history_.erase(history_.begin());
}

// The packet before is looked up among those waiting, then in the history, where an entry without
// a timestamp is padding and so ends whatever came before. If it is in neither, the answer is no:
// it may still arrive and belong to the same frame, and a frame cut short at the front must not be
// given out.
bool PacketBuffer::StartsFrame(const Packet& p) const {
  if (p.payload.frame_start) return true;
  if (auto it = packets_.find(p.seq - 1); it != packets_.end()) return it->second.timestamp != p.timestamp;
  if (auto it = history_.find(p.seq - 1); it != history_.end()) return !it->second || *it->second != p.timestamp;
  return false;
}

// Works from any packet of the frame. No result with `failed` untouched means that packets are
// still awaited; `failed` is set only when the run was whole but its payloads could not be joined.
std::optional<AssembledFrame> PacketBuffer::TryAssemble(int64_t seq, bool* failed) {
  auto it = packets_.find(seq);
  if (it == packets_.end()) return std::nullopt;
  const uint32_t ts = it->second.timestamp;
  // Back to the frame's first packet.
  auto first = it;
  while (!StartsFrame(first->second)) {
    // Checked before stepping back, as there is nothing before the first element of the map.
    if (first == packets_.begin()) return std::nullopt;
    auto prev = std::prev(first);
    if (prev->first != first->first - 1 || prev->second.timestamp != ts) return std::nullopt;
    first = prev;
  }
  // On to its last.
  auto last = it;
  while (!last->second.marker) {
    auto next = std::next(last);
    if (next == packets_.end() || next->first != last->first + 1 || next->second.timestamp != ts) return std::nullopt;
    // A packet that starts a frame of the same timestamp (a VP9 picture sent again) ends this run.
    if (next->second.payload.frame_start) return std::nullopt;
    last = next;
  }
  AssembledFrame frame;
  frame.first_seq = first->first;
  frame.last_seq = last->first;
  frame.rtp_timestamp = ts;
  frame.payload_type = first->second.payload_type;
  frame.first_arrival_us = first->second.arrival_us;
  std::vector<const DepacketizedPayload*> parts;
  for (auto p = first;; ++p) {
    const Packet& packet = p->second;
    parts.push_back(&packet.payload);
    frame.key_frame |= packet.payload.key_frame;
    if (packet.payload.width > 0) {
      frame.width = packet.payload.width;
      frame.height = packet.payload.height;
    }
    frame.temporal_idx = packet.payload.temporal_idx;
    frame.spatial_layers = std::max(frame.spatial_layers, packet.payload.spatial_idx + 1);
    frame.last_arrival_us = std::max(frame.last_arrival_us, packet.arrival_us);
    frame.retransmitted |= packet.retransmitted;
    const DepacketizedPayload& pl = packet.payload;
    // These fields are taken from the first packet alone, while the sizes, differences and flags
    // around them gather over the whole run.
    if (p == first) {
      frame.picture_id = pl.picture_id;
      frame.picture_id_bits = pl.picture_id_bits;
      frame.tl0_pic_idx = pl.tl0_pic_idx;
      frame.layer_sync = pl.layer_sync;
      frame.flexible = pl.flexible;
    }
    if (pl.group_of_frames) frame.group_of_frames = pl.group_of_frames;
    frame.reference_diffs.insert(frame.reference_diffs.end(), pl.reference_diffs.begin(), pl.reference_diffs.end());
    // Packets that carry the same descriptor frame add its references once.
    if (pl.descriptor_frame &&
        std::find(frame.descriptor_frames.begin(), frame.descriptor_frames.end(), *pl.descriptor_frame) ==
            frame.descriptor_frames.end()) {
      frame.descriptor_frames.push_back(*pl.descriptor_frame);
      frame.descriptor_references.insert(frame.descriptor_references.end(), pl.descriptor_references.begin(),
                                         pl.descriptor_references.end());
    }
    if (p == last) break;
  }
  // The parts point into the packets in the map, so the payloads must be joined before the loop
  // below erases them. The packets go even when joining fails, otherwise the same broken run would
  // be tried again.
  std::optional<std::vector<uint8_t>> data = AssembleFrame(codec_, parts);
  for (auto p = first, end = std::next(last); p != end;) {
    Remember(p->first, p->second.timestamp);
    p = packets_.erase(p);
  }
  if (!data) {
    *failed = true;
    return std::nullopt;
  }
  frame.data = std::move(*data);
  return frame;
}

PacketBuffer::Result PacketBuffer::Insert(Packet packet) {
  Result result;
  // Copied out first, because the packet is moved into the map below.
  const int64_t seq = packet.seq;
  if (packets_.count(seq) || history_.count(seq)) return result;  // a duplicate
  // The packets dropped here are remembered too, so later copies of them are refused. The new
  // packet is still stored, in the emptied buffer.
  if (packets_.size() >= max_packets_) {
    for (const auto& [s, p] : packets_) Remember(s, p.timestamp);
    packets_.clear();
    result.key_frame_needed = true;
  }
  packets_.emplace(seq, std::move(packet));
  // The packet may complete its own frame, and (ending the one before) make the next one's start known.
  for (int64_t s : {seq, seq + 1}) {
    bool failed = false;
    if (auto frame = TryAssemble(s, &failed)) result.frames.push_back(std::move(*frame));
    result.key_frame_needed |= failed;
  }
  return result;
}

// Padding may be all that was missing to know that the waiting packet after it starts a frame, so
// only that neighbour is tried.
PacketBuffer::Result PacketBuffer::InsertPadding(int64_t seq) {
  Result result;
  if (packets_.count(seq) || history_.count(seq)) return result;
  Remember(seq, std::nullopt);
  bool failed = false;
  if (auto frame = TryAssemble(seq + 1, &failed)) result.frames.push_back(std::move(*frame));
  result.key_frame_needed = failed;
  return result;
}

// Dropped packets go to the history, so that the packet at `seq` can still be recognised as a
// frame's start by its predecessor's timestamp.
void PacketBuffer::ClearBefore(int64_t seq) {
  while (!packets_.empty() && packets_.begin()->first < seq) {
    Remember(packets_.begin()->first, packets_.begin()->second.timestamp);
    packets_.erase(packets_.begin());
  }
}

}  // namespace lumeric
