// Rooms over scripted sessions on the paused clock: a connector whose sessions join at once with a
// join response the test writes, record what they are asked, and let the test push session events;
// the engine's own event sender takes the recovery events the engine would send.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "room/session/room.h"
#include "room/session/room_session.h"
#include "rtc_engine/engine_inner.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "../support/stand_in_session.h"

// A failed condition ends the test's coroutine (gtest's ASSERT macros return, which a coroutine cannot).
#define CO_ASSERT(...)                               \
  if (!(__VA_ARGS__)) {                              \
    ADD_FAILURE() << "failed: " #__VA_ARGS__;        \
    co_return;                                       \
  }

namespace velmora::room::testing {

using namespace std::chrono_literals;
using runtime::Task;

// The target of the room's log records.
inline constexpr const char* kTarget = "velmora::room";

struct Script {
  std::deque<std::optional<rtc_engine::EngineError>> join_errors;  // one per attempt; empty: joins succeed
  velmora_protocol::JoinResponse join_response;
  std::vector<rtc_engine::SessionEvent>
      early_events;  // sent by the session as it joins, before the room exists
  std::vector<velmora_protocol::DisconnectReason> closes;
  std::vector<velmora_protocol::signal_request::Message> requests;
  int attempts = 0;
  std::optional<rtc_engine::SessionEmitter> emitter;  // of the latest session
  std::optional<rtc_engine::EngineError>
      publish_error;  // what publishing data fails with (none: it succeeds)
};

class ScriptedSession final : public testing::StandInSession {
 public:
  explicit ScriptedSession(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Task<void> close(velmora_protocol::DisconnectReason reason) override {
    script_->closes.push_back(reason);
    co_return;
  }
  Task<rtc_engine::EngineResult<void>> publish_data(velmora_protocol::DataPacket, rtc_engine::DataPacketKind,
                                                    bool) override {
    if (script_->publish_error) co_return rtc_engine::EngineResult<void>::failure(*script_->publish_error);
    co_return rtc_engine::EngineResult<void>::success();
  }
  Task<void> send_request(velmora_protocol::signal_request::Message request) override {
    script_->requests.push_back(std::move(request));
    co_return;
  }
  std::string signal_token() const override { return "token"; }
  Task<rtc_engine::EngineResult<velmora_protocol::ReconnectResponse>> resume_signal() override {
    co_return rtc_engine::EngineResult<velmora_protocol::ReconnectResponse>::failure(
        rtc_engine::EngineError::connection("scripted"));
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedConnector final : public rtc_engine::SessionConnector {
 public:
  explicit ScriptedConnector(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Task<rtc_engine::EngineResult<rtc_engine::SessionJoined>> connect(
      std::string, std::string, std::shared_ptr<rtc_engine::VxRuntime>) override {
    ++script_->attempts;
    if (!script_->join_errors.empty()) {
      auto error = std::move(script_->join_errors.front());
      script_->join_errors.pop_front();
      if (error) co_return rtc_engine::EngineResult<rtc_engine::SessionJoined>::failure(*error);
    }
    auto [tx, rx] = runtime::mpsc::unbounded_channel<rtc_engine::SessionEvent>();
    for (auto& e : script_->early_events) (void)tx.send(std::move(e));
    script_->early_events.clear();
    script_->emitter.emplace(tx);
    auto session = std::make_shared<ScriptedSession>(script_);
    co_return rtc_engine::EngineResult<rtc_engine::SessionJoined>::success(
        rtc_engine::SessionJoined{session, script_->join_response, std::move(rx)});
  }

 private:
  std::shared_ptr<Script> script_;
};

inline velmora_protocol::JoinResponse join_response(std::string room_sid = "RM_room") {
  velmora_protocol::JoinResponse join;
  velmora_protocol::Room room;
  room.sid = std::move(room_sid);
  room.name = "demo";
  room.metadata = "m0";
  join.room = room;
  velmora_protocol::ParticipantInfo me;
  me.sid = "PA_me";
  me.identity = "me";
  me.state = 2;
  join.participant = me;
  return join;
}

// What is queued on a listener now, by kind name, then "end" when the channel has ended.
inline std::vector<std::string> queued(RoomEvents& rx, std::vector<RoomEvent>* events = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (auto* e = std::get_if<RoomEvent>(&r)) {
      std::string name = e->name();
      if (auto* s = std::get_if<room_event::ConnectionStateChanged>(&e->value)) {
        name += std::string("(") + connection_state_name(s->state) + ")";
      }
      out.push_back(name);
      if (events) events->push_back(*e);
      continue;
    }
    if (std::get<runtime::mpsc::TryRecvError>(r) == runtime::mpsc::TryRecvError::Disconnected) out.push_back("end");
    return out;
  }
}

// The engine's own sender: where the engine puts recovery events and the final Disconnected.
inline void engine_sends(const Room& room, rtc_engine::EngineEvent event) {
  (void)room.session()->rtc_engine.inner()->engine_tx.send(std::move(event));
}

template <class F>
void run_paused(F body) {
  auto built = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on(body());
}

// Lets every task that can run, run (the paused clock moves only when all are idle).
inline Task<void> settle(runtime::Duration d = 1ms) { co_await runtime::sleep(d); }

// Room::connect_with's connector: the script's sessions, whatever the options.
inline Room::MakeConnector scripted(std::shared_ptr<Script> script) {
  return [script](const rtc_engine::EngineOptions&, std::shared_ptr<velmora::rtc_engine::E2eeManager>)
             -> std::shared_ptr<rtc_engine::SessionConnector> {
    return std::make_shared<ScriptedConnector>(script);
  };
}

// A room connected over a script, with its first listener.
struct Connected {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::optional<Room> room;
  std::optional<RoomEvents> events;

  Connected() { script->join_response = join_response(); }

  RoomOptions options;  // (a member: a coroutine's default argument is destroyed twice by g++ 12)

  Task<void> connect() {
    auto connecting = Room::connect_with("ws://127.0.0.1:7880", "token", options,
                                         scripted(script));
    auto connected = co_await std::move(connecting);
    if (!connected) {
      ADD_FAILURE() << connected.error().to_string();
      co_return;
    }
    room.emplace(std::move(connected.value().first));
    events.emplace(std::move(connected.value().second));
  }
  std::vector<std::string> take() { return queued(*events); }
  // Closes the room (its engine and its task) while the runtime still runs.
  Task<void> finish() {
    if (!room) co_return;
    auto closing = room->session()->close(velmora_protocol::DisconnectReason::ClientInitiated);
    (void)co_await std::move(closing);
  }
};


// The kinds with the identities they name: "ParticipantConnected(bob)", "ParticipantsUpdated(me,bob)".
inline std::string describe(const RoomEvent& event) {
  std::string out = event.name();
  std::visit(
      [&out](const auto& e) {
        if constexpr (requires { e.participant.identity(); }) {
          out += "(" + e.participant.identity().value + ")";
        } else if constexpr (requires { e.participants; }) {
          out += "(";
          for (std::size_t i = 0; i < e.participants.size(); ++i) {
            out += (i ? "," : "") + e.participants[i].identity().value;
          }
          out += ")";
        } else if constexpr (requires { e.speakers; }) {
          out += "(";
          for (std::size_t i = 0; i < e.speakers.size(); ++i) out += (i ? "," : "") + e.speakers[i].identity().value;
          out += ")";
        } else if constexpr (requires { e.state; }) {
          out += std::string("(") + connection_state_name(e.state) + ")";
        }
      },
      event.value);
  return out;
}
inline std::vector<std::string> described(RoomEvents& rx, std::vector<RoomEvent>* events = nullptr) {
  std::vector<RoomEvent> got;
  auto names = queued(rx, &got);
  std::vector<std::string> out;
  for (const auto& e : got) out.push_back(describe(e));
  if (!names.empty() && names.back() == "end") out.push_back("end");
  if (events) *events = std::move(got);
  return out;
}

}  // namespace velmora::room::testing
