// Our ICE, DTLS and SCTP against headless Chromium: Chromium offers a data section with two
// channels, we answer with a hand-written description and talk to it over our own transports.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <iostream>
#include <sstream>

#include "channel_probe.h"
#include "dtls_peer.h"
#include "harness_client.h"
#include "lumeric/transport/packet_demux.h"
#include "lumeric/transport/sctp_transport.h"

// Both tests below skip when this is false, so a run without the namespace reports them as
// skipped, not failed.
extern const bool kInLoopbackNamespace;

namespace lumeric::transport {
namespace {

namespace json = boost::json;
using velmora::e2e::BrowserHarness;

std::string Base64(const std::vector<uint8_t>& bytes) {
  // Each started group of 3 bytes becomes 4 characters: for 4 bytes, (4 + 2) / 3 = 2 groups, so 8
  // characters. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Malformed and empty input both give an empty vector, the same answer a caller gets when no
// message came.
std::vector<uint8_t> Unbase64(const std::string& text) {
  std::vector<uint8_t> out(3 * text.size() / 4 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of 3. For
  // "aGk=" it returns 3, the single '=' takes one off, and the two bytes of "hi" remain.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // padding
  out.resize(size);
  return out;
}

// The value of the first "a=<name>:" line.
std::string Attribute(const std::string& sdp, const std::string& name) {
  // The search covers the whole description without regard to sections, and a missing attribute
  // comes back as an empty string. Looking up "sctp-port" in "a=sctp-port:5000" gives "5000".
  std::istringstream in(sdp);
  std::string line;
  const std::string prefix = "a=" + name + ":";
  while (std::getline(in, line)) {
    // SDP lines end in CR LF and getline removes only the LF. A CR left behind would become part
    // of the value and break comparisons and the answer built from it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// The next binary message Chromium received on the channel labelled `label` (empty if none came).
std::vector<uint8_t> ChromiumReceived(BrowserHarness* h, const std::string& label) {
  // Events of other channels, and messages without a base64 field, do not match, so a text message
  // is not mistaken for a binary one.
  auto e = h->wait_event(
      [&](const BrowserHarness::Event& ev) {
        return velmora::e2e::has_text(ev, "event", "channel_message") &&
               velmora::e2e::has_text(ev, "label", label) && ev.contains("base64");
      },
      10s);
  // The callers expect non-empty messages, so a timeout shows up as a failed comparison.
  if (!e) return {};
  return Unbase64(json::value_to<std::string>(e->at("base64")));
}

// Chromium offers; we answer with "a=setup:active" (DTLS client) or "passive" (DTLS server).
void TalkToChromium(BrowserHarness* h, bool dtls_client, bool vanish, bool restart) {
  // The channels are created before the offer because a peer connection with no media offers a
  // data section only once it has a data channel.
  h->call("create_pc", {{"pc", "chrome"}});
  // Keeps the harness's handle for this channel, which the later "send" calls need. The lossy
  // channel's handle is not kept because Chromium sends nothing on it.
  const std::string reliable_name =
      json::value_to<std::string>(h->call("create_data_channel", {{"pc", "chrome"}, {"label", "_reliable"}})
                                      .as_object()
                                      .at("channel"));
  h->call("create_data_channel",
          {{"pc", "chrome"}, {"label", "_lossy"}, {"options", {{"ordered", false}, {"maxRetransmits", 0}}}});
  // With no description given, Chromium makes the offer itself and applies it. That also starts
  // its gathering, whose candidates arrive as events and are read in trickle_until.
  const auto offer = h->call("set_local_description", {{"pc", "chrome"}}).as_object();
  const std::string offer_sdp = json::value_to<std::string>(offer.at("sdp"));
  // The answer has to repeat Chromium's mid in its BUNDLE group and its data section, and the
  // candidates we trickle name it too.
  const std::string mid = Attribute(offer_sdp, "mid");
  const std::string fingerprint = Attribute(offer_sdp, "fingerprint");
  // The substr(8) further down relies on this check: "sha-256 " is exactly 8 characters long.
  ASSERT_EQ(fingerprint.rfind("sha-256 ", 0), 0u) << offer_sdp;
  // Only an "actpass" offer leaves the DTLS role to the answerer, which is what lets the two tests
  // take opposite roles.
  ASSERT_EQ(Attribute(offer_sdp, "setup"), "actpass");
  const int remote_port = std::stoi(Attribute(offer_sdp, "sctp-port"));
  const std::string max_size_text = Attribute(offer_sdp, "max-message-size");
  // An offer without the attribute means a limit of 64 KB, hence 65536.
  const size_t remote_max = max_size_text.empty() ? 65536 : std::stoul(max_size_text);

  // Our side: the answerer, ICE controlled.
  IcePeer ice(false);
  Waiter waiter;
  std::vector<std::string> local_candidates;
  // The waiter's lock guards the list because trickle_until reads it from the test's own thread.
  ice.candidate_sink = [&](const std::string& c) { waiter.Update([&] { local_candidates.push_back(c); }); };
  DtlsPeer dtls([&](const uint8_t* d, size_t n) { return ice.transport->Send(d, n); });
  // Only DTLS goes up the stack from here; packets of other kinds are dropped.
  ice.packet_sink = [&](const uint8_t* d, size_t n) {
    if (ClassifyPacket(d, n) == PacketKind::kDtls) dtls.transport->HandlePacket(d, n);
  };
  std::vector<std::shared_ptr<ChannelProbe>> remote;
  SctpCallbacks callbacks;
  callbacks.send = [&](const uint8_t* d, size_t n) { return dtls.transport->SendData(d, n); };
  callbacks.on_data_channel = [&](std::shared_ptr<DataChannel> channel) {
    auto probe = std::make_shared<ChannelProbe>(channel);
    waiter.Update([&] { remote.push_back(probe); });
  };
  // In the data channel open protocol the DTLS client uses even stream ids and the server odd
  // ones. The role given here therefore has to agree with the one passed to the DTLS Start below.
  auto sctp = SctpTransport::Create(TestNetworkThread(), dtls_client, std::move(callbacks));
  dtls.data_sink = [&](const uint8_t* d, size_t n) { sctp->HandlePacket(d, n); };
  // Whatever ends the test, the transports stop from the bottom up before their users go.
  struct Closer {
    std::function<void()> close;
    // Runs on an early ASSERT return as well. The closer is declared after ice, dtls and sctp, so
    // it is destroyed before them, while the objects their callbacks refer to still exist.
    ~Closer() { close(); }
  } closer{[&] {
    ice.transport->Close();
    dtls.transport->Close();
    sctp->Close();
  }};

  ASSERT_TRUE(ice.transport->SetRemoteCredentials(
      {Attribute(offer_sdp, "ice-ufrag"), Attribute(offer_sdp, "ice-pwd")}));
  ASSERT_TRUE(dtls.transport->SetRemoteFingerprint("sha-256", fingerprint.substr(8)));
  // Only the ICE credentials vary between calls. The restart answers again with the same
  // fingerprint, DTLS role, mid and SCTP port, so Chromium has no reason to start a new DTLS
  // association.
  auto answer_with = [&](const IceCredentials& local) {
    const std::string answer =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + mid +
        "\r\na=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" + local.ufrag + "\r\na=ice-pwd:" + local.pwd +
        "\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " +
        dtls.certificate->fingerprint_sha256() + "\r\na=setup:" +
        (dtls_client ? "active" : "passive") + "\r\na=mid:" + mid +
        "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    h->call("set_remote_description",
            {{"pc", "chrome"}, {"description", {{"type", "answer"}, {"sdp", answer}}}});
  };
  // The answer goes out before any candidate, because a browser refuses candidates while it has no
  // remote description.
  answer_with(ice.transport->local_credentials());
  ASSERT_TRUE(ice.transport->StartGathering());

  // Trickles both ways until `done` holds or 15 s pass.
  size_t sent_candidates = 0;
  // It returns nothing, whether `done` held or time ran out, so callers must check their condition
  // again. The count of sent candidates lives outside, so a second run sends only those gathered
  // since: with 2 sent and 3 in the list, one goes out.
  auto trickle_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> fresh;
      {
        // The lock covers only the copy. The calls to the browser below are slow, and holding it
        // through them would block the callback that adds candidates.
        std::lock_guard lock(waiter.mutex());
        fresh.assign(local_candidates.begin() + long(sent_candidates), local_candidates.end());
        sent_candidates = local_candidates.size();
      }
      for (const auto& c : fresh) {
        h->call("add_ice_candidate", {{"pc", "chrome"},
                                      {"candidate", {{"candidate", c}, {"sdpMid", mid}, {"sdpMLineIndex", 0}}}});
      }
      // The 100 ms limit also paces the loop, so `done` and our own new candidates are looked at
      // again even when Chromium is silent.
      if (auto e = h->wait_event("ice_candidate", "chrome", 100ms)) {
        const auto& c = e->at("candidate");
        // The end of gathering is reported with a null candidate, which has nothing to add.
        if (c.is_object()) {
          ice.transport->AddRemoteCandidate(json::value_to<std::string>(c.as_object().at("candidate")));
        }
      }
    }
  };
  trickle_until([&] { return ice.state() == IceState::kConnected; });
  ASSERT_EQ(ice.state(), IceState::kConnected);
  // DTLS starts after ICE has connected, so its first flight has a pair to travel over.
  ASSERT_TRUE(dtls.transport->Start(dtls_client ? DtlsRole::kClient : DtlsRole::kServer));
  ASSERT_TRUE(dtls.WaitState(DtlsState::kConnected, 10s));
  // The session has no media section, but the handshake is still expected to agree on an SRTP
  // profile.
  EXPECT_NE(dtls.transport->srtp_keys().profile, SrtpProfile::kNone);
  // The local port has to be the 5000 announced in the answer; the remote port and size limit come
  // from the offer.
  ASSERT_TRUE(sctp->Start(5000, static_cast<uint16_t>(remote_port), remote_max));

  // Chromium's channels arrive in band with their options.
  ASSERT_TRUE(waiter.Wait(10s, [&] { return remote.size() == 2; }));
  std::shared_ptr<ChannelProbe> reliable;
  std::shared_ptr<ChannelProbe> lossy;
  // The channels may arrive in either order, so the label decides. Were both labels the same, one
  // pointer would stay null and the next check would fail.
  for (auto& p : remote) (p->channel->label() == "_reliable" ? reliable : lossy) = p;
  ASSERT_TRUE(reliable && lossy);
  EXPECT_TRUE(reliable->channel->ordered());
  EXPECT_FALSE(lossy->channel->ordered());
  EXPECT_EQ(lossy->channel->max_retransmits(), 0);

  // Chromium to us: text and binary of the session's sizes, intact and in order.
  const std::vector<Message> to_us = {{Pattern(1, 1), true},
                                      {Pattern(16 * 1024, 2), true},
                                      {Pattern(64000, 3), true},
                                      {{'h', 'i'}, false}};
  for (const auto& m : to_us) {
    json::object request{{"channel", reliable_name}};
    if (m.binary) {
      request["base64"] = Base64(m.bytes);
    } else {
      request["text"] = std::string(m.bytes.begin(), m.bytes.end());
    }
    h->call("send", request);
  }
  ASSERT_TRUE(reliable->WaitMessages(to_us.size()));
  // Compares bytes, order and the text or binary flag of all four messages at once.
  EXPECT_EQ(reliable->Messages(), to_us);

  // Us to Chromium.
  const std::vector<std::vector<uint8_t>> to_chrome = {Pattern(1, 4), Pattern(16 * 1024, 5),
                                                       Pattern(64000, 6)};
  // Messages of 1, 16384 and 64000 bytes make a total of 80385.
  uint64_t total = 0;
  for (const auto& m : to_chrome) {
    ASSERT_TRUE(reliable->channel->Send(m.data(), m.size(), true));
    total += m.size();
  }
  for (const auto& m : to_chrome) {
    EXPECT_EQ(ChromiumReceived(h, "_reliable"), m);
  }
  ASSERT_TRUE(reliable->WaitReported(total));
  // The exact comparison also catches bytes reported twice.
  EXPECT_EQ(reliable->Reported(), total);

  if (restart) {
    // Chromium restarts ICE; we take new credentials too, and the channel keeps working.
    auto offer2 = h->call("create_offer", {{"pc", "chrome"}, {"options", {{"iceRestart", true}}}});
    h->call("set_local_description", {{"pc", "chrome"}, {"description", offer2}});
    const std::string sdp2 = json::value_to<std::string>(offer2.as_object().at("sdp"));
    const IceCredentials remote2{Attribute(sdp2, "ice-ufrag"), Attribute(sdp2, "ice-pwd")};
    // Without a new ufrag the stats check below would match the old session and pass at once.
    ASSERT_NE(remote2.ufrag, Attribute(offer_sdp, "ice-ufrag"));
    const IceCredentials before = ice.transport->local_credentials();
    // The order matters: the restart comes first, then Chromium's new credentials are set, and
    // only then are our own new ones read for the answer.
    ice.transport->Restart();
    ASSERT_TRUE(ice.transport->SetRemoteCredentials(remote2));
    const IceCredentials after = ice.transport->local_credentials();
    EXPECT_NE(after.ufrag, before.ufrag);
    answer_with(after);
    ASSERT_TRUE(ice.transport->StartGathering());
    // Done when Chromium's transport runs on a pair checked under the new credentials.
    auto restarted = [&] {
      const json::value stats = h->call("get_stats", {{"pc", "chrome"}, {"type", "transport"}});
      for (const auto& stat : stats.as_array()) {
        const auto& o = stat.as_object();
        // What is remote to us is local in Chromium's stats. The state alone would not do, since
        // the transport may still report connected on the old pair.
        if (velmora::e2e::has_text(o, "iceLocalUsernameFragment", remote2.ufrag) &&
            velmora::e2e::has_text(o, "iceState", "connected")) {
          return true;
        }
      }
      return false;
    };
    trickle_until(restarted);
    // Asks once more because trickle_until may have stopped on its deadline.
    ASSERT_TRUE(restarted());
    EXPECT_EQ(ice.state(), IceState::kConnected);
    // Neither DTLS nor SCTP was started again, so this message shows that both outlived the change
    // of ICE session.
    const auto again = Pattern(64000, 9);
    ASSERT_TRUE(reliable->channel->Send(again.data(), again.size(), true));
    EXPECT_EQ(ChromiumReceived(h, "_reliable"), again);
    h->call("send", {{"channel", reliable_name}, {"text", "after restart"}});
    // The probe keeps its earlier messages, so the fifth is awaited and read from the back.
    ASSERT_TRUE(reliable->WaitMessages(to_us.size() + 1));
    EXPECT_EQ(reliable->Messages().back(), (Message{{'a', 'f', 't', 'e', 'r', ' ', 'r', 'e', 's', 't', 'a',
                                                     'r', 't'}, false}));
  }

  // A channel we open reaches Chromium through the open protocol.
  ChannelProbe ours(sctp->CreateChannel("from_lumeric", {}));
  ASSERT_TRUE(ours.WaitState(DataChannelState::kOpen));
  auto opened = h->wait_event(
      [](const BrowserHarness::Event& ev) {
        return velmora::e2e::has_text(ev, "event", "data_channel") &&
               velmora::e2e::has_text(ev, "label", "from_lumeric");
      },
      10s);
  EXPECT_TRUE(opened) << "ids " << reliable->channel->id() << " " << lossy->channel->id() << " "
                      << ours.channel->id();

  // Closing ours closes Chromium's end.
  reliable->channel->Close();
  EXPECT_TRUE(reliable->WaitState(DataChannelState::kClosed));
  auto closed = h->wait_event(
      [](const BrowserHarness::Event& ev) {
        return velmora::e2e::has_text(ev, "event", "channel_close") &&
               velmora::e2e::has_text(ev, "label", "_reliable");
      },
      10s);
  EXPECT_TRUE(closed);
  if (!vanish) return;

  // Chromium vanishes without a word: our ICE reports Failed within 40 s.
  h->call("freeze");
  const auto frozen_at = std::chrono::steady_clock::now();
  // The wait is longer than the 40 s limit, so a somewhat late failure still gets measured and
  // printed.
  EXPECT_TRUE(ice.WaitState(IceState::kFailed, 45s));
  const auto took = std::chrono::steady_clock::now() - frozen_at;
  EXPECT_LT(took, 40s);
  std::cout << "ICE failed " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the peer vanished\n";
  // The checks since the freeze are EXPECTs, which do not return, so the browser is thawed even
  // when they fail.
  h->call("thaw");
}

// A harness that will not start counts as a failure, not a skip. The null result tells the test to
// stop there.
std::unique_ptr<BrowserHarness> StartHarness() {
  try {
    return BrowserHarness::start();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no browser harness: " << e.what();
    return nullptr;
  }
}

// We answer "active" and send the first hello. The vanishing comes last because nothing can be
// exchanged with Chromium afterwards.
TEST(ChromiumTransportTest, AsDtlsClientWithChromiumVanishingAtTheEnd) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  auto h = StartHarness();
  if (h) TalkToChromium(h.get(), true, true, false);
}

// We answer "passive" and wait for Chromium's hello, then restart ICE under the running channel.
TEST(ChromiumTransportTest, AsDtlsServerThroughAnIceRestart) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  auto h = StartHarness();
  if (h) TalkToChromium(h.get(), false, false, true);
}

}  // namespace
}  // namespace lumeric::transport
