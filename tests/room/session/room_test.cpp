// The room over scripted sessions, on the paused clock: connect and its first events, engine events
// queued before the room task exists, the room task's order and its watch of slow handlers, the
// connection state through resumptions, room info updates, token refresh with the plugin registry,
// and the final disconnection closing the room down to the end of the listeners' channels.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data/data_stream/outgoing.h"
#include "data/data_track/local/manager.h"
#include "room/session/plugin.h"
#include "room/session/room_data.h"
#include "room_fixture.h"
#include "runtime/log_capture.h"
#include "runtime/oneshot.h"
#include "signal_client/signal_error.h"

namespace velmora::room {
namespace {

using namespace testing;
using velmora_protocol::DisconnectReason;
using Names = std::vector<std::string>;

// The room update is queued in the script before connect() runs, so it reaches the room ahead of
// its task. The first take() comes before any settle() and must find only the two connect events.
// After settle() the update has been handled, so nothing sent while joining is lost or reported
// too early.
TEST(RoomConnect, GivesConnectedThenTheStateChangeAndEngineEventsSentMeanwhileAfterThem) {
  run_paused([]() -> Task<void> {
    Connected c;
    // A copy of the join record with just the metadata altered, so the update differs in one field
    // and gives exactly RoomMetadataChanged and RoomUpdated.
    velmora_protocol::Room changed = *c.script->join_response.room;
    changed.metadata = "m1";
    // The session reports a room update while it joins: it waits for the room task.
    c.script->early_events.push_back(
        rtc_engine::SessionEvent{rtc_engine::session_event::RoomUpdate{changed}});
    co_await c.connect();
    EXPECT_EQ(c.take(), (Names{"Connected", "ConnectionStateChanged(Connected)"}));
    co_await settle();
    EXPECT_EQ(c.take(), (Names{"RoomMetadataChanged", "RoomUpdated"}));
    EXPECT_EQ(c.room->session()->info().metadata, "m1");
    EXPECT_EQ(c.room->session()->info().connection_state, ConnectionState::Connected);
    co_await c.finish();
  });
}

TEST(RoomConnect, FailsWithTheEngineErrorAfterEveryAttemptAndWithoutARoomRecord) {
  run_paused([]() -> Task<void> {
    auto script = std::make_shared<Script>();
    // One error for each expected try: the first attempt plus three retries makes four, the number
    // checked below.
    for (int i = 0; i < 4; ++i) {
      script->join_errors.push_back(
          rtc_engine::EngineError::signal(velmora_api::SignalError::connection("refused")));
    }
    auto connecting = Room::connect_with("ws://x", "t", RoomOptions{}, scripted(script));
    auto failed = co_await std::move(connecting);
    CO_ASSERT(!(failed));
    EXPECT_EQ(failed.error().kind(), RoomError::Kind::Engine);
    // Finding the text at position 0 makes this a prefix test. The wording after the prefix is
    // left open.
    EXPECT_EQ(failed.error().to_string().rfind("engine: signal failure: ", 0), 0u) << failed.error().to_string();
    EXPECT_EQ(script->attempts, 4);  // the program's three retries

    // A join response without its room record: a clear error, and the engine that joined is closed.
    auto bare = std::make_shared<Script>();
    bare->join_response = join_response();
    bare->join_response.room.reset();
    auto connecting2 = Room::connect_with("ws://x", "t", RoomOptions{}, scripted(bare));
    auto refused = co_await std::move(connecting2);
    CO_ASSERT(!(refused));
    EXPECT_EQ(refused.error().to_string(), "room failure: join response without a room record");
    EXPECT_EQ(bare->closes, std::vector<DisconnectReason>{DisconnectReason::ClientInitiated});
  });
}

// Each case uses a different encryption type, so the resulting type tells which option won: Custom
// means e2ee was taken, Gcm means encryption was. With e2ee alone the participant's type is Custom
// but the manager is not enabled for data packets. With both set, Gcm wins and data packets are
// encrypted too.
TEST(RoomConnect, EncryptionWinsOverE2eeAndWithoutEitherNothingIsEncrypted) {
  struct Case {
    bool e2ee;
    bool encryption;
    velmora_protocol::EncryptionType local_type;
    bool data_packets;
  };
  using velmora_protocol::EncryptionType;
  for (const Case k : {Case{false, false, EncryptionType::None, false}, Case{true, false, EncryptionType::Custom, false},
                       Case{true, true, EncryptionType::Gcm, true}}) {
    run_paused([k]() -> Task<void> {
      auto script = std::make_shared<Script>();
      script->join_response = join_response();
      RoomOptions options;
      if (k.e2ee)
        options.e2ee = E2eeOptions{webrtc::KeyProvider(webrtc::KeyProviderOptions{}), EncryptionType::Custom};
      if (k.encryption)
        options.encryption =
            E2eeOptions{webrtc::KeyProvider(webrtc::KeyProviderOptions{}), EncryptionType::Gcm};
      std::shared_ptr<velmora::rtc_engine::E2eeManager> given;  // what the sessions were handed
      // The factory keeps the manager it is handed, so the test can compare it with the one the
      // room holds. It captures `given` by reference, which is sound because `given` lives in this
      // coroutine's frame until the room has been closed.
      auto make = [&given, script](const rtc_engine::EngineOptions&,
                                   std::shared_ptr<velmora::rtc_engine::E2eeManager> manager) {
        given = manager;
        return std::shared_ptr<rtc_engine::SessionConnector>(std::make_shared<ScriptedConnector>(script));
      };
      auto connecting = Room::connect_with("ws://x", "t", options, make);
      auto connected = co_await std::move(connecting);
      CO_ASSERT(connected.ok());
      auto room = connected.value().first;
      EXPECT_EQ(room.local_participant().encryption_type(), k.local_type);
      // The pointers must be equal, not just the settings: room and sessions share one manager, so
      // a change made through one is seen by the other.
      EXPECT_EQ(room.session()->e2ee_manager.get(), given.get());
      EXPECT_EQ(given->enabled(), k.data_packets);
      EXPECT_EQ(given->encryption_type(), k.local_type);
      // No Connected fixture is used here, so the test has to close the room itself before the
      // case ends.
      auto closing = room.session()->close(velmora_protocol::DisconnectReason::ClientInitiated);
      (void)co_await std::move(closing);
    });
  }
}

TEST(RoomConnect, FrameCryptorStatesNameTheLocalOrAKnownRemoteParticipantFromAnyThread) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    velmora_protocol::ParticipantInfo bob;
    bob.sid = "PA_bob";
    bob.identity = "bob";
    // bob becomes known only through this update. Of the identities reported later, "me" is the
    // local participant, "bob" a known remote one and "gone" neither, so "gone" must give no
    // event.
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::ParticipantUpdate{{bob}}});
    co_await settle();
    // Drops the events that connecting and bob's arrival caused, leaving only the encryption
    // states to compare.
    c.take();
    auto session = c.room->session();
    // (The encryption manager reports on a thread of the native library.)
    std::thread native([session] {
      session->on_e2ee_state_changed("me", webrtc::FrameCryptionState::Ok);
      session->on_e2ee_state_changed("gone", webrtc::FrameCryptionState::MissingKey);
      session->on_e2ee_state_changed("bob", webrtc::FrameCryptionState::DecryptionFailed);
    });
    // Joining before reading means all three reports are complete, and as one thread made them in
    // turn their order is fixed. The join blocks the calling thread, so on_e2ee_state_changed must
    // finish without waiting for this coroutine to go on.
    native.join();
    std::vector<RoomEvent> events;
    EXPECT_EQ(described(*c.events, &events), (Names{"E2eeStateChanged(me)", "E2eeStateChanged(bob)"}));
    if (events.size() == 2) {
      EXPECT_EQ(std::get<room_event::E2eeStateChanged>(events[1].value).state,
                webrtc::FrameCryptionState::DecryptionFailed);
    }
    co_await c.finish();
  });
}

