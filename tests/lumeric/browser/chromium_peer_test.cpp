// lumeric against Chromium, as offerer and as answerer: the session's first offer (three channels,
// 3 + 3 receive-only sections offered inactive and rewritten to recvonly), candidates trickled both
// ways, channels opening on both sides, messages of 1 B, 16 KiB and 64,000 B both ways, an ICE
// restart, and close.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <chrono>
#include <deque>
#include <mutex>

#include "chromium_link.h"
#include "description_steps.h"
#include "lumeric/api/peer_connection.h"
#include "with_chromium.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using velmora::e2e::BrowserHarness;
using velmora::e2e::has_text;
using PcState = PeerConnectionInterface::PeerConnectionState;
using testing::RecordingPeer;
namespace json = boost::json;

// Payloads hold arbitrary bytes, which a JSON string cannot carry as they are, so they cross the
// harness as base64.
std::string ToBase64(const std::string& bytes) {
  return velmora::e2e::to_base64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The string is built from a range and not from a C string, so zero bytes inside the message
// survive.
std::string FromBase64(std::string_view text) {
  const auto bytes = velmora::e2e::from_base64(text);
  return {bytes.begin(), bytes.end()};
}

// Each byte is 31 times its index plus the seed, modulo 256: seed 0 gives 0, 31, 62, and index 9
// gives 279 - 256 = 23. As 31 is odd, the pattern repeats only every 256 bytes, so a smaller shift
// shows, and another seed tells messages of equal length apart.
std::string Payload(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

class ChromiumPeerTest : public velmora::e2e::WithChromium<> {
 protected:

  // An ASSERT cannot be used in a function that returns a value, so an error is recorded here and
  // the test goes on with whatever text came back.
  std::string Create(bool offer, const PeerConnectionInterface::RTCOfferAnswerOptions& options = {}) {
    std::string error;
    std::string sdp = testing::CreateDescription(*ours.pc, offer, options, &error);
    EXPECT_TRUE(error.empty()) << error;
    return sdp;
  }
  void ApplyOurs(SdpType type, const std::string& sdp, bool local) {
    RTCError r = testing::ApplyDescription(*ours.pc, type, sdp, local);
    ASSERT_TRUE(r.ok()) << r.message();
  }

  // The session's offer: receive counts 0, then "a=inactive" rewritten to "a=recvonly".
  void OfferToChromium(bool ice_restart) {
    PeerConnectionInterface::RTCOfferAnswerOptions o;
    o.offer_to_receive_audio = 0;
    o.offer_to_receive_video = 0;
    o.ice_restart = ice_restart;
    std::string offer = Create(true, o);
    // The text is changed before it is applied locally, so our own side and Chromium work from the
    // same offer.
    testing::ReplaceAll(offer, "a=inactive\r\n", "a=recvonly\r\n");
    ApplyOurs(SdpType::kOffer, offer, true);
    // The answer can be applied only after our offer is in place as the local description.
    ApplyOurs(SdpType::kAnswer, velmora::e2e::chromium_answer(*h, "chromium", offer), false);
  }

  void Trickle() { TrickleWithChromium(ours, *h, "chromium"); }

  // Pumps candidates and events until both sides are connected.
  void WaitConnected(std::chrono::seconds timeout) {
    ASSERT_TRUE(WaitConnectedWithChromium(ours, *h, "chromium", timeout))
        << "not connected; ours " << static_cast<int>(ours.state());
  }

  // Messages of 1 B, 16 KiB and 64,000 B each way on the reliable channel, intact and in order.
  void ExchangeMessages(DataChannelInterface* ours_reliable, const std::string& chromium_reliable) {
    const std::vector<size_t> sizes = {1, 16 * 1024, 64000};
    // Adds up to 1 + 16,384 + 64,000 = 80,385 bytes, which the peer's own report of sent bytes has
    // to match exactly.
    uint64_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string bytes = Payload(sizes[i], static_cast<int>(i));
      ASSERT_TRUE(ours_reliable->Send(DataBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()), true)));
      total += bytes.size();
      // Seeds 100 to 102 are used this way and 0 to 2 the other way, so a message echoed back or
      // swapped cannot pass for the expected one.
      h->call("send", {{"channel", chromium_reliable}, {"base64", ToBase64(Payload(sizes[i], 100 + static_cast<int>(i)))}});
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The filter keeps to messages on this channel. The i-th one found is compared with the i-th
      // payload, which checks the order along with the content.
      auto got = h->wait_event([&](const BrowserHarness::Event& e) {
        return has_text(e, "event", "channel_message") && has_text(e, "channel", chromium_reliable);
      }, 10s);
      ASSERT_TRUE(got) << "message " << i;
      EXPECT_EQ(FromBase64(std::string(got->at("base64").as_string())), Payload(sizes[i], static_cast<int>(i)));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner braces release the lock before the sleep; held through it, the lock would keep
        // the peer's callbacks from recording what the loop waits for.
        std::lock_guard lock(ours.mutex);
        // The loop accepts three or more messages, while the assertion after it wants exactly
        // three, so an extra one fails the test. On a timeout the loop just ends and the
        // assertions report what is lacking.
        if (ours.messages.size() >= 3 && ours.sent_reported == total) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(ours.mutex);
    ASSERT_EQ(ours.messages.size(), 3u);
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(ours.messages[i], Payload(sizes[i], 100 + static_cast<int>(i)));
    EXPECT_EQ(ours.sent_reported, total);
    // Both records are cleared because a test may run this exchange twice on the same peer, and
    // each run counts from zero.
    ours.messages.clear();
    ours.sent_reported = 0;
  }

  RecordingPeer ours;
};

