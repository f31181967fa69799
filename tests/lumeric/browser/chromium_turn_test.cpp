// Relay-only connections to Chromium through a coturn server of the test's own: over TURN on UDP, on
// TCP and on TLS ("turns:") our side gathers only relayed candidates, reaches Connected, and carries
// data both ways and Chromium's video to our sink; Chromium sees our relayed address. With the same
// server as STUN server gathering ends without a candidate error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <mutex>
#include <thread>

#include "chromium_link.h"
#include "chromium_side.h"
#include "description_steps.h"
#include "lumeric/api/video/video_source.h"
#include "turn_server.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using velmora::e2e::BrowserHarness;
using velmora::e2e::has_text;
using testing::RecordingPeer;
using testing::TurnServer;
namespace json = boost::json;

// Frames are delivered through the sink interface while the test thread polls the count, so the
// counter is atomic and needs no lock.
struct FrameCounter : VideoSinkInterface<VideoFrame> {
  void OnFrame(const VideoFrame&) override { ++frames; }
  std::atomic<int> frames{0};
};

// Records candidate errors and every local candidate too.
struct TurnPeer : RecordingPeer {
  // The base handler runs before this function takes the mutex, so the lock is not held while the
  // base does its work. The full candidate text is kept because the test searches it for its type.
  void OnIceCandidate(const IceCandidateInterface* c) override {
    RecordingPeer::OnIceCandidate(c);
    std::lock_guard lock(mutex);
    gathered.push_back(c->candidate());
  }
  std::vector<std::string> gathered;
  // Only stores the error as "url code text". The tests turn each entry into a failure later, on
  // their own thread and under the same mutex.
  void OnIceCandidateError(const std::string&, int, const std::string& url, int code, const std::string& text) override {
    std::lock_guard lock(mutex);
    errors.push_back(url + " " + std::to_string(code) + " " + text);
  }
  std::vector<std::string> errors;
};

// `name` is more than the test's suffix: the test body compares it with "Tls" to choose the
// expected server port and with "Udp" to skip the check of the closing log line. Renaming a case
// means changing those comparisons too.
struct Case {
  const char* name;
  const char* url;
};

class ChromiumTurnTest : public ::testing::TestWithParam<Case> {
 protected:
  // Replaces the peer connection that `ours` came with by one from the same factory, still
  // reporting to `ours`. Call it before adding channels, tracks or descriptions, since those
  // belong to the connection closed here. A failed ASSERT only leaves this helper, so the caller
  // wraps the call in ASSERT_NO_FATAL_FAILURE.
  void UseServers(std::vector<std::string> urls, PeerConnectionInterface::IceTransportsType type) {
    PeerConnectionInterface::RTCConfiguration config;
    PeerConnectionInterface::IceServer server;
    server.urls = std::move(urls);
    server.username = turn.username();
    server.password = turn.password();
    config.servers = {server};
    config.type = type;
    ours.pc->Close();
    auto pc = ours.factory->CreatePeerConnectionOrError(config, PeerConnectionDependencies(&ours));
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    ours.pc = pc.MoveValue();
  }

  // Declared before `ours`, so it is destroyed after it and the server outlives the connection
  // that uses it.
  TurnServer turn;
  TurnPeer ours;
};

