// The state the data-channel task keeps for the publisher's "_lossy" and "_reliable" channels: one
// send queue per kind bounded by the kind's buffered-amount threshold, the bytes handed to each
// channel and not yet reported sent, and the reliable packets kept for a replay after a resumption.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "rtc_engine/engine_error.h"
#include "rtc_engine/rtc_events.h"
#include "runtime/oneshot.h"

namespace velmora::rtc_engine {

using DataReply = runtime::oneshot::Sender<EngineResult<void>>;

struct SendEntry {
  std::optional<DataReply> reply;
  std::vector<uint8_t> data;
  uint32_t sequence = 0;
};

class ReliableRetryBuffer {
 public:
  struct Entry {
    std::vector<uint8_t> data;
    uint32_t sequence;
  };
  void push(std::vector<uint8_t> data, uint32_t sequence);
  // Drops the oldest entries until at most `sent` bytes remain.
  void trim_to(uint64_t sent);
  // Empties the buffer; returns the entries the service has not received (sequence above
  // `last_sequence`), oldest first, and warns when packets are missing in front of them.
  std::vector<Entry> take_after(uint32_t last_sequence);

  uint64_t total_bytes() const { return total_bytes_; }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
  uint64_t total_bytes_ = 0;
};

class DataSendQueues {
 public:
  // Hands one binary message to the publisher channel of the kind; false when the channel refused it.
  using SendFn = std::function<bool(DataPacketKind, std::span<const uint8_t>)>;

  explicit DataSendQueues(SendFn send) : send_(std::move(send)) {}

  // Appends a pending send and sends what the threshold allows.
  void push(DataPacketKind kind, SendEntry entry, uint64_t threshold);
  // The channel reported `sent` bytes gone: fewer tracked, more sent, the retry buffer trimmed.
  void buffered_amount_change(DataPacketKind kind, uint64_t sent, uint64_t threshold);
  // After a resumption: the reliable packets to send again, without replies.
  std::vector<SendEntry> retry_from(uint32_t last_sequence);

  uint64_t buffered_amount(DataPacketKind kind) const { return side(kind).buffered_amount; }
  size_t queued(DataPacketKind kind) const { return side(kind).queue.size(); }
  const ReliableRetryBuffer& retry_buffer() const { return retry_; }

 private:
  struct Side {
    std::deque<SendEntry> queue;
    uint64_t buffered_amount = 0;
  };
  Side& side(DataPacketKind kind) { return kind == DataPacketKind::Lossy ? lossy_ : reliable_; }
  const Side& side(DataPacketKind kind) const { return kind == DataPacketKind::Lossy ? lossy_ : reliable_; }
  void drain(DataPacketKind kind, uint64_t threshold);

  SendFn send_;
  Side lossy_;
  Side reliable_;
  ReliableRetryBuffer retry_;
};

}  // namespace velmora::rtc_engine
