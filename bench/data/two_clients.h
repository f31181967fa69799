// Two of our clients, "alice" and "bob", in one room of the local room service, for the data benches.
// The program enters a loopback-only network namespace first (root or `unshare -rn`), then starts the
// service as the whole-system tests do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "room/session/room.h"
#include "room/session/room_data.h"
#include "room/session/room_session.h"
#include "room_event_log.h"
#include "room_service_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::bench {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Keeps the room's events, except raw user packets, which it only counts (bytes and the time of the
// last one), so that 100 MB of them are not held.
struct Listener : room::testing::RoomEventLog {
  std::atomic<uint64_t> user_bytes{0};
  std::atomic<int64_t> last_user_ns{0};

  Listener() {
    keep = [this](const room::RoomEvent& event) {
      auto* data = std::get_if<room::room_event::DataReceived>(&event.value);
      if (!data) return true;
      user_bytes += data->payload.size();
      last_user_ns = SteadyClock::now().time_since_epoch().count();
      return false;
    };
  }
  template <class T>
  std::optional<T> first_on(const std::string& topic) {
    for (auto& e : all<T>()) {
      if (e.topic == topic) return e;
    }
    return std::nullopt;
  }
};

// Polls `condition` every 20 ms for at most `limit`.
template <class F>
runtime::Task<bool> wait_for(F condition, runtime::Duration limit) {
  const auto end = SteadyClock::now() + limit;
  while (!condition()) {
    if (SteadyClock::now() >= end) co_return false;
    co_await runtime::sleep(20ms);
  }
  co_return true;
}

struct Joined {
  std::optional<room::Room> room;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  room::RoomData& data() { return *room->session()->data; }
};

inline runtime::Task<bool> join(e2e::RoomService& service, Joined& joined, std::string room_name, std::string identity) {
  const room::RoomOptions options;
  auto connecting = room::testing::connect_room(service.url(), service.token(room_name, identity), options,
                                                joined.listener);
  auto connected = co_await std::move(connecting);
  if (auto* failure = std::get_if<std::string>(&connected)) {
    std::fprintf(stderr, "%s could not join: %s\n", identity.c_str(), failure->c_str());
    co_return false;
  }
  joined.room.emplace(std::move(std::get<room::Room>(connected)));
  co_return true;
}

inline runtime::Task<void> close(Joined& joined) {
  if (!joined.room) co_return;
  auto closing = joined.room->session()->close(velmora_protocol::DisconnectReason::ClientInitiated);
  (void)co_await std::move(closing);
}

// Packets sent before the receiver's data channel is open are lost: probes until one arrives.
inline runtime::Task<bool> probe(Joined& from, Joined& to, const std::string& topic) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    data_stream::TextStreamOptions options;
    options.topic = topic;
    auto sending = from.data().send_text("ready", options);
    (void)co_await std::move(sending);
    co_await runtime::sleep(250ms);
    if (to.listener->first_on<room::room_event::TextStreamOpened>(topic)) co_return true;
  }
  std::fprintf(stderr, "no probe arrived\n");
  co_return false;
}

// Both in `room_name`, each seeing the other, with data flowing both ways.
inline runtime::Task<bool> join_both(e2e::RoomService& service, Joined& a, Joined& b, const std::string& room_name) {
  if (!co_await join(service, a, room_name, "alice")) co_return false;
  if (!co_await join(service, b, room_name, "bob")) co_return false;
  const bool seen = co_await wait_for(
      [&] {
        return a.room->session()->remote_participant_by_identity("bob").has_value() &&
               b.room->session()->remote_participant_by_identity("alice").has_value();
      },
      10s);
  if (!seen) {
    std::fprintf(stderr, "the two clients do not see each other\n");
    co_return false;
  }
  const bool a_to_b = co_await probe(a, b, "probe-ab");
  const bool b_to_a = co_await probe(b, a, "probe-ba");
  co_return a_to_b && b_to_a;
}

inline double seconds_since(SteadyClock::time_point start, SteadyClock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// What the rounds of a bench measured, and how many gave nothing.
template <class T>
struct Rounds {
  std::vector<T> measured;
  int failed = 0;
};

// Runs `round(1)` .. `round(count)` one after the other (each a coroutine giving what it measured, or
// none when it failed); with `stop_at_failure` the first failed round ends the run.
template <class T, class F>
runtime::Task<Rounds<T>> run_rounds(int count, bool stop_at_failure, const F& round) {
  Rounds<T> out;
  for (int i = 1; i <= count; ++i) {
    std::optional<T> measured = co_await round(i);
    if (measured) {
      out.measured.push_back(std::move(*measured));
      continue;
    }
    ++out.failed;
    if (stop_at_failure) break;
  }
  co_return out;
}

// A bench's whole program: the loopback-only namespace, the local room service, a runtime of two
// workers and `body(service)` on it; its result is the exit code.
template <class F>
int run_bench(const F& body) {
  if (auto error = e2e::enter_loopback_namespace(); !error.empty()) {
    std::fprintf(stderr, "no loopback namespace: %s\n", error.c_str());
    return 1;
  }
  auto service = e2e::RoomService::start();
  auto built = runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error.c_str());
    return 1;
  }
  return built.runtime->block_on(body(*service));
}

}  // namespace velmora::bench
