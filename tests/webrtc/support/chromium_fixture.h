// A binding peer connection and a Chromium one in the browser harness, driven from the test's thread:
// candidates moved both ways, waits for both sides to connect, messages exchanged on a channel.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "binding_peer.h"
#include "harness_client.h"
#include "runtime/time.h"

namespace velmora::testing {

using namespace std::chrono_literals;
using e2e::BrowserHarness;
using e2e::has_text;
namespace json = boost::json;

inline std::string to_base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::vector<uint8_t> from_base64(std::string_view text) {
  std::vector<uint8_t> out(3 * text.size() / 4 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = BrowserHarness::start();
    h->call("create_pc", {{"pc", "chromium"}});
  }

  template <class T>
  T wait(runtime::Task<T> task) {
    return rt->block_on(std::move(task));
  }

  // Our candidates to Chromium and Chromium's to us.
  void trickle() {
    for (;;) {
      auto next = ours.candidates.try_recv();
      if (!std::holds_alternative<IceCandidate>(next)) break;
      const auto& c = std::get<IceCandidate>(next);
      h->call("add_ice_candidate", {{"pc", "chromium"},
                                    {"candidate", {{"candidate", c.candidate()}, {"sdpMid", c.sdp_mid()},
                                                   {"sdpMLineIndex", c.sdp_mline_index()}}}});
    }
    while (auto e = h->wait_event("ice_candidate", "chromium", 0ms)) {
      if (e->at("candidate").is_null()) continue;
      const auto& c = e->at("candidate").as_object();
      auto parsed = IceCandidate::parse(std::string(c.at("sdpMid").as_string()),
                                        static_cast<int32_t>(c.at("sdpMLineIndex").to_number<int64_t>()),
                                        std::string(c.at("candidate").as_string()));
      ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
      auto added = wait(ours.pc.add_ice_candidate(std::move(parsed).value()));
      EXPECT_TRUE(added.ok()) << added.error().to_string();
    }
  }

  void wait_connected() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool chromium_up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      trickle();
      chromium_up = chromium_up || h->wait_event([](const BrowserHarness::Event& e) {
                                     return has_text(e, "event", "connection_state") && has_text(e, "pc", "chromium") &&
                                            has_text(e, "state", "connected");
                                   }, 5ms).has_value();
      if (chromium_up && wait(ours.wait_state(PeerConnectionState::Connected, 20ms))) return;
    }
    FAIL() << "not connected";
  }

  // Our offer applied on both sides, Chromium's answer likewise, then both connected. Call it through
  // ASSERT_NO_FATAL_FAILURE.
  void offer_to_chromium() {
    auto offer = wait(ours.pc.create_offer({}));
    ASSERT_TRUE(offer.ok()) << offer.error().to_string();
    const std::string offer_sdp = offer.value().to_string();
    ASSERT_TRUE(wait(ours.pc.set_local_description(std::move(offer).value())).ok());
    h->call("set_remote_description", {{"pc", "chromium"}, {"description", {{"type", "offer"}, {"sdp", offer_sdp}}}});
    auto answer = h->call("set_local_description", {{"pc", "chromium"}});
    auto remote = SessionDescription::parse(std::string(answer.at("sdp").as_string()), SdpType::Answer);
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
  PeerConnectionFactory factory;
  BindingPeer ours{factory};
  std::unique_ptr<BrowserHarness> h;
};

}  // namespace velmora::testing
