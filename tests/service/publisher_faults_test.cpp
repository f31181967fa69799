// The program under faults of the service, end to end in a loopback-only network namespace:
// velmora-publisher publishes a private Xvfb desktop to the local room service, which then leaves its
// join unanswered, is killed outright, sends bad input, cuts the signalling socket or refuses the
// resumption. Every ending is the stopped line on standard error and exit code 1 within its bound;
// everything else leaves the program running with its frames decoded at the service's media peer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "publisher_rig.h"

namespace {

using namespace velmora::service_test;
using velmora::e2e::RoomService;
using Ms = std::chrono::milliseconds;

long long ms(Clock::duration d) { return std::chrono::duration_cast<Ms>(d).count(); }

// The rig with the service's record of the program's requests.
struct FaultRig : Rig {
  // The program's requests to publish a track, over all its joins.
  int add_track_requests() const {
    const auto answer = service->control("requests", {{"participant", "desktop"}});
    int n = 0;
    for (const auto& r : answer.at("requests").as_array())
      if (r.at("kind").as_string() == "add_track") ++n;
    return n;
  }
  // The service's record of the program's participant: its sid (empty without one), whether its
  // signalling socket is open, and the resumptions the service took for it.
  struct Presence {
    std::string sid;
    bool connected = false;
    int64_t resumptions = 0;
  };
  Presence presence() const {
    const auto answer = service->control("participants");
    for (const auto& room : answer.at("rooms").as_array())
      for (const auto& p : room.at("participants").as_array())
        if (p.at("identity").as_string() == "desktop")
          return {std::string(p.at("sid").as_string()), p.at("connected").as_bool(),
                  p.at("resumptions").to_number<int64_t>()};
    return {};
  }
};

void expect_stopped_only(const Publisher& publisher) {
  const auto err = publisher.err();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].text, "TORVEL_FAST_STOPPED");
}

// A join that the service never completes: no join response at all, or the join response without
// the answer to the offer the join carried (so the peer connection never comes up). The connect is
// abandoned 12 s after it started; the program never got to publish.
TEST(PublisherUnderFaults, AnUnansweredJoinEndsTheRunAtTheConnectLimit) {
  FaultRig setup;
  ASSERT_TRUE(setup.xvfb);
  struct Case {
    const char* name;
    const char* op;
    boost::json::object fault, cure;
  };
  const std::vector<Case> cases = {
      {"no join response", "joins", {{"mode", "silent"}}, {{"mode", "answer"}}},
      {"no answer to the join's offer", "answers", {{"mode", "drop"}}, {{"mode", "answer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup.service->control(c.op, c.fault);
    const auto started = Clock::now();
    auto publisher = setup.start_publisher();
    EXPECT_EQ(publisher->wait_exit(25s), 1);
    const auto took = publisher->ended_at() - started;
    // 12 s from the start of the connect, which follows the capture set-up and the first frame.
    EXPECT_GE(took, 12s) << ms(took) << " ms";
    EXPECT_LE(took, 14500ms) << ms(took) << " ms";
    std::printf("%s: ended %lld ms after the start\n", c.name, ms(took));
    EXPECT_TRUE(publisher->out().empty()) << publisher->out().front().text;
    expect_stopped_only(*publisher);
    setup.service->control(c.op, c.cure);
  }
  EXPECT_GE(setup.service->control("joins", {{"mode", "answer"}}).at("silent_joins").to_number<int>(), 1);
}

// The service killed while the program publishes: every recovery attempt is refused, the room gives
// up after its ten attempts with back-offs of at most 300 ms doubling up to 7 s (about 44 s in all at
// worst), and the next loop tick ends the run.
TEST(PublisherUnderFaults, TheServiceKilledWhilePublishingEndsTheRun) {
  FaultRig setup;
  ASSERT_TRUE(setup.xvfb);
  auto publisher = setup.start_publisher();
  expect_publishing(setup, *publisher);

  const auto killed_at = Clock::now();
  setup.service->control("crash");
  EXPECT_EQ(publisher->wait_exit(60s), 1) << "the program did not end within 60 s of the service's death";
  const auto took = publisher->ended_at() - killed_at;
  EXPECT_LE(took, 47s) << ms(took) << " ms";
  expect_stopped_only(*publisher);
  std::printf("ended %lld ms after the service was killed\n", ms(took));
}

// Bad input from the service, one case after the other on one run: each is dropped (or acted on as
// its message says), the program goes on publishing without a resumption, and a leave of a reason
// the program does not know is acted on by its action.
TEST(PublisherUnderFaults, BadInputFromTheServiceIsSurvived) {
  FaultRig setup;
  ASSERT_TRUE(setup.xvfb);
  auto publisher = setup.start_publisher();
  expect_publishing(setup, *publisher);

  enum class Outcome { kept, resumed };
  struct Case {
    const char* name;
    const char* op;
    boost::json::object args;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"garbage frame", "inject", {{"kind", "garbage"}}, Outcome::kept},
      {"text frame", "inject", {{"kind", "text"}}, Outcome::kept},
      {"truncated message", "inject", {{"kind", "truncated"}}, Outcome::kept},
      {"message of an unknown kind", "inject", {{"kind", "unknown_kind"}}, Outcome::kept},
      {"answer with malformed SDP", "inject", {{"kind", "bad_sdp_answer"}}, Outcome::kept},
      {"candidate that is not JSON", "inject", {{"kind", "bad_candidate"}}, Outcome::kept},
      {"leave of an unknown reason, action resume", "leave", {{"reason", 977}, {"action", "Resume"}, {"can_reconnect", true}},
       Outcome::resumed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t since = setup.last_request();
    setup.service->control(c.op, c.args);
    EXPECT_TRUE(setup.frames_flow(10, 10s)) << "frames stopped";
    EXPECT_EQ(publisher->wait_exit(0ms), -1) << "the program ended";
    EXPECT_TRUE(publisher->err().empty()) << publisher->err().front().text;
    if (c.outcome == Outcome::kept) {
      EXPECT_EQ(setup.offers_since(since), 0) << "the program renegotiated or resumed";
    } else {
      EXPECT_GE(setup.offers_since(since), 1) << "no resumption";
    }
  }
  // Alive lines went on all along.
  const auto out = publisher->out();
  ASSERT_FALSE(out.empty());
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].text, "TORVEL_FAST_ALIVE");
    EXPECT_LE(ms(out[i].at - out[i - 1].at), 2300) << "line " << i;
  }

  // A leave of an unknown reason with the action to disconnect ends the run as a closed room does.
  const auto left_at = Clock::now();
  setup.service->control("leave", {{"reason", 977}, {"action", "Disconnect"}});
  EXPECT_EQ(publisher->wait_exit(5s), 1);
  EXPECT_LT(publisher->ended_at() - left_at, 1s) << ms(publisher->ended_at() - left_at) << " ms";
  expect_stopped_only(*publisher);
}

