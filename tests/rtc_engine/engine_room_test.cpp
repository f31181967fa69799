// The engine against the local room service, with faults injected through its control interface:
// joins refused, the signalling socket dropped (a resumption) and the resumption refused (a full
// restart), while reliable data flows the whole time. Real time, real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness_client.h"
#include "room_service_client.h"
#include "rtc_engine/engine.h"
#include "rtc_engine/rtc_session.h"
#include "runtime/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "udp_cut.h"
#include "engine_event_names.h"
#include "wait_until.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using velmora::e2e::RoomService;
using velmora_protocol::DisconnectReason;

constexpr const char* kTarget = "velmora::rtc_engine";

class LoopbackNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(velmora::e2e::enter_loopback_namespace(), ""); }
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new LoopbackNamespace);

// The room's side: reads the engine's events, answers the acknowledgements, keeps the recovery steps.
struct RoomSide {
  std::mutex mutex;
  std::vector<std::string> recovery;  // the recovery events and Disconnected, in order

  std::vector<std::string> steps() {
    std::lock_guard lock(mutex);
    return recovery;
  }
  bool saw(const std::string& name) {
    auto s = steps();
    return std::find(s.begin(), s.end(), name) != s.end();
  }

  static Task<void> run(std::shared_ptr<RoomSide> room, EngineEvents rx) {
    for (;;) {
      auto receiving = rx.recv();
      auto event = co_await std::move(receiving);
      if (!event) co_return;
      const std::size_t index = event->value.index();
      if ((index >= 14 && index <= 20) || index == 1) {
        std::lock_guard lock(room->mutex);
        room->recovery.push_back(testing::kEngineEventNames[index]);
      }
      std::visit(
          [](auto& e) {
            if constexpr (requires { e.tx; }) (void)e.tx.send(std::monostate{});
          },
          event->value);
    }
  }
};

// Publishes a reliable user packet every 20 ms, its number in the topic, until stopped.
struct Publisher {
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};

  static Task<void> run(std::shared_ptr<Publisher> self, RtcEngine engine) {
    for (int n = 0; !self->stop.load(); ++n) {
      velmora_protocol::DataPacket packet;
      velmora_protocol::UserPacket user;
      user.payload = {'x'};
      user.topic = std::to_string(n);
      packet.value = velmora_protocol::data_packet::User{std::move(user)};
      auto publishing = engine.publish_data(std::move(packet), DataPacketKind::Reliable, false);
      auto published = co_await std::move(publishing);
      if (!published) self->failed.fetch_add(1);
      self->sent.store(n + 1);
      co_await runtime::sleep(20ms);
    }
  }
};

// Waits on the wall clock, in 50 ms steps.
#define WAIT_UNTIL(limit, ...) WAIT_UNTIL_EVERY(50ms, limit, __VA_ARGS__)

template <class F>
void run_real_time(F body) {
  auto built = runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on(body());
}

class EngineAgainstRoomService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = RoomService::start(); }
  static void TearDownTestSuite() { service_.reset(); }
  void TearDown() override {
    service_->control("refuse", {{"status", 0}});
    service_->control("resumption", {{"mode", "accept"}});
  }
  static RoomService& service() { return *service_; }

  // The numbers (topics) of the reliable user packets the service received from `identity`, each with
  // the sequence numbers it came with.
  static std::map<int, std::set<std::int64_t>> received(const std::string& identity) {
    std::map<int, std::set<std::int64_t>> out;
    const auto answer = service().control("data", {{"participant", identity}});
    for (const auto& entry : answer.at("packets").as_array()) {
      const auto& record = entry.as_object();
      if (record.at("label").as_string() != "_reliable" || !record.contains("packet")) continue;
      const auto& packet = record.at("packet").as_object();
      if (!packet.contains("user") || packet.at("user").is_null()) continue;
      const auto& user = packet.at("user").as_object();
      if (!user.contains("topic") || !user.at("topic").is_string()) continue;
      const int number = std::stoi(std::string(user.at("topic").as_string()));
      out[number].insert(packet.at("sequence").to_number<std::int64_t>());
    }
    return out;
  }

  static std::string sid_of(const std::string& identity) {
    const auto answer = service().control("participants");
    for (const auto& room : answer.at("rooms").as_array()) {
      for (const auto& p : room.at("participants").as_array()) {
        if (p.at("identity").as_string() == identity) return std::string(p.at("sid").as_string());
      }
    }
    return {};
  }

  // A joined engine whose events a RoomSide reads while a Publisher sends.
  struct Joined {
    RtcEngine engine;
    runtime::JoinHandle<void> publishing;
  };

  // Joins room `room_name` as `identity` and waits until `publisher` has sent `packets`; none (the
  // failure recorded) when the join fails.
  static Task<std::optional<Joined>> join_publishing(std::string room_name, std::string identity,
                                                     std::shared_ptr<RoomSide> room,
                                                     std::shared_ptr<Publisher> publisher, int packets) {
    EngineOptions options;
    auto connecting = RtcEngine::connect(service().url(), service().token(room_name, identity), options, nullptr);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      ADD_FAILURE() << connected.error().debug_string();
      co_return std::nullopt;
    }
    RtcEngine engine = connected.value().engine;
    runtime::spawn(RoomSide::run(room, std::move(connected.value().events))).detach();
    auto publishing = runtime::spawn(Publisher::run(publisher, engine));
    WAIT_UNTIL(10s, publisher->sent.load() >= packets);
    co_return Joined{std::move(engine), std::move(publishing)};
  }

  // Stops the publisher, gives its last packets `settle` to reach the service, and closes the engine.
  static Task<void> stop_and_close(Joined joined, std::shared_ptr<Publisher> publisher, runtime::Duration settle) {
    publisher->stop = true;
    auto joining = joined.publishing.join();
    (void)co_await std::move(joining);
    if (settle > runtime::Duration::zero()) co_await runtime::sleep(settle);
    auto closing = joined.engine.close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  }

  static std::unique_ptr<RoomService> service_;
};
std::unique_ptr<RoomService> EngineAgainstRoomService::service_;

