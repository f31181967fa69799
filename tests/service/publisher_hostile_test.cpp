// The program against a hostile service, end to end in a loopback-only network namespace: once it
// publishes, the local room service floods its signalling socket (messages of empty participant
// records, trickle candidates after the answer and before it, media-section requirements, tens of
// thousands of participants, tracks and data tracks) and sends a data-channel message far over what
// the program announces, one attack after another. At the peak of each the program's resident memory
// stays within 64 MiB of what it held when joined, and it is still joined and publishing afterwards.
// The programs that follow the first take the attacks whose leftovers in the allocator would hide
// the next one's cost; the candidates that wait for the first answer come while one of them joins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publisher_rig.h"

namespace {

using namespace velmora::service_test;
using Ms = std::chrono::milliseconds;

constexpr long long kMiB = 1024 * 1024;
constexpr long long kAllowance = 64 * kMiB;

// What /proc tells of a process: resident memory now and at its peak (since the last reset), and the
// CPU time it has used.
struct ProcessProbe {
  pid_t pid;

  long long status_bytes(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return -1;
  }
  long long rss() const { return status_bytes("VmRSS"); }
  long long peak() const { return status_bytes("VmHWM"); }
  // The peak starts again from the resident memory of now.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  Ms cpu() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoll(field);  // utime and stime
    return Ms(ticks * 1000 / sysconf(_SC_CLK_TCK));
  }
  // Waits until the process uses no more CPU than it does at rest (`rest` per second) for a second,
  // or until `limit`.
  bool settle(Ms rest, Ms limit) const {
    const auto end = Clock::now() + limit;
    int quiet = 0;
    Ms last = cpu();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(250ms);
      const Ms now = cpu();
      quiet = (now - last) * 4 <= rest * 3 / 2 + 100ms ? quiet + 1 : 0;
      last = now;
      if (quiet >= 4) return true;
    }
    return false;
  }
};

struct HostileRig : Rig {
  // Everything sent before has been handled by the session: a requirement of no sections that the
  // program answers with a new offer, after whatever came before it.
  bool handled_so_far(std::chrono::seconds limit) const {
    const int64_t since = last_request();
    service->control("hostile_signal", {{"participant", "desktop"}, {"kind", "media_sections"}});
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (offers_since(since) > 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Whether the service holds the participant "desktop" with its signalling socket open.
  bool desktop_connected() const {
    const auto info = service->control("participants");
    for (const auto& room : info.at("rooms").as_array())
      for (const auto& p : room.at("participants").as_array())
        if (p.at("identity").as_string() == "desktop" && p.at("connected").as_bool()) return true;
    return false;
  }
};

// The program goes on: it publishes, runs, writes no error and keeps its signalling socket.
void expect_still_publishing(const HostileRig& setup, Publisher& publisher) {
  EXPECT_TRUE(setup.frames_flow(10, 10s)) << "frames stopped";
  EXPECT_EQ(publisher.wait_exit(0ms), -1) << "the program ended";
  const auto err = publisher.err();
  EXPECT_TRUE(err.empty()) << err.front().text;
  EXPECT_TRUE(setup.desktop_connected()) << "the program left or lost its signalling socket";
}

TEST(PublisherUnderHostileService, FloodsAndOversizedMessagesStayWithinTheirBounds) {
  HostileRig setup;
  ASSERT_TRUE(setup.xvfb);
  struct Case {
    const char* name;
    const char* op;  // "hostile_signal", or "hostile" for the data channel
    boost::json::object args;
    // On a program of its own: what an attack of many small records leaves to the allocator, or a
    // message of 16 MiB to the allocator's threshold for blocks of their own, would hide the cost of
    // the next attack.
    bool fresh = false;
    // Armed before the program starts, for the answer to its first offer (a fresh program).
    bool before_join = false;
  };
  const std::vector<Case> cases = {
      {"a 4 MiB update of empty participant records", "hostile_signal", {{"kind", "empty_records"}, {"bytes", 4 << 20}}},
      {"5000 trickle candidates", "hostile_signal", {{"kind", "trickle"}, {"count", 5000}}},
      {"5000 trickle candidates before a later answer",
       "hostile_signal",
       {{"kind", "trickle"}, {"count", 5000}, {"before_answer", true}}},
      {"a requirement of 100 audio and 100 video sections",
       "hostile_signal",
       {{"kind", "media_sections"}, {"audios", 100}, {"videos", 100}}},
      {"a requirement of 4294967295 audio and video sections",
       "hostile_signal",
       {{"kind", "media_sections"}, {"audios", 4294967295u}, {"videos", 4294967295u}}},
      {"a 16 MiB data-channel message of empty destination identities",
       "hostile",
       {{"kind", "oversized_message"}, {"bytes", 16 << 20}}},
      {"100 participants of 1000 data tracks each",
       "hostile_signal",
       {{"kind", "participants"}, {"count", 100}, {"per_message", 1}, {"data_tracks", 1000}}},
      {"5000 trickle candidates before the first answer",
       "hostile_signal",
       {{"kind", "trickle"}, {"count", 5000}, {"before_join", true}, {"identity", "desktop"}},
       true,
       true},
      {"a 16 MiB update of empty participant records", "hostile_signal", {{"kind", "empty_records"}, {"bytes", 16 << 20}}},
      {"30000 participants", "hostile_signal", {{"kind", "participants"}, {"count", 30000}}, true},
      {"100 participants of 1000 tracks each",
       "hostile_signal",
       {{"kind", "participants"}, {"count", 100}, {"per_message", 1}, {"tracks", 1000}},
       true},
  };
  // What the first program held once joined and publishing.
  long long first_joined = 0;
  std::unique_ptr<Publisher> publisher;
  std::optional<ProcessProbe> probe;
  long long joined = 0;
  Ms rest{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before_join) setup.service->control(c.op, c.args);
    if (!publisher || c.fresh) {
      publisher.reset();
      publisher = setup.start_publisher();
      expect_publishing(setup, *publisher);
      if (HasFatalFailure()) return;
      probe.emplace(ProcessProbe{publisher->pid()});
      if (c.before_join) {
        // The attack came while the program joined: its peak from its start against the first
        // program's once joined.
        EXPECT_TRUE(setup.handled_so_far(30s)) << "the session did not get through the attack";
        const long long peak = probe->peak() - first_joined;
        std::printf("%s: peak %+lld MiB from the start\n", c.name, peak / kMiB);
        EXPECT_LE(peak, kAllowance) << peak / kMiB << " MiB above the first program once joined, at the peak";
        expect_still_publishing(setup, *publisher);
      }
      // At rest: the CPU of a second of publishing, and the memory of the joined program.
      rest = probe->cpu();
      std::this_thread::sleep_for(1s);
      rest = probe->cpu() - rest;
      joined = probe->rss();
      ASSERT_GT(joined, 0);
      if (first_joined == 0) first_joined = joined;
      if (c.before_join) continue;
    }
    probe->reset_peak();
    const Ms cpu_before = probe->cpu();
    const auto started = Clock::now();
    boost::json::object args = c.args;
    args["participant"] = "desktop";
    const auto answer = setup.service->control(c.op, args);
    if (answer.as_object().contains("acked")) {
      EXPECT_TRUE(answer.at("acked").as_bool()) << "no acknowledgement after it";
    }
    EXPECT_TRUE(setup.handled_so_far(30s)) << "the session did not get through the attack";
    EXPECT_TRUE(probe->settle(rest, 30s)) << "the program stays busy";
    const long long peak = probe->peak() - joined;
    const long long held = probe->rss() - joined;
    const long long elapsed = std::chrono::duration_cast<Ms>(Clock::now() - started).count();
    const long long cpu = (probe->cpu() - cpu_before).count() - rest.count() * elapsed / 1000;
    std::printf("%s: joined %lld MiB, peak %+lld MiB, held %+lld MiB, %lld ms of CPU beyond publishing\n", c.name,
                joined / kMiB, peak / kMiB, held / kMiB, cpu);
    EXPECT_LE(peak, kAllowance) << peak / kMiB << " MiB above the joined program at the peak";
    expect_still_publishing(setup, *publisher);
  }
}

}  // namespace