// The signalling socket cut while publishing: the program resumes on the same peer connection, the
// media peer's decoded video never pauses for more than 2 s, and the program keeps running.
TEST(PublisherUnderFaults, ADroppedSignallingSocketIsResumedWithoutAGapInTheVideo) {
  FaultRig setup;
  ASSERT_TRUE(setup.xvfb);
  auto publisher = setup.start_publisher();
  expect_publishing(setup, *publisher);

  const int64_t since = setup.last_request();
  long long last_frames = setup.frames_decoded();
  auto last_change = Clock::now();
  Clock::duration longest{};
  const auto dropped_at = Clock::now() + 2s;
  bool dropped = false;
  for (const auto end = dropped_at + 12s; Clock::now() < end;) {
    if (!dropped && Clock::now() >= dropped_at) {
      setup.service->control("drop", {{"participant", "desktop"}});
      dropped = true;
    }
    const long long frames = setup.frames_decoded();
    const auto now = Clock::now();
    if (frames > last_frames) {
      last_frames = frames;
      last_change = now;
    }
    longest = std::max(longest, now - last_change);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(longest, 2s) << "the decoded video paused for " << ms(longest) << " ms";
  std::printf("longest pause of the decoded video: %lld ms\n", ms(longest));
  EXPECT_GE(setup.offers_since(since), 1) << "no resumption (no ICE restart offer)";
  const auto info = setup.service->control("participants");
  const auto& people = info.at("rooms").as_array().at(0).at("participants").as_array();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_TRUE(people.at(0).at("connected").as_bool()) << "the signalling socket is not back";
  EXPECT_EQ(publisher->wait_exit(0ms), -1) << "the program ended";
  EXPECT_TRUE(publisher->err().empty());
  const auto out = publisher->out();
  ASSERT_FALSE(out.empty());
  EXPECT_LE(ms(Clock::now() - out.back().at), 2300) << "alive lines stopped";
}

// The signalling socket cut twice, the second cut 0.2 s (while the program still recovers from the
// first) and, in the second case, 2 s after the service took the first resumption: both cuts are
// resumed, each with a reconnect join of the same participant, the track is never published again,
// and the media peer's decoded video never pauses for more than 2 s. Both cases run on one program.
TEST(PublisherUnderFaults, ASocketCutAgainSoonAfterItsResumptionIsResumedAgain) {
  FaultRig setup;
  ASSERT_TRUE(setup.xvfb);
  auto publisher = setup.start_publisher();
  expect_publishing(setup, *publisher);
  const auto first = setup.presence();
  ASSERT_FALSE(first.sid.empty());
  ASSERT_EQ(setup.add_track_requests(), 1);

  long long last_frames = setup.frames_decoded();
  auto last_change = Clock::now();
  Clock::duration longest{};
  // Follows the decoded video until `done` holds or `limit` has passed; whether it held.
  const auto watch = [&](const auto& done, Clock::duration limit) {
    for (const auto end = Clock::now() + limit;;) {
      const long long frames = setup.frames_decoded();
      const auto now = Clock::now();
      if (frames > last_frames) {
        last_frames = frames;
        last_change = now;
      }
      longest = std::max(longest, now - last_change);
      if (done()) return true;
      if (now >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto never = [] { return false; };
  int64_t resumptions = first.resumptions;
  for (const auto gap : {Ms(200), Ms(2000)}) {
    SCOPED_TRACE("second cut " + std::to_string(gap.count()) + " ms after the first resumption");
    for (int cut = 1; cut <= 2; ++cut) {
      setup.service->control("drop", {{"participant", "desktop"}});
      ++resumptions;
      ASSERT_TRUE(watch([&] { return setup.presence().resumptions >= resumptions; }, 10s))
          << "cut " << cut << " was not resumed (service's record: " << setup.presence().sid << ")";
      if (cut == 1) watch(never, gap);
    }
    ASSERT_TRUE(watch([&] { return setup.presence().connected; }, 10s)) << "the signalling socket is not back";
    watch(never, 2s);  // a restart that follows late shows itself meanwhile
    const auto now = setup.presence();
    EXPECT_EQ(now.sid, first.sid) << "a fresh join";
    EXPECT_EQ(now.resumptions, resumptions);
    EXPECT_EQ(setup.add_track_requests(), 1) << "the track was published again";
  }
  EXPECT_LE(longest, 2s) << "the decoded video paused for " << ms(longest) << " ms";
  std::printf("longest pause of the decoded video: %lld ms\n", ms(longest));
  EXPECT_EQ(publisher->wait_exit(0ms), -1) << "the program ended";
  EXPECT_TRUE(publisher->err().empty());
}

// A resumption the service refuses (it has lost the participant): the room restarts in full with a
// fresh join, publishes the track again, and the media peer decodes frames again within 5 s of the
// cut; the program keeps running throughout.
TEST(PublisherUnderFaults, ARefusedResumptionRestartsAndPublishesAgain) {
  FaultRig setup;
  ASSERT_TRUE(setup.xvfb);
  auto publisher = setup.start_publisher();
  expect_publishing(setup, *publisher);
  auto sid_of_desktop = [&]() -> std::string {
    const auto info = setup.service->control("participants");
    for (const auto& room : info.at("rooms").as_array())
      for (const auto& p : room.at("participants").as_array())
        if (p.at("identity").as_string() == "desktop") return std::string(p.at("sid").as_string());
    return "";
  };
  const std::string first_sid = sid_of_desktop();
  ASSERT_FALSE(first_sid.empty());

  setup.service->control("resumption", {{"mode", "refuse"}});
  const auto dropped_at = Clock::now();
  setup.service->control("drop", {{"participant", "desktop"}});
  bool again = false;
  std::string sid;
  while (!again && Clock::now() < dropped_at + 10s) {
    sid = sid_of_desktop();
    again = !sid.empty() && sid != first_sid && setup.frames_decoded() > 5;
    if (!again) std::this_thread::sleep_for(100ms);
  }
  const auto took = Clock::now() - dropped_at;
  ASSERT_TRUE(again) << "no frames from a new join within 10 s (participant " << sid << ")";
  EXPECT_LE(took, 5s) << ms(took) << " ms";
  std::printf("frames again %lld ms after the cut\n", ms(took));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(publisher->wait_exit(0ms), -1) << "the program ended";
  EXPECT_TRUE(publisher->err().empty());
  const auto out = publisher->out();
  ASSERT_FALSE(out.empty());
  EXPECT_LE(ms(Clock::now() - out.back().at), 2300) << "alive lines stopped";
}

}  // namespace
