/*
 * Checks single transceivers through a peer connection: changing send parameters, choosing codecs,
 * stopping, and simulcast. The first two work on one peer and need no negotiation, while stopping
 * takes a full offer and answer between two. The last test calls the jsep helpers directly on a
 * hand-built media section, to pin down which streams and layers of a remote description are
 * taken.
 */
#include <gtest/gtest.h>

#include "lumeric/pc/jsep_helpers.h"
#include "pc_test_support.h"

namespace lumeric::testing {
namespace {

// SetParameters accepts only an edited copy of what GetParameters last returned, matched by
// transaction id. Fields such as the SSRC, the RTCP cname and the number of encodings are
// read-only.
TEST(TransceiverTest, SetParametersChecksAgainstTheLastGetParameters) {
  Threads threads;
  Peer a(threads);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::kSendOnly;
  init.send_encodings.resize(1);
  init.send_encodings[0].rid = "q";
  init.send_encodings[0].max_bitrate_bps = 3'000'000;
  auto t = a.pc->AddTransceiver(MediaType::VIDEO, init);
  ASSERT_TRUE(t.ok());
  auto sender = t.value()->sender();
  EXPECT_EQ(sender->media_type(), MediaType::VIDEO);
  auto p = sender->GetParameters();
  ASSERT_EQ(p.encodings.size(), 1u);
  // The SSRC is assigned when the transceiver is made, before any offer.
  EXPECT_TRUE(p.encodings[0].ssrc);
  EXPECT_EQ(p.encodings[0].max_bitrate_bps, 3'000'000);
  EXPECT_FALSE(p.transaction_id.empty());

  // Read-only changes give INVALID_MODIFICATION and bad values give INVALID_RANGE. In the bitrate
  // row the minimum of 4,000,000 exceeds the maximum of 3,000,000 set above.
  struct Case {
    const char* what;
    std::function<void(RtpParameters&)> change;
    RTCErrorType expected;
  } cases[] = {
      {"valid", [](RtpParameters& q) { q.encodings[0].active = false; q.encodings[0].max_framerate = 20; }, RTCErrorType::NONE},
      {"stale transaction", [](RtpParameters& q) { q.transaction_id = "old"; }, RTCErrorType::INVALID_MODIFICATION},
      {"encoding count", [](RtpParameters& q) { q.encodings.emplace_back(); }, RTCErrorType::INVALID_MODIFICATION},
      {"ssrc", [](RtpParameters& q) { q.encodings[0].ssrc = 1; }, RTCErrorType::INVALID_MODIFICATION},
      {"rtcp", [](RtpParameters& q) { q.rtcp.cname = "other"; }, RTCErrorType::INVALID_MODIFICATION},
      {"scale", [](RtpParameters& q) { q.encodings[0].scale_resolution_down_by = 0.5; }, RTCErrorType::INVALID_RANGE},
      {"bitrates", [](RtpParameters& q) { q.encodings[0].min_bitrate_bps = 4'000'000; }, RTCErrorType::INVALID_RANGE},
      {"priority", [](RtpParameters& q) { q.encodings[0].bitrate_priority = 0; }, RTCErrorType::INVALID_RANGE},
  };
  for (const auto& c : cases) {
    // Fetched again for each row: the id is used up by a successful call, so a reused copy would
    // fail for its id and not for the change being tested.
    auto q = sender->GetParameters();
    c.change(q);
    EXPECT_EQ(sender->SetParameters(q).type(), c.expected) << c.what;
  }
  // Set by the first row; the refused rows after it must not have altered it.
  EXPECT_FALSE(sender->GetParameters().encodings[0].active);
  // A used transaction id cannot be replayed.
  auto q = sender->GetParameters();
  EXPECT_TRUE(sender->SetParameters(q).ok());
  EXPECT_EQ(sender->SetParameters(q).type(), RTCErrorType::INVALID_MODIFICATION);
}

TEST(TransceiverTest, CodecPreferencesOrderAndFilterTheOffer) {
  Threads threads;
  Peer a(threads);
  auto t = a.pc->AddTransceiver(MediaType::VIDEO, {});
  ASSERT_TRUE(t.ok());
  auto caps = a.factory->GetRtpSenderCapabilities(MediaType::VIDEO);
  std::vector<RtpCodecCapability> h264;
  for (const auto& c : caps.codecs) {
    // The name is tested first because at() throws for a codec without that parameter.
    if (c.mime_type() == "video/H264" && c.parameters.at("profile-level-id") == "42e01f") h264.push_back(c);
  }
  ASSERT_EQ(h264.size(), 1u);
  RtpCodecCapability vp8;
  for (const auto& c : caps.codecs) {
    if (c.name == "VP8") vp8 = c;
  }
  h264.push_back(vp8);
  ASSERT_TRUE(t.value()->SetCodecPreferences(h264).ok());
  auto offer = a.Offer();
  ASSERT_TRUE(offer.ok());
  // The preferred order is H.264 (102), then VP8 (96). Each is followed by its retransmission
  // format, 103 and 97, although the list did not name those.
  EXPECT_EQ(offer.value()->description().media[0].formats, (std::vector<std::string>{"102", "103", "96", "97"}));
  // An empty list removes the preference and brings back the full set of codecs.
  ASSERT_TRUE(t.value()->SetCodecPreferences({}).ok());
  EXPECT_GT(a.Offer().value()->description().media[0].formats.size(), 4u);
  RtpCodecCapability unknown;
  unknown.name = "H265";
  unknown.kind = MediaType::VIDEO;
  unknown.clock_rate = 90000;
  EXPECT_EQ(t.value()->SetCodecPreferences({unknown}).type(), RTCErrorType::INVALID_MODIFICATION);
  // A known codec under the wrong media kind is refused too.
  RtpCodecCapability audio = vp8;
  audio.kind = MediaType::AUDIO;
  EXPECT_FALSE(t.value()->SetCodecPreferences({audio}).ok());
}

// Stopping takes effect in two steps: direction() changes at once, but the transceiver stays
// listed until an offer and answer have carried the rejection to both sides.
TEST(TransceiverTest, StoppedTransceiversAreRejectedAndThenGone) {
  Threads threads;
  Peer a(threads), b(threads);
  auto t = a.pc->AddTransceiver(MediaType::AUDIO, {});
  ASSERT_TRUE(a.pc->AddTransceiver(MediaType::VIDEO, {}).ok());
  Negotiate(a, b);
  EXPECT_EQ(t.value()->mid(), "0");
  // The answerer's transceivers, made by the offer, only receive.
  EXPECT_EQ(t.value()->current_direction(), RtpTransceiverDirection::kSendOnly);
  ASSERT_TRUE(t.value()->StopStandard().ok());
  EXPECT_EQ(t.value()->direction(), RtpTransceiverDirection::kStopped);
  auto offer = a.Offer();
  ASSERT_TRUE(offer.ok());
  const auto& d = offer.value()->description();
  // The rejected section keeps its place, since removing it would shift the index of those behind
  // it. It only leaves the BUNDLE group.
  ASSERT_EQ(d.media.size(), 2u);
  EXPECT_TRUE(d.media[0].rejected());
  EXPECT_EQ(d.FindGroup("BUNDLE")->mids, std::vector<std::string>{"1"});
  const std::string text = a.Text(*offer.value());
  ASSERT_TRUE(a.SetLocal(std::move(offer.value())).ok());
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, text)).ok());
  auto answer = b.Answer();
  EXPECT_TRUE(answer.value()->description().media[0].rejected());
  const std::string answer_text = b.Text(*answer.value());
  ASSERT_TRUE(b.SetLocal(std::move(answer.value())).ok());
  ASSERT_TRUE(a.SetRemote(Reparse(SdpType::kAnswer, answer_text)).ok());
  EXPECT_TRUE(t.value()->stopped());
  // Only the video transceiver is left on each side; t still holds the stopped one, so it can be
  // queried.
  EXPECT_EQ(a.pc->GetTransceivers().size(), 1u);
  EXPECT_EQ(b.pc->GetTransceivers().size(), 1u);
}

