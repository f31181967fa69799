/*
 * Holds packets of each kind back while the bytes given to that kind's channel and not yet
 * reported sent exceed a threshold. New packets and sent reports both lead to drain, which sends
 * from the front of the queue and answers each waiting reply. Reliable packets then move to the
 * retry buffer, from which a resumption takes them. Nothing here locks, so calls must not overlap.
 */
#include "rtc_engine/data_send_queues.h"

#include "runtime/log.h"

namespace velmora::rtc_engine {
namespace {
constexpr const char* kSendQueuesTarget = "velmora::rtc_engine::rtc_session";
}

void ReliableRetryBuffer::push(std::vector<uint8_t> data, uint32_t sequence) {
  // The size is read first, because the move below empties the vector.
  total_bytes_ += data.size();
  entries_.push_back(Entry{std::move(data), sequence});
}

void ReliableRetryBuffer::trim_to(uint64_t sent) {
  // Sizes 100, 200 and 300 trimmed to 350 lose the first two: 600, then 500, then 300 remain.
  while (total_bytes_ > sent && !entries_.empty()) {
    total_bytes_ -= entries_.front().data.size();
    entries_.pop_front();
  }
}

std::vector<ReliableRetryBuffer::Entry> ReliableRetryBuffer::take_after(uint32_t last_sequence) {
  std::vector<Entry> out;
  if (entries_.empty()) return out;
  const uint32_t first = entries_.front().sequence;
  const uint32_t next = last_sequence + 1;
  // With last_sequence 5 and a first entry of 8, next is 6 and the warning counts 8 - 5 - 1 = 2
  // missing. The entries still held are returned all the same.
  if (first > next) {
    VX_WARN(kSendQueuesTarget, "Wrong packet sequence while retrying: " + std::to_string(first) + " > " +
                                   std::to_string(next) + ", " + std::to_string(first - last_sequence - 1) +
                                   " packets missing");
  }
  for (auto& entry : entries_) {
    if (entry.sequence > last_sequence) out.push_back(std::move(entry));
  }
  entries_.clear();
  total_bytes_ = 0;
  return out;
}

void DataSendQueues::push(DataPacketKind kind, SendEntry entry, uint64_t threshold) {
  side(kind).queue.push_back(std::move(entry));
  drain(kind, threshold);
}

void DataSendQueues::drain(DataPacketKind kind, uint64_t threshold) {
  Side& s = side(kind);
  // The test comes before the packet is counted, so one packet may overshoot. At threshold 1000
  // with 1000 buffered, a 500-byte packet still goes out; the next waits until reports bring 1500
  // down to 1000 or less.
  while (s.buffered_amount <= threshold && !s.queue.empty()) {
    SendEntry entry = std::move(s.queue.front());
    s.queue.pop_front();
    s.buffered_amount += entry.data.size();
    const bool accepted = send_(kind, entry.data);
    // Bytes the channel refused never reach its buffer, so they are not waited for: counting them
    // would hold the queue above the threshold for good.
    if (!accepted) s.buffered_amount -= entry.data.size();
    if (entry.reply) {
      (void)entry.reply->send(accepted ? EngineResult<void>::success()
                                       : EngineResult<void>::failure(
                                             EngineError::internal("failed to send data packet: Send")));
    }
    // The data is moved last, since the send and the size accounting above still read it.
    if (kind == DataPacketKind::Reliable) retry_.push(std::move(entry.data), entry.sequence);
  }
}

void DataSendQueues::buffered_amount_change(DataPacketKind kind, uint64_t sent, uint64_t threshold) {
  Side& s = side(kind);
  // Without this check the unsigned subtraction would wrap to a huge amount and block the queue.
  if (s.buffered_amount < sent) {
    VX_ERROR(kSendQueuesTarget, std::string("unexpected buffer size detected: ") +
                                    (kind == DataPacketKind::Reliable ? "reliable" : "lossy") +
                                    "_buffered_amount=" + std::to_string(s.buffered_amount) +
                                    ", sent=" + std::to_string(sent));
    s.buffered_amount = 0;
  } else {
    s.buffered_amount -= sent;
  }
  drain(kind, threshold);
  if (kind == DataPacketKind::Reliable) retry_.trim_to(sent);
}

// The retry buffer is empty afterwards; entries passed to push again return to it once drained.
std::vector<SendEntry> DataSendQueues::retry_from(uint32_t last_sequence) {
  std::vector<SendEntry> out;
  for (auto& e : retry_.take_after(last_sequence)) out.push_back(SendEntry{std::nullopt, std::move(e.data), e.sequence});
  return out;
}

}  // namespace velmora::rtc_engine
