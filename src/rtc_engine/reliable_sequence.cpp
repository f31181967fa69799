/*
 * Accepts or refuses a reliable packet by comparing it with the one sequence remembered per
 * sender, under the mutex.
 */
#include "rtc_engine/reliable_sequence.h"

#include <chrono>

#include "runtime/log.h"

namespace velmora::rtc_engine {

ReliableReceiveSequences::ReliableReceiveSequences(utils::WallClock clock)
    : map(std::chrono::seconds(30), std::move(clock)) {}

SequenceCheck check_reliable_sequence(ReliableReceiveSequences& sequences, const velmora_protocol::DataPacket& packet) {
  // Without a sequence or sender sid nothing can be compared, so the packet passes unrecorded.
  if (packet.sequence == 0 || packet.participant_sid.empty()) return SequenceCheck::New;
  runtime::BlockingLock lock(sequences.mutex);
  // After 7, both 7 and 5 are refused; 9 passes and becomes the mark.
  if (auto last = sequences.map.get(packet.participant_sid); last && packet.sequence <= *last) {
    VX_WARN("velmora::rtc_engine::rtc_session", "Ignoring duplicate/out-of-order reliable data message");
    return SequenceCheck::Duplicate;
  }
  sequences.map.insert(packet.participant_sid, packet.sequence);
  return SequenceCheck::New;
}

}  // namespace velmora::rtc_engine