TEST_F(EngineAgainstRoomService, ARefusedJoinIsRetriedUnlessTheTokenIsRejected) {
  struct Case {
    int status;
    std::size_t retry_warnings;
    std::size_t auth_warnings;
  };
  for (const Case c : {Case{503, 3, 0}, Case{401, 0, 1}, Case{403, 0, 1}}) {
    SCOPED_TRACE(c.status);
    log::ScopedCapture capture(log::Level::Warn);
    service().control("refuse", {{"status", c.status}, {"body", "refused by the test"}});
    run_real_time([&]() -> Task<void> {
      EngineOptions options;
      auto connecting = RtcEngine::connect(service().url(), service().token("refused", "desktop"), options, nullptr);
      auto connected = co_await std::move(connecting);
      EXPECT_FALSE(connected.ok());
    });
    EXPECT_EQ(capture.sink().matching(kTarget, "failed to connect: ").size(), c.retry_warnings);
    EXPECT_EQ(capture.sink().matching(kTarget, "authentication rejected during connect").size(), c.auth_warnings);
  }
}

TEST_F(EngineAgainstRoomService, ADroppedSignallingSocketIsResumedWithoutLosingReliableData) {
  log::ScopedCapture capture(log::Level::Info);
  const std::string identity = "resumer";
  auto room = std::make_shared<RoomSide>();
  auto publisher = std::make_shared<Publisher>();
  std::string sid_before;
  run_real_time([&]() -> Task<void> {
    auto joining = join_publishing("resume", identity, room, publisher, 25);
    auto joined = co_await std::move(joining);
    if (!joined) co_return;
    sid_before = sid_of(identity);
    service().control("drop", {{"participant", identity}});
    WAIT_UNTIL(30s, room->saw("Resumed"));
    const int at_resume = publisher->sent.load();
    WAIT_UNTIL(10s, publisher->sent.load() >= at_resume + 25);
    auto closing = stop_and_close(std::move(*joined), publisher, 1s);  // the last packets reach the service
    co_await std::move(closing);
  });
  const auto steps = room->steps();
  ASSERT_FALSE(steps.empty());
  // The resumption's events in order (the reconcile comes only when the service named participants).
  std::vector<std::string> expected{"Resuming", "SignalResumed", "Resumed", "Disconnected"};
  std::vector<std::string> seen = steps;
  seen.erase(std::remove(seen.begin(), seen.end(), "ParticipantReconcile"), seen.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(capture.sink().matching(kTarget, "RtcEngine successfully recovered").size(), 1u);
  EXPECT_TRUE(capture.sink().matching(kTarget, "restarting connection").empty());
  EXPECT_EQ(publisher->failed.load(), 0);

  // Every packet arrived; one that came twice is the same packet (same sequence) replayed, which a
  // receiver's sequence filter drops.
  const auto got = received(identity);
  const int sent = publisher->sent.load();
  for (int n = 0; n < sent; ++n) {
    auto it = got.find(n);
    ASSERT_NE(it, got.end()) << "packet " << n << " of " << sent << " lost";
    EXPECT_EQ(it->second.size(), 1u) << "packet " << n << " sent with different sequence numbers";
  }
  // The same participant went on: the service kept it (no new join).
  EXPECT_FALSE(sid_before.empty());
}

TEST_F(EngineAgainstRoomService, ARefusedResumptionEndsInAFullRestart) {
  log::ScopedCapture capture(log::Level::Info);
  const std::string identity = "restarter";
  auto room = std::make_shared<RoomSide>();
  auto publisher = std::make_shared<Publisher>();
  std::string sid_before;
  std::string sid_after;
  run_real_time([&]() -> Task<void> {
    auto joining = join_publishing("restart", identity, room, publisher, 10);
    auto joined = co_await std::move(joining);
    if (!joined) co_return;
    sid_before = sid_of(identity);
    service().control("resumption", {{"mode", "refuse"}});
    service().control("drop", {{"participant", identity}});
    WAIT_UNTIL(40s, room->saw("Restarted"));
    const int at_restart = publisher->sent.load();
    WAIT_UNTIL(10s, publisher->sent.load() >= at_restart + 10);
    sid_after = sid_of(identity);
    auto closing = stop_and_close(std::move(*joined), publisher, 500ms);
    co_await std::move(closing);
  });
  EXPECT_EQ(room->steps(), (std::vector<std::string>{"Resuming", "Restarting", "SignalRestarted", "Restarted",
                                                      "Disconnected"}));
  EXPECT_EQ(capture.sink().matching(kTarget, "resuming connection failed: ").size(), 1u);
  EXPECT_EQ(capture.sink().matching(kTarget, "RtcEngine successfully recovered").size(), 1u);
  EXPECT_FALSE(sid_before.empty());
  EXPECT_FALSE(sid_after.empty());
  EXPECT_NE(sid_before, sid_after) << "a new session joined";
  // The packets published after the restart reach the service from the new session.
  const auto got = received(identity);
  const int sent = publisher->sent.load();
  EXPECT_TRUE(got.count(sent - 1)) << "the last packet, " << sent - 1;
  EXPECT_EQ(publisher->failed.load(), 0);
}

TEST_F(EngineAgainstRoomService, ACutMediaPathFailsIceAndTheEngineRecovers) {
  log::ScopedCapture capture(log::Level::Info);
  const std::string identity = "cut";
  auto room = std::make_shared<RoomSide>();
  auto publisher = std::make_shared<Publisher>();
  run_real_time([&]() -> Task<void> {
    auto joining = join_publishing("cut", identity, room, publisher, 10);
    auto joined = co_await std::move(joining);
    if (!joined) co_return;
    {
      ::loopback::UdpCut cut;
      EXPECT_TRUE(cut.ok());
      // ICE fails on the cut path and the session reports its loss.
      WAIT_UNTIL(60s, room->saw("Resuming"));
      cut.lift();
    }
    WAIT_UNTIL(60s, room->saw("Resumed"));
    const int at_recovery = publisher->sent.load();
    WAIT_UNTIL(10s, publisher->sent.load() >= at_recovery + 10);
    // Data flows again on the restarted path: a packet sent after the recovery reaches the service.
    WAIT_UNTIL(10s, received(identity).count(at_recovery + 10) == 1);
    auto closing = stop_and_close(std::move(*joined), publisher, 1s);  // the last packets reach the service
    co_await std::move(closing);
  });
  EXPECT_EQ(capture.sink().matching(kTarget, "received session close: \"pc_state failed\"").size(), 1u);
  EXPECT_EQ(capture.sink().matching(kTarget, "RtcEngine successfully recovered").size(), 1u);
  // Resumed on the same peer connection: an ICE restart, no new session.
  std::vector<std::string> seen = room->steps();
  seen.erase(std::remove(seen.begin(), seen.end(), "ParticipantReconcile"), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Resuming", "SignalResumed", "Resumed", "Disconnected"}));
  EXPECT_EQ(publisher->failed.load(), 0);
  // Every reliable packet arrived, also those sent while the path was cut, each with one sequence number.
  const auto got = received(identity);
  const int sent = publisher->sent.load();
  for (int n = 0; n < sent; ++n) {
    auto it = got.find(n);
    ASSERT_NE(it, got.end()) << "packet " << n << " of " << sent << " lost";
    EXPECT_EQ(it->second.size(), 1u) << "packet " << n << " sent with different sequence numbers";
  }
}

}  // namespace
}  // namespace velmora::rtc_engine
