// The program on a bad network, end to end in a loopback-only network namespace: velmora-publisher
// publishes a busy private Xvfb desktop to the local room service while the service's end of its
// publisher connection loses, delays and throttles what it sends.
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

#include "busy_painter.h"
#include "publisher_fixture.h"
#include "publisher_rig.h"
#include "room_service_client.h"
#include "xvfb_server.h"

namespace {

using namespace velmora::service_test;
using Ms = std::chrono::milliseconds;

long long ms(Clock::duration d) { return std::chrono::duration_cast<Ms>(d).count(); }

constexpr int kWidth = 640, kHeight = 480;

using velmora::service_test::BusyPainter;

// The service, a busy desktop and the program started against them.
struct NetworkRig : Rig {
  std::optional<BusyPainter> busy;

  NetworkRig() : Rig(/*paint=*/false) {
    if (xvfb) busy.emplace(xvfb->display(), kWidth, kHeight);
    std::this_thread::sleep_for(300ms);
  }
  // The kinds of the requests after `since` other than pings and candidates, with their times.
  std::string request_kinds_since(int64_t since) const {
    const auto answer = service->control("requests", {{"participant", "desktop"}, {"since", since}});
    std::string out;
    for (const auto& r : answer.at("requests").as_array()) {
      const std::string kind(r.at("kind").as_string());
      if (kind != "ping" && kind != "ping_req" && kind != "trickle")
        out += kind + "@" + boost::json::serialize(r.at("time")) + " ";
    }
    return out;
  }
  boost::json::object link_stats() const {
    return service->control("link_stats", {{"participant", "desktop"}}).as_object();
  }
};


// The program still runs: nothing on standard error and an alive line within the last 2.3 s (one
// every 2 s, with room for the scheduling of a loaded machine).
void expect_running(const Publisher& publisher) {
  EXPECT_EQ(const_cast<Publisher&>(publisher).wait_exit(0ms), -1) << "the program ended";
  EXPECT_TRUE(publisher.err().empty()) << publisher.err().front().text;
  const auto out = publisher.out();
  ASSERT_FALSE(out.empty());
  EXPECT_LE(ms(Clock::now() - out.back().at), 2300) << "alive lines stopped";
}

long long count(const boost::json::object& o, const char* key) { return o.at(key).to_number<long long>(); }

// The rate at which the program sends on its publisher connection (media, retransmissions, RTCP;
// all that reaches the service's socket, before any loss), sampled once a second.
struct RateSampler {
  const NetworkRig& rig;
  long long last_bytes;
  Clock::time_point last_at = Clock::now();
  explicit RateSampler(const NetworkRig& r) : rig(r), last_bytes(count(r.link_stats(), "offered_bytes")) {}
  // bit/s since the previous sample.
  double sample() {
    const long long bytes = count(rig.link_stats(), "offered_bytes");
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last_at).count();
    const double bps = seconds > 0 ? (bytes - last_bytes) * 8.0 / seconds : 0;
    last_bytes = bytes;
    last_at = now;
    return bps;
  }
};

// What the program sent each second and the longest pause of the decoded video while a link was on.
struct LinkRun {
  std::vector<double> per_second;
  std::vector<long long> frames_per_second;  // frames the media peer decoded each second
  Clock::duration longest{};
  Clock::duration longest_from{};  // when the longest pause began, from the link's start
  boost::json::object stats;
};

LinkRun run_link(const NetworkRig& setup, RateSampler& rate, const boost::json::object& link, std::chrono::seconds length) {
  setup.service->control("link", link);
  rate.sample();  // the new link counts afresh
  LinkRun run;
  long long last_frames = setup.frames_decoded();
  const auto start = Clock::now();
  auto last_change = start;
  auto next_sample = start + 1s;
  long long frames_at_sample = last_frames;
  for (const auto end = Clock::now() + length; Clock::now() < end;) {
    const long long frames = setup.frames_decoded();
    const auto now = Clock::now();
    if (frames > last_frames) {
      last_frames = frames;
      last_change = now;
    }
    if (now - last_change > run.longest) {
      run.longest = now - last_change;
      run.longest_from = last_change - start;
    }
    if (now >= next_sample) {
      run.per_second.push_back(rate.sample());
      run.frames_per_second.push_back(last_frames - frames_at_sample);
      frames_at_sample = last_frames;
      next_sample += 1s;
    }
    std::this_thread::sleep_for(100ms);
  }
  run.stats = setup.link_stats();
  return run;
}

// 5 % loss each way and 50 ms of delay each way, with a bottleneck (a drop-tail queue of 200 ms, a
// common buffer of an access link) on what the program sends: the media peer goes on decoding
// frames all along, what the program sends settles under the link's rate, and the program keeps
// running. This service reports neither its own estimate nor transport-wide feedback, only loss in
// its receiver reports, so the estimate learns of the link from the loss alone. At 1 Mbit/s, about
// what the program sends on a clean link, the link shows that loss and delay leave it at or under
// the link and the video alive; a 500 kbit/s link, well under the clean rate, shows the estimate
// coming down to meet it.
TEST(PublisherOnABadNetwork, LossDelayAndABottleneckKeepFramesComingUnderTheLink) {
  NetworkRig setup;
  ASSERT_TRUE(setup.xvfb);
  auto publisher = setup.start_publisher();
  expect_publishing(setup, *publisher);
  ASSERT_TRUE(setup.busy->painting());

  // A clean link first, to count what the program sends there.
  setup.service->control("link", {{"participant", "desktop"}});
  RateSampler rate(setup);
  std::this_thread::sleep_for(2s);
  rate.sample();
  std::this_thread::sleep_for(6s);
  const double clean_bps = rate.sample();
  std::printf("on the clean link: %.0f kbit/s\n", clean_bps / 1000);
  const int64_t since = setup.last_request();

  struct Case {
    const char* name;
    int rate_kbps;
  };
  const std::vector<Case> cases = {{"1 Mbit/s", 1000}, {"500 kbit/s", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double link_bps = c.rate_kbps * 1000.0;
    // The 500 kbit/s case means something only when the program sends well over it when clean.
    if (c.rate_kbps < 1000) {
      ASSERT_GE(clean_bps, 1.3 * link_bps) << "the program sends under the link anyway";
    }
    const LinkRun run = run_link(setup, rate,
                                 {{"participant", "desktop"}, {"loss", 0.05}, {"delay_ms", 50},
                                  {"rate_kbps", c.rate_kbps}, {"queue_ms", 200}},
                                 40s);
    std::printf("%s: link %s\nsent kbit/s each second:", c.name, boost::json::serialize(run.stats).c_str());
    for (double r : run.per_second) std::printf(" %.0f", r / 1000);
    std::printf("\ndecoded frames each second:");
    for (long long f : run.frames_per_second) std::printf(" %lld", f);
    std::printf("\nlongest pause of the decoded video: %lld ms, from %lld ms into the link\n", ms(run.longest),
                ms(run.longest_from));

    // The faults were there: datagrams lost at random both ways.
    EXPECT_GT(count(run.stats, "lost_in"), 0);
    EXPECT_GT(count(run.stats, "lost_out"), 0);
    // Settled under the link: over the last 20 s the program offered the link at most 10 % over its
    // rate on average, and in no 5 s of them more than 20 % over it. What it offers is its media and,
    // on top, a retransmission of each packet the link lost (5 % at random, and what the full queue
    // drops: the service reports loss only, so the estimate comes down when the loss passes 10 %
    // and holds below that) and RTCP; an estimate at or under the link thus offers up to about 10 %
    // over it, with key frames in 5 s bursts over that. A sender that kept its clean rate (1.2
    // Mbit/s here) would offer 20 % over the 1 Mbit/s link on average and 140 % over the 500 kbit/s
    // one.
    ASSERT_GE(run.per_second.size(), 35u);
    const std::vector<double> last(run.per_second.end() - 20, run.per_second.end());
    double sum = 0;
    for (double r : last) sum += r;
    EXPECT_LT(sum / last.size(), 1.1 * link_bps) << "mean of the last 20 s: " << sum / last.size() << " bit/s";
    for (size_t i = 0; i + 5 <= last.size(); i += 5) {
      double window = 0;
      for (size_t j = i; j < i + 5; ++j) window += last[j];
      EXPECT_LT(window / 5, 1.2 * link_bps) << "5 s from second " << run.per_second.size() - 20 + i;
    }
    // Frames kept coming: no pause of the decoded video over 9 s. A lost packet costs a NACK round
    // trip (100 ms and the queue) and comes back by retransmission, asked for again every 100 ms
    // while it is missing; a frame the media peer still misses costs a key frame: the peer waits
    // for it up to 3 s, asks the service, the service the program (at most every 200 ms), and the
    // key frame's many packets cross the lossy link with their own repairs. Under the 500 kbit/s
    // link the program sends 200 to 300 kbit/s, where a key frame of this desktop takes a second
    // or two by itself. Runs here paused 0.4 to 1.9 s at most under the 1 Mbit/s link and 0.7 to
    // 2.9 s under the 500 kbit/s one, where the switch of links catches the program at the faster
    // rate and its queue overflows. Each key frame the peer has to wait for costs 3 s, and the
    // request for it, or the key frame, can itself be lost on the way (5 % each way, and the full
    // queue): a run paused for 6.3 s at the switch (3 s, then 3 s more and the key frame). 9 s
    // leaves room for that once; losses left unrepaired stall the video for 15 s and more.
    EXPECT_LE(run.longest, 9s) << "the decoded video paused for " << ms(run.longest) << " ms";
    std::printf("requests under the link: %s\n", setup.request_kinds_since(since).c_str());
    std::printf("media peer at the end: %s\n",
                boost::json::serialize(setup.service->control("stats", {{"participant", "desktop"}})).c_str());
    std::printf("forwarding at the end: %s\n",
                boost::json::serialize(setup.service->control("forward_stats", {{"participant", "desktop"}})).c_str());
    expect_running(*publisher);
  }
}

}  // namespace
