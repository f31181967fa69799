// The event dispatcher: a copy of each event to every listener, dead listeners dropped in place,
// one order for all listeners, and the end of every channel after the last handle.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "room/session/event_dispatcher.h"

namespace velmora::room {
namespace {

using runtime::mpsc::TryRecvError;

// What is queued on a listener now: the kinds' names (token texts for TokenRefreshed), then "end"
// when the channel has ended.
std::vector<std::string> drain(RoomEvents& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (auto* e = std::get_if<RoomEvent>(&r)) {
      if (auto* t = std::get_if<room_event::TokenRefreshed>(&e->value)) {
        out.push_back(t->token);
      } else {
        out.push_back(e->name());
      }
      continue;
    }
    if (std::get<TryRecvError>(r) == TryRecvError::Disconnected) out.push_back("end");
    return out;
  }
}

RoomEvent token(std::string t) { return room_event::TokenRefreshed{std::move(t)}; }

TEST(EventDispatcher, WithoutListenersADispatchDoesNothing) {
  EventDispatcher d;
  d.dispatch(token("a"));
  EXPECT_EQ(d.listener_count(), 0u);
}

TEST(EventDispatcher, ADroppedListenerIsRemovedAtTheNextDispatchAndTheOthersKeepTheirOrder) {
  EventDispatcher d;
  auto first = d.register_listener();
  std::optional<RoomEvents> middle = d.register_listener();
  auto third = d.register_listener();
  d.dispatch(token("a"));
  middle.reset();
  EXPECT_EQ(d.listener_count(), 3u);  // removed lazily
  d.dispatch(token("b"));
  EXPECT_EQ(d.listener_count(), 2u);
  d.dispatch(token("c"));
  EXPECT_EQ(drain(first), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(drain(third), (std::vector<std::string>{"a", "b", "c"}));
  // A listener registered now is last in the list and sees only what comes after it.
  auto fourth = d.register_listener();
  d.dispatch(token("d"));
  EXPECT_EQ(drain(fourth), std::vector<std::string>{"d"});
  EXPECT_EQ(drain(first), std::vector<std::string>{"d"});
}

TEST(EventDispatcher, TwoThreadsDispatchingGiveEveryListenerTheSameOrder) {
  EventDispatcher d;
  auto a = d.register_listener();
  auto b = d.register_listener();
  auto produce = [d](char who) {
    for (int i = 0; i < 2000; ++i) d.dispatch(token(std::string(1, who) + std::to_string(i)));
  };
  std::thread t1(produce, 'x');
  std::thread t2(produce, 'y');
  t1.join();
  t2.join();
  const auto seen_a = drain(a);
  EXPECT_EQ(seen_a.size(), 4000u);
  EXPECT_EQ(seen_a, drain(b));
}

TEST(EventDispatcher, ListenersReadWhatWasQueuedThenTheEndAfterTheLastHandleOrAClear) {
  auto rx = [] {
    EventDispatcher d;
    EventDispatcher copy = d;  // a callback's handle
    auto rx = d.register_listener();
    d.dispatch(token("a"));
    copy.dispatch(token("b"));
    return rx;
  }();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a", "b", "end"}));

  EventDispatcher d;
  auto kept = d.register_listener();
  d.dispatch(token("c"));
  d.clear();
  d.dispatch(token("lost"));
  EXPECT_EQ(drain(kept), (std::vector<std::string>{"c", "end"}));
}

TEST(EventDispatcher, CopiesShareTheDataPayloadAndOwnTheirAttributeMaps) {
  EventDispatcher d;
  auto a = d.register_listener();
  auto b = d.register_listener();
  const velmora_protocol::SharedBytes payload{1, 2, 3};
  {
    RoomEvent data =
        room_event::DataReceived{payload, "topic", rtc_engine::DataPacketKind::Lossy, std::nullopt};
    d.dispatch(data);
  }
  velmora_protocol::ParticipantInfo info;
  info.sid = "PA_me";
  info.identity = "me";
  const auto me =
      LocalParticipant::create(rtc_engine::RtcEngine(nullptr), info, velmora_protocol::EncryptionType::None);
  room_event::ParticipantAttributesChanged changed{me, {{"k", "v"}}};
  d.dispatch(changed);
  changed.changed_attributes["k"] = "changed after the dispatch";

  auto ra = a.try_recv();
  auto rb = b.try_recv();
  const auto& da = std::get<room_event::DataReceived>(std::get<RoomEvent>(ra).value);
  const auto& db = std::get<room_event::DataReceived>(std::get<RoomEvent>(rb).value);
  EXPECT_EQ(da.payload.data(), payload.data());  // the same bytes, not a copy
  EXPECT_EQ(db.payload.data(), payload.data());
  EXPECT_EQ(da.topic, "topic");

  auto aa = a.try_recv();
  auto& attrs = std::get<room_event::ParticipantAttributesChanged>(std::get<RoomEvent>(aa).value);
  EXPECT_EQ(attrs.changed_attributes.at("k"), "v");
  EXPECT_TRUE(attrs.participant.same(Participant(me)));  // the same member, shared
}

}  // namespace
}  // namespace velmora::room
