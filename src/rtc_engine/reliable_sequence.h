// The duplicate filter of received reliable packets: per sending participant, the last reliable
// sequence passed on; a packet at or below it is a duplicate or arrived out of order.
#pragma once

#include <cstdint>

#include "protocol/messages/data_packet.h"
#include "rtc_engine/utils/ttl_map.h"
#include "runtime/thread_safety.h"

namespace velmora::rtc_engine {

struct ReliableReceiveSequences {
  runtime::BlockingMutex mutex;
  utils::TtlMap<uint32_t> map VX_GUARDED_BY(mutex);
  explicit ReliableReceiveSequences(utils::WallClock clock = utils::system_wall_ticks);
};

enum class SequenceCheck { New, Duplicate };
SequenceCheck check_reliable_sequence(ReliableReceiveSequences& sequences, const velmora_protocol::DataPacket& packet);

}  // namespace velmora::rtc_engine