// Drives the room task directly with its own channels and handler, without a room. On the paused
// clock the slow handler starts at 0 s and ends at 25 s. The checks fall at 9.999 s, 10.001 s,
// 24.001 s and 54.001 s.
TEST(RoomTask, HandlesEventsOneAtATimeAndLogsOnceForAHandlerThatTakes25Seconds) {
  log::ScopedCapture capture;
  run_paused([&]() -> Task<void> {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<rtc_engine::EngineEvent>();
    auto [close_tx, close_rx] = runtime::broadcast::channel<std::monostate>(1);
    struct Step {
      std::string what;
      runtime::Duration at;
    };
    auto steps = std::make_shared<std::vector<Step>>();
    const auto start = runtime::Instant::now();
    // A coroutine lambda reaches its captures through the closure object, not through its own
    // frame, so the closure must outlive each task it returns. The event is taken by value, and
    // therefore lives in the frame: the reference `token` stays valid across the sleep.
    auto handler = [steps, start](rtc_engine::EngineEvent event) -> Task<void> {
      const auto& token = std::get<rtc_engine::session_event::RefreshToken>(event.value);
      steps->push_back({"start " + token.url, runtime::Instant::now() - start});
      if (token.url == "slow") co_await runtime::sleep(25s);
      steps->push_back({"end " + token.url, runtime::Instant::now() - start});
    };
    auto task = runtime::spawn(room_task_with(std::move(rx), std::move(close_rx), handler));
    (void)tx.send(rtc_engine::EngineEvent{rtc_engine::session_event::RefreshToken{"slow", "secret"}});
    (void)tx.send(rtc_engine::EngineEvent{rtc_engine::session_event::RefreshToken{"next", "secret"}});
    // One millisecond short of ten seconds nothing may be logged. The next sleep of 2 ms crosses
    // the limit, so the two checks pin it between 9.999 s and 10.001 s.
    co_await runtime::sleep(9999ms);
    EXPECT_TRUE(capture.sink().matching(kTarget, "engine_event is taking too much time").empty());
    co_await runtime::sleep(2ms);
    auto slow = capture.sink().matching(kTarget, "engine_event is taking too much time: ");
    CO_ASSERT((slow.size()) == (1u));
    EXPECT_EQ(slow[0].level, log::Level::Error);
    // The event's debug text, the token never shown.
    EXPECT_NE(slow[0].message.find("RefreshToken { url: \"slow\", token: "), std::string::npos) << slow[0].message;
    // The log line carries the event's debug text, so this check keeps real tokens from leaking
    // into logs if that text is ever changed.
    EXPECT_EQ(slow[0].message.find("secret"), std::string::npos);

    // A close sent while the handler runs is looked at only after it (then either the close or the
    // waiting event may be taken first).
    (void)close_tx.send(std::monostate{});
    co_await runtime::sleep(14s);  // 24 s in
    // The close has been waiting for 14 s by now, yet the task still runs and only "start slow" is
    // recorded: a close does not cut a running handler short.
    EXPECT_FALSE(task.is_finished());
    CO_ASSERT((steps->size()) == (1u));
    co_await runtime::sleep(30s);
    EXPECT_TRUE(task.is_finished());
    // Two steps if the close was taken first, four if the waiting event was. Both are allowed, so
    // the third step is checked only when it exists. It must then start at 25 s, the moment the
    // slow handler ended.
    CO_ASSERT((steps->size()) >= (2u));
    EXPECT_EQ((*steps)[0].what, "start slow");
    EXPECT_EQ((*steps)[1].what, "end slow");
    EXPECT_EQ((*steps)[1].at, runtime::Duration(25s));
    if (steps->size() > 2) {
      EXPECT_EQ((*steps)[2].what, "start next");
      EXPECT_EQ((*steps)[2].at, runtime::Duration(25s));
    }
    // The handler ran for 25 s, more than twice the limit, and still gave one line: the watch
    // reports once per handler, not once every ten seconds.
    EXPECT_EQ(capture.sink().matching(kTarget, "engine_event is taking too much time").size(), 1u);
    EXPECT_EQ(capture.sink().matching(kTarget, "room_task closed").size(), 1u);
  });
}

