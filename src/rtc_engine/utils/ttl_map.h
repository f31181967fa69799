// A map from a text key to a value whose entries expire a fixed time after they were last written.
// Times come from the wall clock (which can go backwards), in 100 ns ticks; tests give their own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora::rtc_engine::utils {

using WallClock = std::function<int64_t()>;  // 100 ns ticks since the epoch
int64_t system_wall_ticks();
void log_clock_anomaly();

template <class V>
class TtlMap {
 public:
  explicit TtlMap(std::chrono::nanoseconds ttl, WallClock clock = system_wall_ticks)
      : ttl_(ttl.count() / 100), clock_(std::move(clock)), last_cleanup_(clock_()) {}

  // Stores `value` under `key`, expiring ttl from now; nothing is stored when the clock went back
  // behind the last sweep.
  void insert(const std::string& key, V value) {
    const int64_t now = clock_();
    if (now < last_cleanup_) {
      log_clock_anomaly();
      return;
    }
    if (now - last_cleanup_ > ttl_ / 2) remove_expired_at(now);
    entries_[key] = Entry{std::move(value), now + ttl_};
  }

  // The live value of `key`; an expired entry is removed on the spot.
  std::optional<V> get(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expires_at < clock_()) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  void remove_expired() { remove_expired_at(clock_()); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, entry] : entries_) f(key, entry.value);
  }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    V value;
    int64_t expires_at;
  };
  void remove_expired_at(int64_t now) {
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at < now; });
    last_cleanup_ = now;
  }

  int64_t ttl_;
  WallClock clock_;
  int64_t last_cleanup_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmora::rtc_engine::utils