TEST_P(ChromiumTurnTest, RelayOnlyCarriesDataAndVideo) {
  ASSERT_EQ(turn.error(), "");
  ASSERT_NO_FATAL_FAILURE(UseServers({GetParam().url}, PeerConnectionInterface::kRelay));
  auto h = velmora::e2e::start_chromium();
  // The channel and the video transceiver both exist before Chromium makes its offer, so one offer
  // and answer negotiates data and video together.
  auto channel = h->call("create_data_channel", {{"pc", "chromium"}, {"label", "relay"}});
  const std::string chromium_channel(channel.at("channel").as_string());
  h->call("add_transceiver", {{"pc", "chromium"}, {"source", "pattern"}, {"direction", "sendonly"},
                              {"codecs", json::array{"video/VP8"}}});
  auto offer = h->call("set_local_description", {{"pc", "chromium"}});
  ASSERT_TRUE(testing::ApplyDescription(*ours.pc, SdpType::kOffer, std::string(offer.at("sdp").as_string()), false).ok());
  auto transceivers = ours.pc->GetTransceivers();
  // Only the video section yields a transceiver; the data channel's section has none.
  ASSERT_EQ(transceivers.size(), 1u);
  auto* track = dynamic_cast<VideoTrackInterface*>(transceivers[0]->receiver()->track().get());
  ASSERT_TRUE(track);
  FrameCounter counter;
  // Attached before the answer is made, so that no early frame goes uncounted.
  track->AddOrUpdateSink(&counter, {});
  std::string error;
  ASSERT_TRUE(testing::AnswerChromium(ours, *h, "chromium", &error)) << error;
  // Kept in a variable and asserted only after the block below, so that a failed connection still
  // reports the candidate errors that may explain it.
  const bool connected = testing::WaitConnectedWithChromium(ours, *h, "chromium", 30s);
  {
    std::lock_guard lock(ours.mutex);
    for (const auto& e : ours.errors) ADD_FAILURE() << "candidate error: " << e;
    // Needed beside the loop below, which would pass on an empty list.
    EXPECT_FALSE(ours.gathered.empty());
    for (const auto& c : ours.gathered) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  ASSERT_TRUE(connected);

  // Chromium's selected pair ends at our relayed address. Chromium can report "connected" before its
  // statistics show the nominated pair as succeeded, so the statistics are read again for up to 5 s.
  std::string remote_id;
  // A pair may be listed before the candidate it refers to, so types are collected by id and
  // looked up only after the loop. An id that was never listed gives an empty string, which fails
  // the comparison with "relay".
  std::map<std::string, std::string> types;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       remote_id.empty() && std::chrono::steady_clock::now() < until;) {
    auto stats = h->call("get_stats", {{"pc", "chromium"}});
    for (const auto& v : stats.as_array()) {
      const auto& s = v.as_object();
      if (has_text(s, "type", "candidate-pair") && s.contains("nominated") && s.at("nominated").as_bool() &&
          has_text(s, "state", "succeeded"))
        remote_id = std::string(s.at("remoteCandidateId").as_string());
      if (has_text(s, "type", "remote-candidate"))
        types[std::string(s.at("id").as_string())] = std::string(s.at("candidateType").as_string());
    }
    if (remote_id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(remote_id.empty()) << "no nominated, succeeded pair in Chromium's statistics";
  EXPECT_EQ(types[remote_id], "relay");

  // Data both ways.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  scoped_refptr<DataChannelInterface> ours_channel;
  while (std::chrono::steady_clock::now() < deadline && !ours_channel) {
    {
      std::lock_guard lock(ours.mutex);
      // Copying the reference keeps the channel usable after the mutex is released.
      if (!ours.remote_channels.empty()) ours_channel = ours.remote_channels.front();
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ours_channel);
  ours.Watch(ours_channel);
  while (std::chrono::steady_clock::now() < deadline && ours_channel->state() != DataChannelInterface::kOpen)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ours_channel->state(), DataChannelInterface::kOpen);
  h->call("send", {{"channel", chromium_channel}, {"text", "through the relay"}});
  ASSERT_TRUE(ours_channel->Send(DataBuffer("and back")));
  auto back = h->wait_event([](const BrowserHarness::Event& e) { return has_text(e, "event", "channel_message"); }, 10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("text").as_string(), "and back");
  bool got = false;
  while (std::chrono::steady_clock::now() < deadline && !got) {
    {
      std::lock_guard lock(ours.mutex);
      got = std::find(ours.messages.begin(), ours.messages.end(), "through the relay") != ours.messages.end();
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(got);

  // Video.
  const auto video_deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < video_deadline && counter.frames < 20) std::this_thread::sleep_for(50ms);
  // Counts from when the sink was attached, so frames that arrived during the data exchange are
  // included.
  EXPECT_GE(counter.frames.load(), 20);
  track->RemoveSink(&counter);
  // Closing comes before the log is read because, over TCP and TLS, the line naming the port
  // appears only when the connection ends.
  ours.pc->Close();

  // The server made our allocation (over TLS: on its TLS port).
  const std::string user = "user <" + turn.username() + ">";
  const std::string port = std::string("local 127.0.0.1:") + (std::string(GetParam().name) == "Tls" ? "5349" : "3478");
  bool seen = false;
  // Up to 100 readings 50 ms apart, about 5 s. Each takes the whole log afresh: over TCP, a
  // success line without the closing line sets `seen` back to false, and the next reading tries
  // again.
  for (int i = 0; i < 100 && !seen; ++i) {
    const std::string log = turn.Log();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(user) != std::string::npos && line.find("ALLOCATE processed, success") != std::string::npos) seen = true;
    }
    if (std::string(GetParam().name) != "Udp") {
      // A TCP or TLS allocation ends with its connection; the closing line names the port.
      bool closed_on_port = false;
      std::istringstream again(log);
      for (std::string line; std::getline(again, line);) {
        if (line.find(user) != std::string::npos && line.find(port) != std::string::npos) closed_on_port = true;
      }
      seen = seen && closed_on_port;
    }
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << "no allocation of ours on " << port;
}

// The same server as STUN server: gathering ends without a candidate error, and the server answered
// our binding requests.
TEST(ChromiumTurnStunTest, BindingAgainstTheServer) {
  TurnServer turn;
  ASSERT_EQ(turn.error(), "");
  TurnPeer ours;
  PeerConnectionInterface::RTCConfiguration config;
  PeerConnectionInterface::IceServer server;
  server.urls = {"stun:127.0.0.1:3478"};
  config.servers = {server};
  config.force_loopback_candidates = true;
  ours.pc->Close();
  ours.pc = ours.factory->CreatePeerConnectionOrError(config, PeerConnectionDependencies(&ours)).MoveValue();
  // Without a channel or a transceiver the offer would have no section to gather candidates for.
  ASSERT_TRUE(ours.pc->CreateDataChannelOrError("x", nullptr).ok());
  std::string error;
  const std::string offer = testing::CreateDescription(*ours.pc, true, {}, &error);
  ASSERT_TRUE(error.empty()) << error;
  // Applying our own offer starts gathering; no remote side or answer is involved.
  ASSERT_TRUE(testing::ApplyDescription(*ours.pc, SdpType::kOffer, offer, true).ok());
  bool answered = false;
  // Waits up to 200 times 50 ms, about 10 s, for the server to log a binding success.
  for (int i = 0; i < 200 && !answered; ++i) {
    answered = turn.Log().find("BINDING processed, success") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered);
  std::lock_guard lock(ours.mutex);
  for (const auto& e : ours.errors) ADD_FAILURE() << "candidate error: " << e;
}

// The transport parameter concerns only the leg between us and the server; "turns:" with tcp means
// TLS over TCP. The last argument names the instances, such as
// Transports/ChromiumTurnTest.RelayOnlyCarriesDataAndVideo/Udp.
INSTANTIATE_TEST_SUITE_P(Transports, ChromiumTurnTest,
                         ::testing::Values(Case{"Udp", "turn:127.0.0.1:3478?transport=udp"},
                                           Case{"Tcp", "turn:127.0.0.1:3478?transport=tcp"},
                                           Case{"Tls", "turns:127.0.0.1:5349?transport=tcp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumeric
