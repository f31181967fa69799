// Feeds one data channel from a queue that holds at most one waiting frame (a newer frame evicts the
// waiting one), sending only while the bytes handed to the channel and not yet reported sent stay
// at or below a threshold. The session uses one for its "_data_track" channel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mpsc.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "webrtc/native/data_channel.h"

namespace velmora::rtc_engine {

using Packet = std::vector<uint8_t>;
using Frame = std::vector<Packet>;

// What the sender needs of a data channel; `channel_port` makes one over the binding's channel.
struct DataChannelPort {
  std::string label;
  std::function<bool(std::span<const uint8_t>)> send;  // one binary message; false when refused
  std::function<void(std::function<void(uint64_t)>)> on_buffered_amount_change;
};
DataChannelPort channel_port(const webrtc::DataChannel& channel);

struct SendQueue {
  runtime::Notify notify;
  std::mutex mutex;
  std::deque<Frame> frames;
  size_t max_frames = 1;
};

struct DataChannelSenderOptions {
  DataChannelPort dc;
  runtime::watch::Receiver<bool> close_rx;
  uint64_t buffered_amount_threshold = 0;
};

class DataChannelSender {
 public:
  static std::pair<DataChannelSender, std::shared_ptr<SendQueue>> create(DataChannelSenderOptions options);

  // The evicted frame, if the queue was full; a frame without packets is ignored.
  static std::optional<Frame> push(SendQueue& queue, Frame frame);
  static std::vector<Frame> take_queue(SendQueue& queue);

  static runtime::Task<void> send_task(DataChannelSender sender);

  DataChannelSender(DataChannelSender&&) noexcept = default;

 private:
  using SentChannel = std::pair<runtime::mpsc::UnboundedSender<uint64_t>, runtime::mpsc::UnboundedReceiver<uint64_t>>;
  DataChannelSender(DataChannelSenderOptions options, std::shared_ptr<SendQueue> queue, SentChannel sent);
  void drain();

  std::deque<Packet> pending_;
  std::shared_ptr<SendQueue> queue_;
  runtime::mpsc::UnboundedSender<uint64_t> sent_tx_;
  runtime::mpsc::UnboundedReceiver<uint64_t> sent_rx_;
  runtime::watch::Receiver<bool> close_rx_;
  DataChannelPort dc_;
  uint64_t buffered_amount_threshold_;
  uint64_t tracked_buffered_amount_ = 0;
};

}  // namespace velmora::rtc_engine
