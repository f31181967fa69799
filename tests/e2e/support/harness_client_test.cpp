// The C++ client of the browser harness against two Chromium peer connections.
#include "harness_client.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

using namespace std::chrono_literals;
using velmora::e2e::BrowserHarness;
using velmora::e2e::HarnessError;
using velmora::e2e::has_text;

namespace {

// Forwards every candidate of `from` that has arrived so far to `to`.
void forward_candidates(BrowserHarness& h, const std::string& from, const std::string& to) {
  // The zero timeout takes only events already queued, so the loop ends once no candidate of
  // `from` is left. Events of other kinds, or about the other peer, stay queued for later waits.
  while (auto e = h.wait_event("ice_candidate", from, 0ms)) {
    // Browsers report a null candidate when gathering ends, so there is nothing to pass on.
    if (e->at("candidate").is_null()) continue;
    h.call("add_ice_candidate", {{"pc", to}, {"candidate", e->at("candidate")}});
  }
}

TEST(BrowserHarnessClient, TwoPeersConnectAndExchangeMessages) {
  auto h = BrowserHarness::start();
  h->call("create_pc", {{"pc", "a"}, {"page", "left"}});
  h->call("create_pc", {{"pc", "b"}, {"page", "right"}});
  // The channel has to exist before the offer is made: an offer without one would have no data
  // section, and the SDP check below would fail. The id is copied out because the reply is a
  // temporary.
  const std::string channel(h->call("create_data_channel", {{"pc", "a"}, {"label", "_reliable"}}).at("channel").as_string());
  const auto offer = h->call("set_local_description", {{"pc", "a"}});
  EXPECT_NE(std::string(offer.at("sdp").as_string()).find("webrtc-datachannel"), std::string::npos);
  h->call("set_remote_description", {{"pc", "b"}, {"description", offer}});
  const auto answer = h->call("set_local_description", {{"pc", "b"}});
  h->call("set_remote_description", {{"pc", "a"}, {"description", answer}});

  const auto connected = [&](const std::string& pc) {
    return [pc](const BrowserHarness::Event& e) {
      return has_text(e, "event", "connection_state") && has_text(e, "pc", pc) && has_text(e, "state", "connected");
    };
  };
  // Candidates keep arriving while the peers connect, so each round forwards the new ones in both
  // directions and then waits at most 50 ms per peer.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool a_up = false;
  bool b_up = false;
  while (!(a_up && b_up) && std::chrono::steady_clock::now() < deadline) {
    forward_candidates(*h, "a", "b");
    forward_candidates(*h, "b", "a");
    // A matched event leaves the queue, so the flag has to remember it; once it is set, `||` also
    // skips the wait.
    a_up = a_up || h->wait_event(connected("a"), 50ms).has_value();
    b_up = b_up || h->wait_event(connected("b"), 50ms).has_value();
  }
  ASSERT_TRUE(a_up && b_up);

  // A data channel can send only once it is open.
  ASSERT_TRUE(h->wait_event([&](const BrowserHarness::Event& e) { return has_text(e, "event", "channel_open") && has_text(e, "channel", channel); }, 10s));
  h->call("send", {{"channel", channel}, {"text", "from C++"}});
  const auto got = h->wait_event("channel_message", "b", 10s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(has_text(*got, "text", "from C++"));
  EXPECT_TRUE(has_text(*got, "label", "_reliable"));
}

TEST(BrowserHarnessClient, ErrorsAndTimeOutsAreReported) {
  auto h = BrowserHarness::start();
  try {
    h->call("create_offer", {{"pc", "nobody"}});
    FAIL() << "expected an error";
  } catch (const HarnessError& e) {
    EXPECT_STREQ(e.what(), "no peer connection named nobody");
  }
  EXPECT_FALSE(h->wait_event("connection_state", "nobody", 100ms));
  // A reply to this call shows that the earlier error reply left the connection usable.
  EXPECT_TRUE(h->call("ping").is_object());
}

}  // namespace