// The handler for "a" throws after its last step. The task must survive this and go on with "b"
// and "c", as one failing handler would otherwise stop the room from reacting to further events.
TEST(RoomTask, TakesTheNextEventOnlyAfterTheHandlerEndedEvenWhenItEndsAbnormally) {
  run_paused([]() -> Task<void> {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<rtc_engine::EngineEvent>();
    auto [close_tx, close_rx] = runtime::broadcast::channel<std::monostate>(1);
    auto order = std::make_shared<std::vector<std::string>>();
    auto handler = [order](rtc_engine::EngineEvent event) -> Task<void> {
      const auto url = std::get<rtc_engine::session_event::RefreshToken>(event.value).url;
      order->push_back("start " + url);
      // The suspension gives the other events a chance to overtake. If handlers overlapped, "start
      // b" would be recorded before "end a". Three handlers of 1 s each are done at 3 s, well
      // before the check at 5 s.
      co_await runtime::sleep(1s);
      order->push_back("end " + url);
      if (url == "a") throw std::runtime_error("handler fault");
    };
    auto task = runtime::spawn(room_task_with(std::move(rx), std::move(close_rx), handler));
    for (const char* url : {"a", "b", "c"})
      (void)tx.send(rtc_engine::EngineEvent{rtc_engine::session_event::RefreshToken{url, ""}});
    co_await runtime::sleep(5s);
    EXPECT_EQ(*order, (Names{"start a", "end a", "start b", "end b", "start c", "end c"}));
    // The engine's channel ending does not end the task; the close does.
    { auto dropped = std::move(tx); }
    co_await runtime::sleep(1s);
    EXPECT_FALSE(task.is_finished());
    // Assigning a new sender destroys the old one, the only sender to the task's close channel. No
    // close message is sent, so this shows that the end of that channel counts as a close too.
    close_tx = CloseBroadcast(runtime::broadcast::channel<std::monostate>(1).first);  // the sender goes
    co_await runtime::sleep(1ms);
    EXPECT_TRUE(task.is_finished());
  });
}

