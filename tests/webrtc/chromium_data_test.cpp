// A binding peer connection against Chromium in the browser harness: answering Chromium's offer and
// offering to it, candidates trickled both ways, and messages of 1 B, 16 KiB and 64,000 B both ways on
// "_reliable". The test's thread drives both sides; the binding's awaitables run on a runtime.
#include <gtest/gtest.h>

#include "chromium_fixture.h"

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::BrowserHarness;
using testing::ChannelProbe;

using ChromiumDataTest = testing::ChromiumTest;

// Each test sets up a data connection from one side, runs the shared message exchange over
// "_reliable" and closes. In the first, Chromium creates the channel and the offer, and the
// binding receives the channel as an incoming one. In the second, the binding creates its channels
// before offering, so that the offer has a data section, and Chromium reports them as events.
// Messages wait until the channel is open, and closing is checked through the binding's connection
// state.
TEST_F(ChromiumDataTest, AnswersChromiumsOffer) {
  auto channel = h->call("create_data_channel", {{"pc", "chromium"}, {"label", "_reliable"}});
  const std::string chromium_reliable(channel.at("channel").as_string());
  auto offer = h->call("set_local_description", {{"pc", "chromium"}});
  auto remote = SessionDescription::parse(std::string(offer.at("sdp").as_string()), SdpType::Offer);
  ASSERT_TRUE(remote.ok()) << remote.error().to_string();
  auto applied = wait(ours.pc.set_remote_description(std::move(remote).value()));
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(ours.pc.signaling_state(), SignalingState::HaveRemoteOffer);
  auto answer = wait(ours.pc.create_answer({}));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  // Taken as text first, because the answer is moved into set_local_description and Chromium needs
  // it afterwards.
  const std::string answer_sdp = answer.value().to_string();
  auto local = wait(ours.pc.set_local_description(std::move(answer).value()));
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  h->call("set_remote_description", {{"pc", "chromium"}, {"description", {{"type", "answer"}, {"sdp", answer_sdp}}}});
  wait_connected();

  // wait blocks until the task ends, so the temporary lambda and its captured this outlive the
  // coroutine that uses them.
  auto remote_channel = wait([this]() -> runtime::Task<std::optional<std::shared_ptr<ChannelProbe>>> {
    auto r = co_await runtime::timeout(10s, ours.remote_channels.recv());
    // A timeout and an empty result both become nullopt, which the ASSERT below reports.
    if (!r.ok() || !r.value()) co_return std::nullopt;
    co_return *r.value();
  }());
  ASSERT_TRUE(remote_channel);
  auto probe = *remote_channel;
  EXPECT_EQ(probe->channel.label(), "_reliable");
  ASSERT_TRUE(h->wait_event("channel_open", "chromium", 10s));
  ASSERT_TRUE(wait(probe->wait_open(10s)));
  exchange(*probe, chromium_reliable);

  ours.pc.close();
  EXPECT_TRUE(wait(ours.wait_state(PeerConnectionState::Closed, 5s)));
}

TEST_F(ChromiumDataTest, OffersToChromium) {
  std::map<std::string, std::shared_ptr<ChannelProbe>> mine;
  DataChannelInit lossy;
  lossy.ordered = false;
  // With no retransmission, a lost message stays lost, so the two lossy channels are only checked
  // for opening.
  lossy.max_retransmits = 0;
  for (const auto& [label, init] : {std::pair<std::string, DataChannelInit>{"_reliable", {}}, {"_lossy", lossy}, {"_data_track", lossy}}) {
    auto made = ours.pc.create_data_channel(label, init);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    mine[label] = std::make_shared<ChannelProbe>(std::move(made).value());
  }
  ASSERT_NO_FATAL_FAILURE(offer_to_chromium());

  std::map<std::string, std::string> theirs;
  // Keyed by label, so the loop needs three different labels, in whatever order they arrive; each
  // wait has its own ten seconds.
  while (theirs.size() < 3) {
    auto e = h->wait_event("data_channel", "chromium", 10s);
    ASSERT_TRUE(e) << theirs.size() << " channels";
    theirs[std::string(e->at("label").as_string())] = std::string(e->at("channel").as_string());
  }
  for (const auto& [label, probe] : mine) {
    EXPECT_TRUE(theirs.count(label)) << label;
    EXPECT_TRUE(wait(probe->wait_open(10s))) << label;
  }
  exchange(*mine["_reliable"], theirs["_reliable"]);

  ours.pc.close();
  EXPECT_TRUE(wait(ours.wait_state(PeerConnectionState::Closed, 5s)));
  // Closing the connection must close its channels too, without a close call on the channel
  // itself.
  EXPECT_EQ(mine["_reliable"]->channel.state(), DataChannelState::Closed);
}

}  // namespace
}  // namespace velmora::webrtc
