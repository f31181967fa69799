// For the tests and benches that join rooms of the local room service: a log that drains a room's
// events as the program does (every event kept, and whether the channel ended), the join that starts
// it, and a multi-threaded runtime on the wall clock to run a test's coroutine on.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "room/session/room.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace velmora::room::testing {

struct RoomEventLog {
  std::mutex mutex;
  std::vector<RoomEvent> events;
  bool ended = false;
  // When set, sees each event first; an event it returns false for is not kept (a bench counts its
  // 100 MB of data packets this way instead of holding them).
  std::function<bool(const RoomEvent&)> keep;

  static runtime::Task<void> run(std::shared_ptr<RoomEventLog> self, RoomEvents rx) {
    for (;;) {
      auto receiving = rx.recv();
      auto event = co_await std::move(receiving);
      if (event && self->keep && !self->keep(*event)) continue;
      std::lock_guard lock(self->mutex);
      if (!event) {
        self->ended = true;
        co_return;
      }
      self->events.push_back(std::move(*event));
    }
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    }
    return out;
  }
  template <class T>
  std::optional<T> last() {
    std::lock_guard lock(mutex);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (auto* v = std::get_if<T>(&it->value)) return *v;
    }
    return std::nullopt;
  }
  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

// Connects with `options` (taken by reference: this compiler frees a RoomOptions parameter of a coroutine
// twice) and drains the room's events into `log`; the connect's failure as text when it fails.
inline runtime::Task<std::variant<Room, std::string>> connect_room(std::string url, std::string token,
                                                                   const RoomOptions& options,
                                                                   std::shared_ptr<RoomEventLog> log) {
  auto connecting = Room::connect(std::move(url), std::move(token), options);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connected.error().to_string();
  Room room(std::move(connected.value().first));
  runtime::spawn(RoomEventLog::run(std::move(log), std::move(connected.value().second))).detach();
  co_return room;
}

// The same in a test: none, with the failure reported, when the connect fails.
inline runtime::Task<std::optional<Room>> join_room(std::string url, std::string token, const RoomOptions& options,
                                                    std::shared_ptr<RoomEventLog> log) {
  auto connecting = connect_room(std::move(url), std::move(token), options, std::move(log));
  auto connected = co_await std::move(connecting);
  if (auto* failure = std::get_if<std::string>(&connected)) {
    ADD_FAILURE() << *failure;
    co_return std::nullopt;
  }
  co_return std::move(std::get<Room>(connected));
}

template <class F>
void run_real_time(F body) {
  auto built = runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on(body());
}

}  // namespace velmora::room::testing