// The two events have different rules for repeats. A second Resuming finds the state already
// Reconnecting and reports nothing. A second Resumed changes no state but still gives another
// Reconnected.
TEST(RoomRecovery, ResumingGivesOneReconnectingAndResumedAlwaysReconnectedBothAcknowledged) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    std::vector<rtc_engine::EngineAckWait> acks;
    // Makes the acknowledgement channel for one event: the receiver is kept in `acks`, the sender
    // travels inside the event. It serves Resuming and Resumed alike. The explicit move on return
    // is needed because a structured binding is not moved implicitly.
    auto resuming = [&] {
      auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
      acks.push_back(std::move(rx));
      return std::move(tx);
    };
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Resuming{resuming()}});
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Resuming{resuming()}});
    co_await settle();
    EXPECT_EQ(c.take(), (Names{"ConnectionStateChanged(Reconnecting)", "Reconnecting"}));
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Resumed{resuming()}});
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Resumed{resuming()}});
    co_await settle();
    EXPECT_EQ(c.take(), (Names{"ConnectionStateChanged(Connected)", "Reconnected", "Reconnected"}));
    // All four receivers must already hold a value. An acknowledgement is thus sent for the
    // repeated events too, even when they cause no room event.
    for (auto& ack : acks) {
      auto r = ack.try_recv();
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
    }
    co_await c.finish();
  });
}

// The disconnection is sent twice, but state change, event, channel end, engine close and log line
// must each occur once. "end" in the taken names stands for the listeners' channel having ended.
TEST(RoomDisconnection, ReportsTheEndClosesTheEngineAndEndsEveryListenerChannelOnce) {
  log::ScopedCapture capture;
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    engine_sends(*c.room, rtc_engine::EngineEvent{
                              rtc_engine::engine_event::Disconnected{DisconnectReason::RoomDeleted}});
    engine_sends(*c.room, rtc_engine::EngineEvent{
                              rtc_engine::engine_event::Disconnected{DisconnectReason::RoomDeleted}});
    co_await settle(10ms);
    EXPECT_EQ(c.take(), (Names{"ConnectionStateChanged(Disconnected)", "Disconnected", "end"}));
    EXPECT_EQ(c.script->closes, std::vector<DisconnectReason>{DisconnectReason::RoomDeleted});
    auto line = capture.sink().matching(kTarget, "Disconnected from room ");
    CO_ASSERT((line.size()) == (1u));
    EXPECT_EQ(line[0].message, "Disconnected from room \"demo\" with reason: RoomDeleted");
    EXPECT_EQ(line[0].level, log::Level::Info);
    EXPECT_EQ(capture.sink().matching(kTarget, "room_task closed").size(), 1u);
    // A second close finds the room closed.
    auto closing = c.room->session()->close(DisconnectReason::ClientInitiated);
    // The session object is still usable after the room has ended. Closing it again answers with
    // an error instead of closing the engine a second time.
    auto again = co_await std::move(closing);
    CO_ASSERT(!(again));
    EXPECT_EQ(again.error().to_string(), "already closed");
  });
}