TEST(TransceiverTest, SimulcastSendersSignalTheirRids) {
  Threads threads;
  Peer a(threads);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::kSendOnly;
  for (const char* rid : {"q", "h", "f"}) {
    RtpEncodingParameters e;
    e.rid = rid;
    init.send_encodings.push_back(e);
  }
  auto track = make_ref_counted<VideoTrackImpl>("video", "screen");
  ASSERT_TRUE(a.pc->AddTransceiver(scoped_refptr<MediaStreamTrackInterface>(track.get()), init).ok());
  auto offer = a.Offer();
  const auto& m = offer.value()->description().media[0];
  // The layers appear in the order of send_encodings.
  EXPECT_EQ(m.simulcast, "send q;h;f");
  ASSERT_EQ(m.rids.size(), 3u);
  // Simulcast layers are told apart by rid, so no SSRC is signalled.
  EXPECT_TRUE(m.ssrcs.empty());
  // The transceiver has no stream ids, which is written as "-".
  EXPECT_EQ(m.msids[0], (sdp::Msid{"-", "screen"}));
  // Replaces "h", so the list becomes q, q, f.
  init.send_encodings[1].rid = "q";
  EXPECT_FALSE(a.pc->AddTransceiver(MediaType::VIDEO, init).ok());  // duplicate rid
}

