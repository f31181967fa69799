// Records what a data channel reports, and the messages the tests send.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "lumeric/transport/sctp_transport.h"
#include "peer_link.h"

namespace lumeric::transport {

using namespace std::chrono_literals;

struct Message {
  std::vector<uint8_t> bytes;
  bool binary;
  bool operator==(const Message&) const = default;
};

// Records what one channel reports.
class ChannelProbe {
 public:
  explicit ChannelProbe(std::shared_ptr<DataChannel> c) : channel(std::move(c)) {
    DataChannelCallbacks callbacks;
    callbacks.on_state = [this](DataChannelState s) {
      waiter.Update([&] {
        states.push_back(s);
        EXPECT_EQ(channel->state(), s);  // already updated when reported
      });
    };
    callbacks.on_message = [this](const uint8_t* data, size_t size, bool binary) {
      waiter.Update([&] { messages.push_back({std::vector<uint8_t>(data, data + size), binary}); });
    };
    callbacks.on_buffered_amount_change = [this](uint64_t sent) {
      waiter.Update([&] {
        reported_sent += sent;
        ++reports;
      });
    };
    channel->SetCallbacks(std::move(callbacks));
  }
  ~ChannelProbe() { channel->SetCallbacks({}); }

  bool WaitState(DataChannelState s, std::chrono::milliseconds timeout = 10s) {
    // A channel made on an open association may report Open before its callbacks are set: the
    // state it shows counts then.
    return waiter.Wait(timeout, [&] { return channel->state() == s && (states.empty() || states.back() == s); });
  }
  // The states reported, once there are `count` of them (or the timeout passed): a channel's state
  // changes before its callback reports it, so a wait for the state can end before the report.
  std::vector<DataChannelState> ReportedStates(size_t count, std::chrono::milliseconds timeout = 10s) {
    waiter.Wait(timeout, [&] { return states.size() >= count; });
    std::lock_guard lock(waiter.mutex());
    return states;
  }
  bool WaitMessages(size_t count, std::chrono::milliseconds timeout = 20s) {
    return waiter.Wait(timeout, [&] { return messages.size() >= count; });
  }
  bool WaitReported(uint64_t bytes, std::chrono::milliseconds timeout = 20s) {
    return waiter.Wait(timeout, [&] { return reported_sent >= bytes; });
  }

  std::vector<Message> Messages() {
    std::lock_guard lock(waiter.mutex());
    return messages;
  }
  uint64_t Reported() {
    std::lock_guard lock(waiter.mutex());
    return reported_sent;
  }

  std::shared_ptr<DataChannel> channel;
  Waiter waiter;
  std::vector<DataChannelState> states;
  std::vector<Message> messages;
  uint64_t reported_sent = 0;
  int reports = 0;
};

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// The messages the session sends: 1 byte, 16 KiB and 64,000 bytes, plus text and empty ones.
inline std::vector<Message> SessionMessages(uint8_t seed) {
  return {{Pattern(1, seed), true},
          {Pattern(16 * 1024, seed), true},
          {Pattern(64000, seed), true},
          {{'h', 'i'}, false},
          {{}, true},
          {{}, false},
          {Pattern(64000, uint8_t(seed + 1)), true}};
}

inline uint64_t TotalBytes(const std::vector<Message>& messages) {
  uint64_t total = 0;
  for (const auto& m : messages) total += m.bytes.size();
  return total;
}

}  // namespace lumeric::transport