TEST(RoomDisconnection, AClientInitiatedReasonFromTheServiceStillClosesTheRoom) {
  // The reason number comes from the service's leave request; only a disconnect the room itself asked
  // for may leave the listeners open, and this room never asks for one.
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    engine_sends(*c.room, rtc_engine::EngineEvent{
                              rtc_engine::engine_event::Disconnected{DisconnectReason::ClientInitiated}});
    co_await settle(10ms);
    EXPECT_EQ(c.take(), (Names{"ConnectionStateChanged(Disconnected)", "Disconnected", "end"}));
  });
}

// 40 data-track publishes asked while a recovery holds the engine's session: the room's data-track
// task waits for the session, the manager on its full output channel, publishers on its full input
// channel. Then the service ends the room and the recovery lets go: the listeners' channel still ends.
Task<void> publish_data_track(runtime::mpsc::Sender<data_track::LocalDataTrackInput> manager) {
  auto [result_tx, result_rx] = runtime::oneshot::channel<data_track::PublishResult>();
  // The request owns the sending half of the result channel, so the answer, or the loss of that
  // half, is what wakes the wait below.
  data_track::LocalDataTrackInput request = data_track::local_input::PublishRequest{
      data_track::DataTrackOptions{"t", std::nullopt, nullptr}, std::move(result_tx)};
  // A value from send() means the request was not accepted. No answer can follow then, so the
  // publisher stops here.
  if (co_await manager.send(std::move(request))) co_return;
  (void)co_await result_rx.recv();
}
// Reads and discards events until the channel ends. It has no limit of its own, so the caller
// wraps it in a timeout.
Task<void> until_ended(RoomEvents& events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
  }
}

TEST(RoomDisconnection, TheListenersChannelEndsWhileDataTrackPublishesWaitBehindARecovery) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    auto session = c.room->session();
    auto& lock = session->rtc_engine.inner()->session_lock;
    // Nothing else may hold the lock right after connecting. If it could not be taken, the
    // blockage this test needs would not exist, so the test stops.
    CO_ASSERT(lock.try_lock());  // as a recovery holds it
    std::vector<runtime::JoinHandle<void>> publishers;
    for (int i = 0; i < 40; ++i) {
      publishers.push_back(runtime::spawn(publish_data_track(session->data->local_data_tracks().sender())));
    }
    // Lets the publishers run until they are stuck, before the disconnection arrives. The lock is
    // released only after the closing has begun, which makes the closing meet the full channels.
    co_await settle();
    engine_sends(*c.room, rtc_engine::EngineEvent{
                              rtc_engine::engine_event::Disconnected{DisconnectReason::RoomDeleted}});
    co_await settle(10ms);
    lock.unlock();
    // The timeout turns a deadlock into a failed check. On failure the test returns before joining
    // the publishers, which could be stuck as well.
    auto ended = co_await runtime::timeout(10s, until_ended(*c.events));
    EXPECT_TRUE(ended.ok()) << "the room never ended";
    if (!ended.ok()) co_return;
    // The publishers must come free too, whether their request was answered or dropped; which of
    // the two happened is not checked.
    for (auto& publisher : publishers) {
      auto answered = co_await runtime::timeout(1s, publisher.join());
      EXPECT_TRUE(answered.ok());
    }
  });
}

// The baseline for the update tests. Its metadata "m0" is also the old value the snapshot test
// expects right after connecting, so it has to agree with the scripted join record.
velmora_protocol::Room room_record() {
  velmora_protocol::Room r;
  r.sid = "RM_room";
  r.name = "demo";
  r.metadata = "m0";
  return r;
}

TEST(RoomInfoUpdate, MarksChangesByFieldAndKeepsTheSidByItsRules) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    auto session = c.room->session();
    struct Case {
      std::string what;
      std::function<void(velmora_protocol::Room&)> edit;
      Names events;
      std::optional<std::string> sid;
    };
    // A valid new sid replaces the old one, an empty sid keeps it, and one without the room prefix
    // clears it; none of these gives an event. The creation time is stored silently as well. A
    // metadata change gives its own event before RoomUpdated, while the other fields listed give
    // RoomUpdated alone.
    const std::vector<Case> cases = {
        {"equal record", [](auto&) {}, {}, "RM_room"},
        {"creation time only", [](auto& r) { r.creation_time_ms = 99; }, {}, "RM_room"},
        {"metadata", [](auto& r) { r.metadata = "m1"; }, {"RoomMetadataChanged", "RoomUpdated"}, "RM_room"},
        {"new valid sid", [](auto& r) { r.sid = "RM_second"; }, {}, "RM_second"},
        {"empty sid", [](auto& r) { r.sid = ""; }, {}, "RM_room"},
        {"not a room sid", [](auto& r) { r.sid = "PA_x"; }, {}, std::nullopt},
        {"name", [](auto& r) { r.name = "other"; }, {"RoomUpdated"}, "RM_room"},
        {"participants", [](auto& r) { r.num_participants = 2; }, {"RoomUpdated"}, "RM_room"},
        {"recording", [](auto& r) { r.active_recording = true; }, {"RoomUpdated"}, "RM_room"},
    };
    for (const auto& k : cases) {
      auto baseline = room_record();
      // Returns the room to the same state before each case and drops the events this causes.
      // After the "metadata" case, for instance, going from "m1" back to "m0" is itself a change,
      // which would otherwise be counted for the next case.
      session->handle_room_update(baseline);
      c.take();
      auto record = room_record();
      k.edit(record);
      session->handle_room_update(record);
      EXPECT_EQ(c.take(), k.events) << k.what;
      EXPECT_EQ(session->info().sid, k.sid) << k.what;
      EXPECT_EQ(session->info().creation_time_ms, record.creation_time_ms) << k.what;
    }
    // The promise holds the first valid sid that reached an update, not the one of the join.
    auto getting = session->room_sid.get();
    auto sid = co_await std::move(getting);
    // "RM_second" was accepted in the fourth case, but the promise had been settled by the first
    // baseline and does not change again.
    EXPECT_EQ(sid, "RM_room");
    co_await c.finish();
  });
}

TEST(RoomInfoUpdate, TheRoomUpdatedSnapshotCarriesTheNewInfo) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    auto record = room_record();
    record.metadata = "m2";
    record.max_participants = 10;
    c.room->session()->handle_room_update(record);
    std::vector<RoomEvent> events;
    EXPECT_EQ(queued(*c.events, &events), (Names{"RoomMetadataChanged", "RoomUpdated"}));
    const auto& changed = std::get<room_event::RoomMetadataChanged>(events[0].value);
    EXPECT_EQ(changed.old_metadata, "m0");
    EXPECT_EQ(changed.metadata, "m2");
    const auto& updated = std::get<room_event::RoomUpdated>(events[1].value);
    EXPECT_EQ(updated.room.max_participants, 10u);
    // The service's record was edited only in its metadata and participant limit. The snapshot
    // still shows Connected, so an update must not reset the connection state.
    EXPECT_EQ(updated.room.connection_state, ConnectionState::Connected);
    co_await c.finish();
  });
}

// The plugin callback is a plain function pointer without a context argument, so it can reach the
// test's list only through a global. It must be set before a token is refreshed and cleared before
// the list goes out of scope.
std::vector<std::string>* g_tokens = nullptr;
void record_token(const char* url, const char* token) { g_tokens->push_back(std::string(url) + " " + token); }

// Plugin "a" has a token callback and "b" has a null one. The refresh must skip "b" without
// failing and still dispatch the event to the listeners.
TEST(TokenRefresh, TellsEveryPluginWithAnEntryThenDispatchesTheToken) {
  std::vector<std::string> tokens;
  g_tokens = &tokens;
  plugin::register_plugin("a", std::make_shared<plugin::Plugin>(nullptr, std::vector<void*>{}, &record_token));
  plugin::register_plugin("b", std::make_shared<plugin::Plugin>(nullptr, std::vector<void*>{}, nullptr));
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::RefreshToken{"ws://u", "tok1"}});
    co_await settle();
    std::vector<RoomEvent> events;
    EXPECT_EQ(queued(*c.events, &events), Names{"TokenRefreshed"});
    EXPECT_EQ(std::get<room_event::TokenRefreshed>(events[0].value).token, "tok1");
    // A token holding a NUL byte is never passed cut; the event still carries it whole.
    c.room->session()->handle_refresh_token("ws://u", std::string("to\0k2", 5));
    std::vector<RoomEvent> events2;
    EXPECT_EQ(queued(*c.events, &events2), Names{"TokenRefreshed"});
    // The string was built with an explicit length of 5; without it, it would have ended at the
    // NUL after two characters. Size 5 shows the event holds all of it.
    EXPECT_EQ(std::get<room_event::TokenRefreshed>(events2[0].value).token.size(), 5u);
    co_await c.finish();
  });
  // Just the first token is here. The one with the NUL would have reached a C string callback as
  // "to", so the plugin was not called for it.
  EXPECT_EQ(tokens, std::vector<std::string>{"ws://u tok1"});
  // The registry outlives the room, so both entries are removed to leave it empty for other tests.
  plugin::unregister_plugin("a");
  plugin::unregister_plugin("b");
  EXPECT_TRUE(plugin::registered_plugins().empty());
  g_tokens = nullptr;
}

TEST(BufferedAmountThreshold, IsStoredPerKindAndDispatched) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    engine_sends(*c.room, rtc_engine::EngineEvent{
                              rtc_engine::session_event::DataChannelBufferedAmountLowThresholdChanged{
                                  rtc_engine::DataPacketKind::Lossy, 65536}});
    co_await settle();
    EXPECT_EQ(c.take(), Names{"DataChannelBufferedAmountLowThresholdChanged"});
    EXPECT_EQ(c.room->session()->info().lossy_threshold, 65536u);
    // Only the Lossy kind was changed, so the reliable threshold must keep its starting value of 2
    // MiB.
    EXPECT_EQ(c.room->session()->info().reliable_threshold, 2'097'152u);
    co_await c.finish();
  });
}

TEST(RoomCalls, AcknowledgementsAndAnswersCompleteTheWaitingCallAndARequestWithoutCallerIsDropped) {
  log::ScopedCapture capture(log::Level::Warn);
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    // Both calls are registered before the engine events are sent, since an answer is matched to a
    // waiting call by its request id. "r3" never gets an acknowledgement, which shows that an
    // answer completes a call without one.
    auto call = c.room->session()->rpc_client->register_call("r1");
    auto compressed_call = c.room->session()->rpc_client->register_call("r3");
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::RpcAck{"r1"}});
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::RpcResponse{
                              "r1", std::string("answer"), std::nullopt, std::nullopt}});
    // An answer in the compressed form reaches the call client, which inflates it.
    const std::string long_answer(5000, 'z');
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::RpcResponse{
                              "r3", std::nullopt, std::nullopt,
                              data_stream::compress_deflate_raw(long_answer).value()}});
    // The caller identity is left unset. Without it there is nobody to answer, so the request must
    // end in one warning and no outgoing request.
    rtc_engine::session_event::RpcRequest anonymous;
    anonymous.request_id = "r2";
    anonymous.method = "m";
    engine_sends(*c.room, rtc_engine::EngineEvent{std::move(anonymous)});
    co_await settle();
    auto acked = call.ack.try_recv();
    EXPECT_TRUE(std::holds_alternative<bool>(acked));
    auto answered = call.response.try_recv();
    CO_ASSERT(std::holds_alternative<rpc::RpcResult>(answered));
    EXPECT_TRUE(std::get<rpc::RpcResult>(answered).ok());
    auto inflated = compressed_call.response.try_recv();
    CO_ASSERT(std::holds_alternative<rpc::RpcResult>(inflated));
    const auto& inflated_result = std::get<rpc::RpcResult>(inflated);
    CO_ASSERT(inflated_result.ok());
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of two strings of
    // thousands of characters.
    EXPECT_TRUE(inflated_result.value() == long_answer) << inflated_result.value().size() << " bytes";
    // Both answered calls must have left the client's table, or each finished call would stay
    // there for as long as the room lives.
    EXPECT_EQ(c.room->session()->rpc_client->pending_responses(), 0u);
    auto warned = capture.sink().matching(kTarget, "Received RPC request with null caller identity");
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_TRUE(c.script->requests.empty());  // nothing answered
    co_await c.finish();
  });
}

}  // namespace
}  // namespace velmora::room
