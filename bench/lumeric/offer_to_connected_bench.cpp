// Offer to connected, lumeric with Chromium beside Chromium with Chromium, in the same run: the
// offer of each round carries one data channel; the clock runs from creating the offer until both
// sides report connected. Prints the medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "chromium_link.h"
#include "description_steps.h"
#include "harness_client.h"

using namespace std::chrono;
using velmora::e2e::BrowserHarness;
using velmora::e2e::has_text;

namespace {

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Lumeric makes the offer and Chromium answers. Returns milliseconds, or -1 when a description is
// refused or the connection does not come up within 20 s.
double LumericWithChromium(BrowserHarness& h, int round) {
  const std::string chromium = "c" + std::to_string(round);
  h.call("create_pc", {{"pc", chromium}});
  lumeric::testing::RecordingPeer ours;
  // The channel has to exist before the offer is made: without it the offer would have no section
  // to negotiate a transport for.
  ours.pc->CreateDataChannelOrError("_reliable", nullptr);
  const auto start = steady_clock::now();
  std::string error;
  const std::string offer = lumeric::testing::CreateDescription(*ours.pc, true, {}, &error);
  // The last argument is true for our own offer and false for the answer that comes from Chromium.
  if (!lumeric::testing::ApplyDescription(*ours.pc, lumeric::SdpType::kOffer, offer, true).ok()) return -1;
  h.call("set_remote_description", {{"pc", chromium}, {"description", {{"type", "offer"}, {"sdp", offer}}}});
  // No description is passed, so the browser makes the fitting one itself, here an answer because
  // a remote offer is set, and the call hands it back.
  auto answer = h.call("set_local_description", {{"pc", chromium}});
  if (!lumeric::testing::ApplyDescription(*ours.pc, lumeric::SdpType::kAnswer,
                                          std::string(answer.at("sdp").as_string()), false)
           .ok()) {
    return -1;
  }
  if (!lumeric::testing::WaitConnectedWithChromium(ours, h, chromium, seconds(20))) return -1;
  const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
  // Only the first round prints its steps, and only after `ms` is taken, so printing is not timed.
  // The lock is held while the timeline is read.
  if (round == 0) {
    std::lock_guard lock(ours.mutex);
    for (const auto& [what, when] : ours.timeline) {
      std::printf("  lumeric %s at %.1f ms\n", what.c_str(), duration<double, std::milli>(when - start).count());
    }
  }
  h.call("close_pc", {{"pc", chromium}});
  return ms;
}

// The same exchange with a browser page on each side. This thread carries the descriptions and
// candidates between them, so the harness calls are part of the time.
double ChromiumWithChromium(BrowserHarness& h, int round) {
  const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
  h.call("create_pc", {{"pc", a}, {"page", "left"}});
  h.call("create_pc", {{"pc", b}, {"page", "right"}});
  h.call("create_data_channel", {{"pc", a}, {"label", "_reliable"}});
  const auto start = steady_clock::now();
  auto offer = h.call("set_local_description", {{"pc", a}});
  h.call("set_remote_description", {{"pc", b}, {"description", offer}});
  auto answer = h.call("set_local_description", {{"pc", b}});
  h.call("set_remote_description", {{"pc", a}, {"description", answer}});
  bool a_up = false, b_up = false;
  const auto deadline = steady_clock::now() + seconds(20);
  // Builds the test for one connection's "connected" event; the name is captured by value because
  // the inner function outlives this call.
  auto connected = [](const std::string& pc) {
    return [pc](const BrowserHarness::Event& e) {
      return has_text(e, "event", "connection_state") && has_text(e, "pc", pc) && has_text(e, "state", "connected");
    };
  };
  // Each pass hands over the candidates waiting on both sides, then looks for the two state
  // events. Candidates come first, since neither side may connect without them.
  while (!(a_up && b_up) && steady_clock::now() < deadline) {
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      // A wait of 0 ms takes what is already queued and does not block.
      while (auto e = h.wait_event("ice_candidate", from, milliseconds(0))) {
        // A null candidate marks the end of gathering and is not passed on.
        if (!e->at("candidate").is_null()) h.call("add_ice_candidate", {{"pc", to}, {"candidate", e->at("candidate")}});
      }
    }
    // Once a side is up its wait is skipped. Until then each wait lasts at most 2 ms, so one
    // side's event can be noticed a few milliseconds late.
    a_up = a_up || h.wait_event(connected(a), milliseconds(2)).has_value();
    b_up = b_up || h.wait_event(connected(b), milliseconds(2)).has_value();
  }
  if (!(a_up && b_up)) return -1;
  const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
  h.call("close_pc", {{"pc", a}});
  h.call("close_pc", {{"pc", b}});
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number, 0 and negative values all give one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // This comes before the browser is started, so that the browser runs inside the namespace too.
  if (auto error = velmora::e2e::enter_loopback_namespace(); !error.empty()) {
    std::fprintf(stderr, "loopback namespace: %s\n", error.c_str());
    return 1;
  }
  auto h = BrowserHarness::start();
  std::vector<double> ours, theirs;
  // The two pairings alternate, so a change in the machine's load during the run touches both. The
  // first failed round ends the program without medians.
  for (int i = 0; i < rounds; ++i) {
    double a = LumericWithChromium(*h, i);
    double b = ChromiumWithChromium(*h, i);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "round %d did not connect\n", i);
      return 1;
    }
    ours.push_back(a);
    theirs.push_back(b);
  }
  const double m_ours = Median(ours), m_theirs = Median(theirs);
  std::printf("offer to connected, median of %d: lumeric-chromium %.1f ms, chromium-chromium %.1f ms, ratio %.2f\n",
              rounds, m_ours, m_theirs, m_theirs > 0 ? m_ours / m_theirs : 0.0);
  return 0;
}
