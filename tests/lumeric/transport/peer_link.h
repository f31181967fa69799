// Two ICE transports in one process, wired to each other the way signalling would wire them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumeric/base/thread.h"
#include "lumeric/transport/ice_transport.h"

namespace lumeric::transport {

// The network thread every transport of a test runs on, as the transports of one factory do. It
// lives for the process (transports of one test may be closed by the next one's start).
inline Thread* TestNetworkThread() {
  static Thread* thread = [] {
    Thread* t = Thread::CreateWithSocketServer().release();
    t->SetName("network_thread");
    t->Start();
    return t;
  }();
  return thread;
}

// Waits for a condition that other threads change under `mutex`.
class Waiter {
 public:
  template <typename Fn>
  void Update(Fn&& fn) {
    {
      std::lock_guard lock(mutex_);
      fn();
    }
    cv_.notify_all();
  }
  template <typename Pred>
  bool Wait(std::chrono::milliseconds timeout, Pred&& pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, pred);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class IcePeer {
 public:
  explicit IcePeer(bool controlling, IceConfig config = Loopback(), Thread* network = TestNetworkThread()) {
    IceCallbacks callbacks;
    callbacks.on_candidate = [this](const std::string& c) {
      std::function<void(const std::string&)> sink;
      waiter.Update([&] {
        ++candidates_;
        sink = candidate_sink;
      });
      if (sink) sink(c);
    };
    callbacks.on_gathering_state = [this](IceGatheringState s) {
      waiter.Update([&] { gathering_ = s; });
    };
    callbacks.on_state = [this](IceState s) {
      waiter.Update([&] { states_.push_back(s); });
    };
    callbacks.on_packet = [this](const uint8_t* data, size_t size, int64_t arrival_us) {
      std::function<void(const uint8_t*, size_t)> sink;
      waiter.Update([&] {
        packets_.emplace_back(data, data + size);
        arrivals_.push_back(arrival_us);
        sink = packet_sink;
      });
      if (sink) sink(data, size);
    };
    callbacks.on_candidate_error = [this](const std::string&, int, const std::string&) {
      waiter.Update([&] { ++candidate_errors_; });
    };
    transport = IceTransport::Create(network, config, controlling, std::move(callbacks));
  }

  static IceConfig Loopback() {
    IceConfig config;
    config.force_loopback = true;
    return config;
  }

  IceState state() {
    std::lock_guard lock(waiter.mutex());
    return states_.empty() ? IceState::kNew : states_.back();
  }
  // Every state reported so far, in order.
  std::vector<IceState> states() {
    std::lock_guard lock(waiter.mutex());
    return states_;
  }
  int candidates() {
    std::lock_guard lock(waiter.mutex());
    return candidates_;
  }
  // When each packet arrived, in the order they were delivered.
  std::vector<int64_t> arrivals() {
    std::lock_guard lock(waiter.mutex());
    return arrivals_;
  }
  // When the first packet equal to `packet` arrived, if it did.
  std::optional<int64_t> ArrivalOf(const std::vector<uint8_t>& packet) {
    std::lock_guard lock(waiter.mutex());
    for (size_t i = 0; i < packets_.size(); ++i) {
      if (packets_[i] == packet) return arrivals_[i];
    }
    return std::nullopt;
  }
  int candidate_errors() {
    std::lock_guard lock(waiter.mutex());
    return candidate_errors_;
  }
  bool WaitState(IceState s, std::chrono::milliseconds timeout) {
    return waiter.Wait(timeout, [&] { return !states_.empty() && states_.back() == s; });
  }
  bool WaitGathering(IceGatheringState s, std::chrono::milliseconds timeout) {
    return waiter.Wait(timeout, [&] { return gathering_ == s; });
  }
  bool WaitPacket(const std::vector<uint8_t>& packet, std::chrono::milliseconds timeout) {
    return waiter.Wait(timeout, [&] {
      for (const auto& p : packets_) {
        if (p == packet) return true;
      }
      return false;
    });
  }

  Waiter waiter;
  // Set before gathering; called on the network thread.
  std::function<void(const std::string&)> candidate_sink;
  std::function<void(const uint8_t*, size_t)> packet_sink;
  std::unique_ptr<IceTransport> transport;

 private:
  int candidates_ = 0;
  int candidate_errors_ = 0;
  IceGatheringState gathering_ = IceGatheringState::kNew;
  std::vector<IceState> states_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<int64_t> arrivals_;
};

struct IcePair {
  IcePair() = default;
  // `a` on a network thread of its own. Each side's candidates then reach the other in a task on the
  // other's thread: a call from one network thread into the other, made while that one calls into
  // the first with a candidate of its own, would wait for ever.
  explicit IcePair(Thread* a_network) : a(true, IcePeer::Loopback(), a_network), a_network_(a_network) {}
  ~IcePair() {
    if (a_network_ == nullptr) return;
    // No candidate task outlives the pair: none is made from here on, and those made run first.
    a.waiter.Update([&] { a.candidate_sink = nullptr; });
    b.waiter.Update([&] { b.candidate_sink = nullptr; });
    a_network_->BlockingCall([] {});
    TestNetworkThread()->BlockingCall([] {});
    a_network_->BlockingCall([] {});
  }

  IcePeer a{true};
  IcePeer b{false};

  void Start() {
    if (a_network_ != nullptr) {
      a.candidate_sink = [this](const std::string& c) {
        TestNetworkThread()->PostTask([this, c] { b.transport->AddRemoteCandidate(c); });
      };
      b.candidate_sink = [this](const std::string& c) {
        a_network_->PostTask([this, c] { a.transport->AddRemoteCandidate(c); });
      };
    } else {
      a.candidate_sink = [this](const std::string& c) { b.transport->AddRemoteCandidate(c); };
      b.candidate_sink = [this](const std::string& c) { a.transport->AddRemoteCandidate(c); };
    }
    Exchange();
  }
  void Exchange() {
    a.transport->SetRemoteCredentials(b.transport->local_credentials());
    b.transport->SetRemoteCredentials(a.transport->local_credentials());
    a.transport->StartGathering();
    b.transport->StartGathering();
  }
  void Restart() {
    a.transport->Restart();
    b.transport->Restart();
    Exchange();
  }
  bool WaitConnected(std::chrono::milliseconds timeout) {
    return a.WaitState(IceState::kConnected, timeout) && b.WaitState(IceState::kConnected, timeout);
  }

 private:
  Thread* a_network_ = nullptr;
};

}  // namespace lumeric::transport
