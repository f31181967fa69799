/*
 * Sends frames, each a group of packets, over a data channel from a bounded queue that gives up
 * its oldest frame when full. Producers push into the shared queue and wake the send task, which
 * takes one frame at a time and sends its packets while the tracked bytes stay within the
 * threshold. The channel's callback only forwards sent amounts to the task, so the pending packets
 * and the tracked amount belong to the task alone and just the queue needs a lock. A change on the
 * close receiver ends the task.
 */
#include "rtc_engine/dc_sender.h"

#include "runtime/log.h"
#include "runtime/select.h"

namespace velmora::rtc_engine {
namespace {

constexpr const char* kDcSenderTarget = "velmora::rtc_engine::dc_sender";

std::optional<Frame> try_take_front(SendQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (queue.frames.empty()) return std::nullopt;
  Frame frame = std::move(queue.frames.front());
  queue.frames.pop_front();
  return frame;
}

// The next frame of the queue; waits for a push when the queue is empty.
runtime::Task<Frame> next_frame(SendQueue& queue) {
  for (;;) {
    // Obtained before the queue is checked, so that a push between the check and the wait is not
    // missed. A wake carries no frame, hence the loop back to the queue.
    auto notified = queue.notify.notified();
    if (auto frame = try_take_front(queue)) co_return std::move(*frame);
    co_await notified.wait();
  }
}

}  // namespace

DataChannelPort channel_port(const webrtc::DataChannel& channel) {
  DataChannelPort port;
  port.label = channel.label();
  // Each lambda holds its own copy of the channel handle, so the port does not depend on the
  // reference passed in.
  port.send = [channel](std::span<const uint8_t> data) {
    return channel.send(webrtc::DataBuffer{data, true}).ok();
  };
  port.on_buffered_amount_change = [channel](std::function<void(uint64_t)> cb) {
    channel.on_buffered_amount_change(std::move(cb));
  };
  return port;
}

// The caller gets the same queue the sender reads, so frames may be pushed before the send task
// starts.
std::pair<DataChannelSender, std::shared_ptr<SendQueue>> DataChannelSender::create(DataChannelSenderOptions options) {
  auto queue = std::make_shared<SendQueue>();
  return {DataChannelSender(std::move(options), queue, runtime::mpsc::unbounded_channel<uint64_t>()), queue};
}

DataChannelSender::DataChannelSender(DataChannelSenderOptions options, std::shared_ptr<SendQueue> queue,
                                     SentChannel sent)
    : queue_(std::move(queue)),
      sent_tx_(std::move(sent.first)),
      sent_rx_(std::move(sent.second)),
      close_rx_(std::move(options.close_rx)),
      dc_(std::move(options.dc)),
      buffered_amount_threshold_(options.buffered_amount_threshold) {}

std::optional<Frame> DataChannelSender::push(SendQueue& queue, Frame frame) {
  // An empty frame neither enters the queue nor pushes another out.
  if (frame.empty()) return std::nullopt;
  std::optional<Frame> evicted;
  {
    std::lock_guard lock(queue.mutex);
    // With max_frames 3 and A, B, C queued, pushing D returns A and leaves B, C, D.
    if (queue.frames.size() >= queue.max_frames) {
      evicted = std::move(queue.frames.front());
      queue.frames.pop_front();
    }
    queue.frames.push_back(std::move(frame));
  }
  // Notified after the unlock, so the woken task does not run into a mutex still held here.
  queue.notify.notify_one();
  return evicted;
}

std::vector<Frame> DataChannelSender::take_queue(SendQueue& queue) {
  std::lock_guard lock(queue.mutex);
  std::vector<Frame> out(std::make_move_iterator(queue.frames.begin()), std::make_move_iterator(queue.frames.end()));
  // Moving the frames out leaves empty shells in the deque, which would still count towards
  // max_frames.
  queue.frames.clear();
  return out;
}

void DataChannelSender::drain() {
  // Packets left over when the threshold is passed stay in pending_ until a sent report lowers the
  // amount. A refused packet is already out of pending_ and is not tried again.
  while (tracked_buffered_amount_ <= buffered_amount_threshold_ && !pending_.empty()) {
    Packet packet = std::move(pending_.front());
    pending_.pop_front();
    tracked_buffered_amount_ += packet.size();
    if (!dc_.send(packet)) {
      VX_ERROR(kDcSenderTarget, "Failed to send data: failed to send data, dc not open? send buffer is full ?");
      // A refused packet never enters the channel's buffer, so no report will take it off again.
      tracked_buffered_amount_ -= packet.size();
    }
  }
}

// Takes the sender by value, so the coroutine owns its state for the whole run.
runtime::Task<void> DataChannelSender::send_task(DataChannelSender self) {
  VX_DEBUG(kDcSenderTarget, "Send task started for data channel '" + self.dc_.label + "'");
  {
    // The callback can outlive the task, so it holds only a weak sender; once the task's own
    // sender is gone, the upgrade fails and the report is dropped.
    auto weak = self.sent_tx_.downgrade();
    self.dc_.on_buffered_amount_change([weak](uint64_t sent) {
      if (auto tx = weak.upgrade()) (void)tx->send(sent);
    });
  }
  bool reports_open = true;
  for (;;) {
    // Frames are left in the shared queue until the previous one is fully handed over, because
    // only there can a push still replace old ones with newer ones.
    const bool want_frame = self.pending_.empty() && self.tracked_buffered_amount_ <= self.buffered_amount_threshold_;
    enum : std::size_t { kSent, kFrame, kClosed };
    auto r = co_await runtime::select(runtime::branch_if(reports_open, self.sent_rx_.recv()),
                                      runtime::branch_if(want_frame, next_frame(*self.queue_)),
                                      self.close_rx_.changed());
    if (r.index() == kSent) {
      auto sent = std::move(r.template get<kSent>());
      if (!sent) {
        // A closed report channel would complete its receive at once every time; switching the
        // branch off keeps the loop from spinning.
        reports_open = false;
        continue;
      }
      // A report above the tracked amount would wrap the unsigned subtraction and stop all
      // sending, so the amount restarts at zero.
      if (*sent > self.tracked_buffered_amount_) {
        VX_ERROR(kDcSenderTarget, "Unexpected buffer amount");
        self.tracked_buffered_amount_ = 0;
      } else {
        self.tracked_buffered_amount_ -= *sent;
      }
      self.drain();
    } else if (r.index() == kFrame) {
      for (auto& packet : r.template get<kFrame>()) self.pending_.push_back(std::move(packet));
      self.drain();
    } else {
      break;
    }
  }
  // Empties the shared queue and counts its bytes; packets already moved to pending_ are not in
  // the figure.
  auto left = take_queue(*self.queue_);
  if (!left.empty()) {
    uint64_t bytes = 0;
    for (const auto& frame : left)
      for (const auto& p : frame) bytes += p.size();
    VX_INFO(kDcSenderTarget, std::to_string(bytes) + " byte(s) remain in queue");
  }
  VX_DEBUG(kDcSenderTarget, "Send task ended for data channel '" + self.dc_.label + "'");
}

}  // namespace velmora::rtc_engine
