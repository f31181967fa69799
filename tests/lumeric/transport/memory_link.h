// An in-memory datagram link between two endpoints: packets are delivered in order on a thread of
// the link's own (never inside the sender's call), can be dropped to imitate loss, and can be held
// back (a peer that reads nothing for a while) and then let through in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumeric::transport {

class MemoryLink {
 public:
  using Receiver = std::function<void(const uint8_t*, size_t)>;

  MemoryLink() : thread_([this] { Run(); }) {}
  ~MemoryLink() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Side 0 sends to side 1 and the other way round.
  void SetReceiver(int side, Receiver receiver) {
    std::lock_guard lock(mutex_);
    receivers_[side] = std::move(receiver);
  }
  // Drops the next `count` packets that `side` sends.
  void DropNext(int side, int count) {
    std::lock_guard lock(mutex_);
    drop_[side] = count;
  }
  // While held, packets queue up and nothing is delivered either way.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool Send(int side, const uint8_t* data, size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      if (drop_[side] > 0) {
        --drop_[side];
        return true;
      }
      queue_.push_back({1 - side, std::vector<uint8_t>(data, data + size)});
    }
    cv_.notify_all();
    return true;
  }

 private:
  struct Packet {
    int to;
    std::vector<uint8_t> bytes;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || (!held_ && !queue_.empty()); });
      if (stopped_) return;
      Packet p = std::move(queue_.front());
      queue_.pop_front();
      Receiver receiver = receivers_[p.to];
      lock.unlock();
      if (receiver) receiver(p.bytes.data(), p.bytes.size());
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  Receiver receivers_[2];
  int drop_[2] = {0, 0};
  bool stopped_ = false;
  bool held_ = false;
  std::thread thread_;
};

}  // namespace lumeric::transport