// What a receiver takes of a remote section: every signalled stream with its retransmission SSRC,
// neither repair nor FEC SSRCs as streams, and of simulcast (rids or a SIM group) one layer.
TEST(TransceiverTest, ReceiversTakeTheSignalledStreamsAndOneSimulcastLayer) {
  sdp::MediaSection m;
  for (uint32_t s : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) m.ssrcs.push_back({s, "cname", "c", true});
  m.ssrc_groups = {{"FID", {1, 2}}, {"FEC-FR", {3, 4}}};
  using Streams = std::map<uint32_t, std::optional<uint32_t>>;
  // 1 is media with 2 as its retransmission. 4 is the FEC stream of 3, so it is dropped and 3 has
  // no retransmission. 5, 6 and 7 are in no group and count as plain streams.
  EXPECT_EQ(jsep::ReceivedSsrcs(m), (Streams{{1, 2}, {3, std::nullopt}, {5, std::nullopt}, {6, std::nullopt}, {7, std::nullopt}}));
  m.ssrc_groups = {{"SIM", {1, 3, 5}}, {"FID", {1, 2}}, {"FID", {3, 4}}, {"FID", {5, 6}}};
  // Of the layers 1, 3 and 5 only 1 is kept, with its retransmission 2. The others go together
  // with 4 and 6, while 7 lies outside the group and stays.
  EXPECT_EQ(jsep::ReceivedSsrcs(m), (Streams{{1, 2}, {7, std::nullopt}})) << "the first layer of the SIM group";

  // x is declared for receiving and z not at all, so neither may show up as a send layer in the
  // cases below.
  m.rids = {{"q", "send", ""}, {"h", "send", "max-width=640"}, {"f", "send", ""}, {"x", "recv", ""}};
  struct Case {
    const char* simulcast;
    std::vector<std::pair<std::string, bool>> layers;  // rid, paused
  } cases[] = {{"send q;h;f", {{"q", false}, {"h", false}, {"f", false}}},
               {"send ~q;h,f", {{"q", true}, {"h", false}}},  // paused; of alternatives the first
               {"recv x send f;z", {{"f", false}}},            // z is not declared
               {"recv x", {}},
               {"", {}}};
  for (const Case& c : cases) {
    m.simulcast = c.simulcast;
    std::vector<std::pair<std::string, bool>> got;
    // Order matters in the comparison: layers must come out as the simulcast line lists them.
    for (const auto& l : jsep::SimulcastSendLayers(m)) got.emplace_back(l.rid, l.paused);
    EXPECT_EQ(got, c.layers) << c.simulcast;
  }
}

}  // namespace
}  // namespace lumeric::testing