TEST_F(ChromiumPeerTest, OursOffersTheSessionsFirstOffer) {
  auto [reliable, unordered, data_track] = testing::AddSessionChannelsAndReceivers(*ours.pc);
  // Watching starts before the offer, so nothing that happens on the channel while connecting goes
  // unrecorded.
  ours.Watch(reliable);
  const auto started = std::chrono::steady_clock::now();
  OfferToChromium(false);
  WaitConnected(20s);
  std::printf("lumeric offer to connected with chromium: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started).count()));

  std::map<std::string, std::string> chromium_channels;  // label -> harness name
  // The map is keyed by label, so the order in which the channels are announced does not matter,
  // and the loop needs three different labels to end.
  while (chromium_channels.size() < 3) {
    auto e = h->wait_event("data_channel", "chromium", 10s);
    ASSERT_TRUE(e) << chromium_channels.size() << " channels";
    chromium_channels[std::string(e->at("label").as_string())] = std::string(e->at("channel").as_string());
  }
  EXPECT_TRUE(chromium_channels.count("_lossy"));
  const auto open_deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < open_deadline &&
         !(reliable->state() == DataChannelInterface::kOpen && unordered->state() == DataChannelInterface::kOpen)) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(reliable->state(), DataChannelInterface::kOpen);
  ASSERT_EQ(unordered->state(), DataChannelInterface::kOpen);
  ExchangeMessages(reliable.get(), chromium_channels["_reliable"]);

  // An ICE restart renegotiates without losing the connection.
  OfferToChromium(true);
  // The peer was already connected before the restart, so waiting for that state could end at
  // once; a fixed number of rounds carries the new candidates across instead.
  for (int i = 0; i < 50; ++i) Trickle();
  ExchangeMessages(reliable.get(), chromium_channels["_reliable"]);
  {
    std::lock_guard lock(ours.mutex);
    // The whole recorded history is searched, so a failure that was only passing is found too.
    for (auto s : ours.states) EXPECT_NE(s, PcState::kFailed);
  }

  ours.pc->Close();
  EXPECT_EQ(ours.pc->peer_connection_state(), PcState::kClosed);
}

TEST_F(ChromiumPeerTest, OursAnswersChromium) {
  // The channel is created before the offer, so that the offer contains a section for data
  // channels.
  auto channel = h->call("create_data_channel", {{"pc", "chromium"}, {"label", "_reliable"}});
  const std::string chromium_reliable(channel.at("channel").as_string());
  h->call("add_transceiver", {{"pc", "chromium"}, {"kind", "audio"}});
  auto offer = h->call("set_local_description", {{"pc", "chromium"}});
  // Chromium's offer must be applied first, since an answer can be created only for a remote
  // offer; the answer is then applied on both sides.
  ApplyOurs(SdpType::kOffer, std::string(offer.at("sdp").as_string()), false);
  const std::string answer = Create(false);
  ApplyOurs(SdpType::kAnswer, answer, true);
  h->call("set_remote_description", {{"pc", "chromium"}, {"description", {{"type", "answer"}, {"sdp", answer}}}});
  WaitConnected(20s);
  scoped_refptr<DataChannelInterface> reliable;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!reliable && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(ours.mutex);
      // The reference is copied under the lock, so the channel stays alive for the test after the
      // lock is released.
      if (!ours.remote_channels.empty()) reliable = ours.remote_channels.front();
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reliable);
  EXPECT_EQ(reliable->label(), "_reliable");
  // Messages are recorded only for a watched channel, so this comes before the exchange, in which
  // Chromium sends its first one.
  ours.Watch(reliable);
  ASSERT_TRUE(h->wait_event("channel_open", "chromium", 10s));
  ASSERT_EQ(reliable->state(), DataChannelInterface::kOpen);
  ExchangeMessages(reliable.get(), chromium_reliable);
  ours.pc->Close();
  EXPECT_EQ(ours.pc->peer_connection_state(), PcState::kClosed);
}

TEST_F(ChromiumPeerTest, AVanishedChromiumEndsInFailed) {
  auto reliable = ours.pc->CreateDataChannelOrError("_reliable", nullptr).MoveValue();
  OfferToChromium(false);
  WaitConnected(20s);
  // No close reaches our side, so the failed state has to come from our own detection of the
  // silence; the loop below allows 40 s for it.
  h->call("freeze");  // the whole browser stops without a word
  const auto gone = std::chrono::steady_clock::now();
  while (ours.state() != PcState::kFailed && std::chrono::steady_clock::now() - gone < 40s) {
    std::this_thread::sleep_for(50ms);
  }
  // This is an EXPECT and not an ASSERT, so that the thaw below still runs when the check fails
  // and the browser is not left frozen for the teardown.
  EXPECT_EQ(ours.state(), PcState::kFailed);
  std::printf("failed %lld s after the browser vanished\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - gone).count()));
  h->call("thaw");
}

}  // namespace
}  // namespace lumeric
