// A binding peer connection and a Chromium one in the browser harness, driven from the test's thread:
// candidates moved both ways, waits for both sides to connect, messages exchanged on a channel.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "binding_peer.h"
#include "chromium_side.h"
#include "runtime/time.h"
#include "with_chromium.h"

namespace velmora::testing {

using namespace std::chrono_literals;
using e2e::BrowserHarness;
using e2e::has_text;
namespace json = boost::json;

using e2e::from_base64;
using e2e::to_base64;

class ChromiumTest : public e2e::WithChromium<> {
 protected:
  template <class T>
  T wait(runtime::Task<T> task) {
    return rt->block_on(std::move(task));
  }

  // Our candidates to Chromium and Chromium's to us.
  void trickle() {
    for (;;) {
      auto next = ours.candidates.try_recv();
      if (!std::holds_alternative<webrtc::IceCandidate>(next)) break;
      const auto& c = std::get<webrtc::IceCandidate>(next);
      h->call("add_ice_candidate", {{"pc", "chromium"},
                                    {"candidate", {{"candidate", c.candidate()}, {"sdpMid", c.sdp_mid()},
                                                   {"sdpMLineIndex", c.sdp_mline_index()}}}});
    }
    for (auto& c : e2e::take_chromium_candidates(*h, "chromium")) {
      auto parsed = webrtc::IceCandidate::parse(std::move(c.mid), c.mline_index, std::move(c.line));
      ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
      auto added = wait(ours.pc.add_ice_candidate(std::move(parsed).value()));
      EXPECT_TRUE(added.ok()) << added.error().to_string();
    }
  }

  void wait_connected() {
    const bool connected = e2e::wait_connected_with_chromium(
        *h, "chromium", 20s,
        [&] {
          trickle();
          return true;
        },
        [&] { return wait(ours.wait_state(webrtc::PeerConnectionState::Connected, 20ms)); });
    if (!connected) FAIL() << "not connected";
  }

  // Our offer applied on both sides, Chromium's answer likewise, then both connected. Call it through
  // ASSERT_NO_FATAL_FAILURE.
  void offer_to_chromium() {
    auto offer = wait(ours.pc.create_offer({}));
    ASSERT_TRUE(offer.ok()) << offer.error().to_string();
    const std::string offer_sdp = offer.value().to_string();
    ASSERT_TRUE(wait(ours.pc.set_local_description(std::move(offer).value())).ok());
    auto remote = webrtc::SessionDescription::parse(e2e::chromium_answer(*h, "chromium", offer_sdp),
                                                    webrtc::SdpType::Answer);
    ASSERT_TRUE(remote.ok()) << remote.error().to_string();
    ASSERT_TRUE(wait(ours.pc.set_remote_description(std::move(remote).value())).ok());
    wait_connected();
  }

  // 1 B, 16 KiB and 64,000 B each way, intact and in order, with the sent bytes reported.
  void exchange(ChannelProbe& mine, const std::string& theirs) {
    const std::vector<size_t> sizes = {1, 16 * 1024, 64000};
    uint64_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const auto bytes = payload(sizes[i], static_cast<int>(i));
      ASSERT_TRUE(mine.channel.send({bytes, true}).ok());
      total += bytes.size();
      h->call("send", {{"channel", theirs}, {"base64", to_base64(payload(sizes[i], 100 + static_cast<int>(i)))}});
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto got = h->wait_event([&](const BrowserHarness::Event& e) {
        return has_text(e, "event", "channel_message") && has_text(e, "channel", theirs);
      }, 10s);
      ASSERT_TRUE(got) << "message " << i;
      EXPECT_EQ(from_base64(got->at("base64").as_string()), payload(sizes[i], static_cast<int>(i)));
      auto back = wait(mine.next_message(10s));
      ASSERT_TRUE(back) << "message " << i;
      EXPECT_EQ(*back, payload(sizes[i], 100 + static_cast<int>(i)));
    }
    EXPECT_TRUE(wait(mine.wait_sent(total, 10s))) << mine.sent_reported->load() << " of " << total;
  }

  std::unique_ptr<runtime::Runtime> rt = testing::test_runtime();
  webrtc::PeerConnectionFactory factory;
  BindingPeer ours{factory};
};

}  // namespace velmora::testing
