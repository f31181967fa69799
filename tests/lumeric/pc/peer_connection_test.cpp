/*
 * Runs real peer connections against each other inside one process and checks the SDP they write,
 * the states they pass through, the events their observers get and what reaches the transport. The
 * usual path is: add media, create an offer, turn it into text, perhaps edit that text, parse it
 * again, then apply it locally on one side and remotely on the other, with the answer going back
 * the same way. Sections are addressed by index, so the order in which media are added decides
 * what many expectations mean. Results are read from returned errors and descriptions, from event
 * strings such as "signaling:1", and from the log of the transport.
 */
#include <gtest/gtest.h>

#include "lumeric/pc/connection_state.h"
#include "pc_test_support.h"

namespace lumeric::testing {
namespace {

using SignalingState = PeerConnectionInterface::SignalingState;
using Options = PeerConnectionInterface::RTCOfferAnswerOptions;

// Each test builds its peers as local variables from this one set of threads. Because the threads
// are a member of the fixture, they outlive the peers, which are destroyed when the test body
// ends.
class PeerConnectionTest : public ::testing::Test {
 protected:
  Threads threads;

  // What the session does before its first offer: three channels and 3 + 3 receive-only transceivers.
  static void AddSessionMedia(Peer& p) {
    DataChannelInit lossy;
    lossy.ordered = false;
    // Unordered with zero retransmissions means a message is sent once and may be lost or
    // overtaken. The offer/answer test reads both settings back from the channel at index 1, so
    // "_lossy" has to stay the second channel created.
    lossy.maxRetransmits = 0;
    // ASSERT macros return from the current function, which is why this helper returns void. A
    // failure here ends the helper but not the test that called it.
    ASSERT_TRUE(p.pc->CreateDataChannelOrError("_reliable", nullptr).ok());
    ASSERT_TRUE(p.pc->CreateDataChannelOrError("_lossy", &lossy).ok());
    ASSERT_TRUE(p.pc->CreateDataChannelOrError("_data_track", &lossy).ok());
    RtpTransceiverInit recv;
    recv.direction = RtpTransceiverDirection::kRecvOnly;
    // Audio and video alternate, so in the offer sections 0, 2 and 4 are audio, 1, 3 and 5 are
    // video, and the data section is 6. Tests below rely on these indexes and on the same order in
    // GetTransceivers().
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(p.pc->AddTransceiver(MediaType::AUDIO, recv).ok());
      ASSERT_TRUE(p.pc->AddTransceiver(MediaType::VIDEO, recv).ok());
    }
  }

  // The session's offer: receive counts 0 (so inactive sections), then "a=inactive" rewritten.
  static std::string SessionOffer(Peer& p) {
    Options o;
    o.offer_to_receive_audio = 0;
    o.offer_to_receive_video = 0;
    auto offer = p.Offer(o);
    // EXPECT is used because an ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(offer.ok());
    std::string text = p.Text(*offer.value());
    ReplaceAll(text, "a=inactive\r\n", "a=recvonly\r\n");
    return text;
  }
};

// An answer that sends on two sections without naming any stream (no msid lines): both tracks join
// one default stream of random id; a section whose msid names "-" has no stream.
TEST_F(PeerConnectionTest, TracksOfSectionsWithoutMsidJoinOneDefaultStream) {
  // Neither sending transceiver of b is given a stream id, so even the unedited answer names no
  // real stream. Removing the msid lines as well leaves a with nothing to group the tracks by, and
  // it has to supply a stream of its own.
  Peer a(threads), b(threads);
  AddSessionMedia(a);
  RtpTransceiverInit send;
  send.direction = RtpTransceiverDirection::kSendRecv;
  for (const char* id : {"one", "two"}) {
    auto track = make_ref_counted<VideoTrackImpl>("video", id);
    ASSERT_TRUE(b.pc->AddTransceiver(scoped_refptr<MediaStreamTrackInterface>(track.get()), send).ok());
  }
  const std::string offer_text = SessionOffer(a);
  // Both sides get the same edited text. If only one of them saw "recvonly", they would disagree
  // on who may send.
  ASSERT_TRUE(a.SetLocal(Reparse(SdpType::kOffer, offer_text)).ok());
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, offer_text)).ok());
  auto answer = b.Answer();
  ASSERT_TRUE(answer.ok());
  // The text is taken before the answer is moved into SetLocal, which takes ownership of it.
  std::string text = b.Text(*answer.value());
  ASSERT_TRUE(b.SetLocal(std::move(answer.value())).ok());
  std::string stripped;
  // Copies the answer line by line. The walk relies on each line, the last included, ending in
  // CRLF; end + 2 keeps the line break in the copy and also leads to the next line.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end + 2 - start);
    // A stream can be named in two places: an "a=msid:" line of the section, or a " msid:"
    // attribute inside an "a=ssrc:" line. Both must go, or the receiver could still learn the name
    // from the one left. rfind with position 0 is a test for a prefix.
    if (line.rfind("a=msid:", 0) != 0 && line.find(" msid:") == std::string::npos) stripped += line;
    start = end + 2;
  }
  ASSERT_EQ(stripped.find("msid:"), std::string::npos);
  ASSERT_TRUE(a.SetRemote(Reparse(SdpType::kAnswer, stripped)).ok());
  std::vector<std::string> ids;
  for (const auto& t : a.pc->GetTransceivers()) {
    auto streams = t->receiver()->stream_ids();
    // Only the two sections b sends on end up as receive-only for a. In the other four nobody
    // sends, so their receivers must hold no stream.
    if (t->current_direction() == RtpTransceiverDirection::kRecvOnly) {
      ASSERT_EQ(streams.size(), 1u);
      ids.push_back(streams[0]);
    } else {
      EXPECT_TRUE(streams.empty());
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_FALSE(ids[0].empty());
  EXPECT_NE(ids[0], "-");
}

// Looks at the offer as created, before the "a=inactive" rewrite and before it is applied. The
// three data channels share a single section, hence 6 + 1 = 7 sections, and creating the offer
// must leave both the signaling state and the transceivers' mids untouched.
TEST_F(PeerConnectionTest, FirstOfferHoldsTheDataSectionAndInactiveReceivers) {
  Peer a(threads);
  AddSessionMedia(a);
  Options o;
  o.offer_to_receive_audio = 0;
  o.offer_to_receive_video = 0;
  auto offer = a.Offer(o);
  ASSERT_TRUE(offer.ok());
  const auto& d = offer.value()->description();
  ASSERT_EQ(d.media.size(), 7u);
  std::set<std::string> mids;
  for (size_t i = 0; i < 6; ++i) {
    const auto& m = d.media[i];
    EXPECT_EQ(m.media, i % 2 == 0 ? "audio" : "video");
    EXPECT_EQ(m.protocol, "UDP/TLS/RTP/SAVPF");
    EXPECT_EQ(m.direction, sdp::Direction::kInactive);
    EXPECT_TRUE(m.rtcp_mux);
    // The transceivers are receive-only, so there is no track to announce.
    EXPECT_TRUE(m.msids.empty());
    mids.insert(*m.mid);
  }
  // The data section comes last although AddSessionMedia creates the channels before the
  // transceivers.
  const auto& data = d.media[6];
  EXPECT_EQ(data.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(data.sctp_port, 5000);
  EXPECT_EQ(data.max_message_size, 262144u);
  mids.insert(*data.mid);
  // A set drops duplicates, so seven entries prove that the seven mids differ.
  EXPECT_EQ(mids.size(), 7u);
  ASSERT_NE(d.FindGroup("BUNDLE"), nullptr);
  // All sections, data included, are bundled onto one transport.
  EXPECT_EQ(d.FindGroup("BUNDLE")->mids.size(), 7u);
  auto t = d.TransportOf(data);
  // "actpass" leaves the choice of DTLS role to the answerer; the next test shows the answerer
  // taking "active".
  EXPECT_EQ(t.setup, "actpass");
  EXPECT_EQ(t.ice_options, std::vector<std::string>{"trickle"});
  EXPECT_EQ(t.fingerprint->algorithm, "sha-256");
  // The codecs the publisher looks for are written as it expects them.
  const std::string text = a.Text(*offer.value());
  EXPECT_NE(text.find(" H264/90000\r\n"), std::string::npos);
  EXPECT_NE(text.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  // Mids are absent until a description holds them.
  for (const auto& tr : a.pc->GetTransceivers()) EXPECT_FALSE(tr->mid());
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kStable);
}

// One complete round: a offers to receive, b answers with one video track. It follows descriptions
// from pending to current on both sides, then checks that direction, stream id, DTLS roles and
// data channels came out to match.
TEST_F(PeerConnectionTest, OfferAnswerBetweenTwoConnections) {
  Peer a(threads), b(threads);
  AddSessionMedia(a);
  // The answerer sends one video track, in stream "s1".
  auto track = make_ref_counted<VideoTrackImpl>("video", "camera");
  RtpTransceiverInit send;
  send.direction = RtpTransceiverDirection::kSendRecv;
  send.stream_ids = {"s1"};
  ASSERT_TRUE(b.pc->AddTransceiver(scoped_refptr<MediaStreamTrackInterface>(track.get()), send).ok());

  const std::string offer_text = SessionOffer(a);
  ASSERT_TRUE(a.SetLocal(Reparse(SdpType::kOffer, offer_text)).ok());
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kHaveLocalOffer);
  // A local offer stays pending until an answer arrives; only then does it become current, as the
  // checks after a.SetRemote show.
  EXPECT_TRUE(a.pc->pending_local_description());
  EXPECT_FALSE(a.pc->current_local_description());
  for (const auto& tr : a.pc->GetTransceivers()) EXPECT_TRUE(tr->mid());
  ASSERT_EQ(a.log->local_credentials.size(), 1u);  // gathering starts with the first local description

  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, offer_text)).ok());
  EXPECT_EQ(b.pc->signaling_state(), SignalingState::kHaveRemoteOffer);
  // The answerer's own video transceiver took the first offered video section; the others are new.
  auto bt = b.pc->GetTransceivers();
  // Five transceivers are created for the offer and one existed before: 5 + 1 = 6. The one b made
  // itself stays at index 0 but gets mid "1", as section 1 is the first video section, so list
  // position and section index differ on this side.
  ASSERT_EQ(bt.size(), 6u);
  EXPECT_EQ(bt[0]->mid(), "1");
  EXPECT_FALSE(b.observer.Has("track:1:"));  // the offerer sends nothing

  auto answer = b.Answer();
  ASSERT_TRUE(answer.ok());
  const auto& ad = answer.value()->description();
  ASSERT_EQ(ad.media.size(), 7u);
  // b wants to send and receive, but the offer only receives, so what remains from b's side is
  // sending. Section 0 becomes inactive because b has no audio to send and a sends none either.
  EXPECT_EQ(ad.media[1].direction, sdp::Direction::kSendOnly);
  ASSERT_EQ(ad.media[1].msids.size(), 1u);
  EXPECT_EQ(ad.media[1].msids[0], (sdp::Msid{"s1", "camera"}));
  EXPECT_EQ(ad.media[1].ssrc_groups.size(), 1u);  // FID of media and retransmission SSRCs
  EXPECT_EQ(ad.media[0].direction, sdp::Direction::kInactive);
  EXPECT_EQ(ad.TransportOf(ad.media[6]).setup, "active");
  // Serialize first: SetLocal takes the answer away on the next line.
  const std::string answer_text = b.Text(*answer.value());
  ASSERT_TRUE(b.SetLocal(std::move(answer.value())).ok());
  EXPECT_EQ(b.pc->signaling_state(), SignalingState::kStable);
  EXPECT_TRUE(b.pc->current_local_description());
  EXPECT_TRUE(b.pc->current_remote_description());
  EXPECT_FALSE(b.pc->pending_remote_description());
  // The side that answers "active" opens the DTLS handshake and so is the client; a must come out
  // as the server, which is checked below.
  EXPECT_EQ(b.log->dtls_client, true);

  ASSERT_TRUE(a.SetRemote(Reparse(SdpType::kAnswer, answer_text)).ok());
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kStable);
  EXPECT_EQ(a.log->dtls_client, false);
  EXPECT_EQ(a.log->remote_max_message_size, 262144u);
  EXPECT_EQ(a.log->remote_fingerprint->algorithm, "sha-256");
  ASSERT_TRUE(a.pc->current_remote_description());
  EXPECT_FALSE(a.pc->pending_local_description());
  // OnTrack for the one section the answerer sends on, with its msid stream; the munged recvonly
  // direction is what was negotiated.
  EXPECT_TRUE(a.observer.Has("track:1:s1,"));
  // Six sections were negotiated but one carries a remote track, so the count guards against
  // events for the silent ones.
  EXPECT_EQ(a.observer.Count("track:"), 1);
  auto at = a.pc->GetTransceivers();
  // On the offering side list position and section index agree, so at[1] is the section with b's
  // track and at[3] is a video section without one.
  EXPECT_EQ(at[1]->current_direction(), RtpTransceiverDirection::kRecvOnly);
  EXPECT_EQ(at[1]->receiver()->stream_ids(), std::vector<std::string>{"s1"});
  EXPECT_TRUE(at[3]->receiver()->streams().empty());
  EXPECT_FALSE(at[1]->receiver()->GetParameters().codecs.empty());
  // Channels made before negotiation got their transport channels once SCTP started.
  EXPECT_EQ(a.log->channels.size(), 3u);
  EXPECT_EQ(a.log->channels[1]->max_retransmits(), 0);
  EXPECT_FALSE(a.log->channels[1]->ordered());
  EXPECT_FALSE(a.observer.off_thread);
  EXPECT_FALSE(b.observer.off_thread);
  // The number is the value of the SignalingState enum: 1 is kHaveLocalOffer, 0 is kStable.
  EXPECT_TRUE(a.observer.Has("signaling:1"));
  EXPECT_TRUE(a.observer.Has("signaling:0"));
}

// Answers a stored offer from Chromium with a peer that has no media of its own. The answer has to
// keep the offer's payload type numbers and may only contain formats both sides support.
TEST_F(PeerConnectionTest, AnswersAChromiumOfferWithTheCommonFormats) {
  Peer b(threads);
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, Fixture("chromium_media_offer.sdp"))).ok());
  // Audio and video report the same stream id, so the application can play them as one
  // synchronized stream.
  EXPECT_TRUE(b.observer.Has("track:0:d56db71e-ff21-464c-a7ce-e36e64029934,"));
  EXPECT_TRUE(b.observer.Has("track:1:d56db71e-ff21-464c-a7ce-e36e64029934,"));
  auto answer = b.Answer();
  ASSERT_TRUE(answer.ok());
  const auto& d = answer.value()->description();
  ASSERT_EQ(d.media.size(), 3u);
  const auto& audio = d.media[0];
  // The offer sends and this peer has no track, so it can only receive.
  EXPECT_EQ(audio.direction, sdp::Direction::kRecvOnly);
  EXPECT_EQ(audio.formats.front(), "111");  // the offer's order and numbers
  EXPECT_EQ(audio.FmtpParameters(111), "minptime=10;useinbandfec=1");
  const auto& video = d.media[1];
  ASSERT_NE(video.FindRtpMap(108), nullptr);  // H.264 42e01f, packetization mode 1, Chromium's number
  EXPECT_EQ(video.FindRtpMap(114), nullptr);  // packetization mode 0 is not ours
  // Payload type 109 is the retransmission format of 108, and "apt" is what ties them together.
  // Both numbers come from the offer: in its own offers this implementation writes H.264 as 102,
  // as the codec preference test shows, so a mapping that kept local numbers would fail here.
  ASSERT_NE(video.FindRtpMap(109), nullptr);
  EXPECT_EQ(video.FindRtpMap(109)->encoding, "rtx");
  EXPECT_EQ(video.FmtpParameters(109), "apt=108");
  EXPECT_EQ(video.RtcpFeedbacks(108).size(), 5u);
  for (const auto& e : video.extmaps) EXPECT_NE(e.uri, "urn:ietf:params:rtp-hdrext:toffset");
  EXPECT_EQ(d.media[2].protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(d.FindGroup("BUNDLE")->mids, (std::vector<std::string>{"0", "1", "2"}));
  // d, audio and video refer into the answer, so the checks on them come before it is handed over.
  ASSERT_TRUE(b.SetLocal(std::move(answer.value())).ok());
  EXPECT_EQ(b.log->dtls_client, true);
}

// With no transceiver present, asking to receive one video creates a receive-only one. The test
// then makes three offers but applies only the first and the third, to show that credentials
// change on request and take effect when applied.
TEST_F(PeerConnectionTest, OfferOptionsAddReceiversAndRestartIce) {
  Peer a(threads);
  Options o;
  o.offer_to_receive_video = 1;
  auto first = a.Offer(o);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.value()->description().media.size(), 1u);
  EXPECT_EQ(first.value()->description().media[0].direction, sdp::Direction::kRecvOnly);
  // This is a copy, so the credentials can still be compared after the first offer has been moved
  // away.
  const auto creds = first.value()->description().TransportOf(first.value()->description().media[0]);
  ASSERT_TRUE(a.SetLocal(std::move(first.value())).ok());

  // Without a restart request, a new offer must repeat the credentials in use; otherwise any
  // renegotiation would interrupt the connection.
  auto same = a.Offer();
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value()->description().TransportOf(same.value()->description().media[0]).ice_ufrag, creds.ice_ufrag);
  Options restart;
  restart.ice_restart = true;
  auto fresh = a.Offer(restart);
  ASSERT_TRUE(fresh.ok());
  auto fresh_creds = fresh.value()->description().TransportOf(fresh.value()->description().media[0]);
  // A restart needs both a new ufrag and a new password.
  EXPECT_NE(fresh_creds.ice_ufrag, creds.ice_ufrag);
  EXPECT_NE(fresh_creds.ice_pwd, creds.ice_pwd);
  // The state is still have-local-offer here; a second local offer is accepted and replaces the
  // pending one.
  ASSERT_TRUE(a.SetLocal(std::move(fresh.value())).ok());
  // Three offers were created, yet there are two entries, one for each SetLocal.
  ASSERT_EQ(a.log->local_credentials.size(), 2u);  // applying new credentials restarts ICE
  EXPECT_EQ(a.log->local_credentials[1].ufrag, fresh_creds.ice_ufrag);
}

// Restarts ICE on one side and then feeds a the remote answer it already has, instead of a fresh
// one. The connection must accept that and return to stable. Only the text of b's answer is
// needed, so b does not apply it.
TEST_F(PeerConnectionTest, IceRestartReappliesTheCurrentAnswer) {
  Peer a(threads), b(threads);
  AddSessionMedia(a);
  const std::string offer_text = SessionOffer(a);
  ASSERT_TRUE(a.SetLocal(Reparse(SdpType::kOffer, offer_text)).ok());
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, offer_text)).ok());
  auto answer = b.Answer();
  const std::string answer_text = b.Text(*answer.value());
  ASSERT_TRUE(a.SetRemote(Reparse(SdpType::kAnswer, answer_text)).ok());
  Options restart;
  restart.ice_restart = true;
  auto again = a.Offer(restart);
  ASSERT_TRUE(a.SetLocal(std::move(again.value())).ok());
  // SetRemote takes ownership, while the current description belongs to the connection, so a copy
  // is passed.
  auto current = a.pc->current_remote_description()->Clone();
  ASSERT_TRUE(a.SetRemote(std::move(current)).ok());
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kStable);
}

TEST_F(PeerConnectionTest, OperationsInTheWrongStateFailWithInvalidState) {
  Peer a(threads), b(threads);
  AddSessionMedia(a);
  // There is no remote offer to answer yet.
  auto answer = a.Answer();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().type(), RTCErrorType::INVALID_STATE);
  auto offer = a.Offer();
  const std::string text = a.Text(*offer.value());
  // Nor is there an outstanding offer of either side, so an answer fits neither as remote nor as
  // local description.
  EXPECT_EQ(a.SetRemote(Reparse(SdpType::kAnswer, text)).type(), RTCErrorType::INVALID_STATE);
  EXPECT_EQ(a.SetLocal(Reparse(SdpType::kAnswer, text)).type(), RTCErrorType::INVALID_STATE);
  // Candidates need a remote description.
  const std::string cand = "candidate:1 1 udp 2122260223 127.0.0.1 50714 typ host generation 0";
  EXPECT_EQ(b.AddCandidate("0", 0, cand).type(), RTCErrorType::INVALID_STATE);
  // While a remote offer is only pending they are accepted and reach the transport.
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, text)).ok());
  EXPECT_TRUE(b.AddCandidate("0", 0, cand).ok());
  // With an empty mid the section index decides; 6 is the data section. With a mid given, the mid
  // decides: "nope" fails further down although index 0 exists.
  EXPECT_TRUE(b.AddCandidate("", 6, cand).ok());
  EXPECT_EQ(b.log->remote_candidates, (std::vector<std::string>{cand, cand}));
  EXPECT_EQ(b.AddCandidate("nope", 0, cand).type(), RTCErrorType::INVALID_PARAMETER);
  std::string with_candidate;
  // An accepted candidate also becomes part of the remote description, not just of the transport.
  b.pc->remote_description()->ToString(&with_candidate);
  EXPECT_NE(with_candidate.find("a=" + cand + "\r\n"), std::string::npos);
  // An offer we did not make is refused as a local description.
  Peer c(threads);
  EXPECT_EQ(c.SetLocal(Reparse(SdpType::kOffer, text)).type(), RTCErrorType::INVALID_PARAMETER);
  // A remote description without a fingerprint is refused.
  std::string bare = text;
  // Renaming the attribute keeps the line but makes it unknown, which takes the fingerprint away
  // from every level of the description at once.
  ReplaceAll(bare, "a=fingerprint:", "a=x-fingerprint:");
  Peer d(threads);
  auto refused = d.SetRemote(Reparse(SdpType::kOffer, bare));
  EXPECT_EQ(refused.type(), RTCErrorType::INVALID_PARAMETER);
  // The message is checked too, so that a refusal for some other reason does not pass.
  EXPECT_NE(refused.message().find("fingerprint"), std::string::npos);
}

// Changing codec parameters and directions in the text of an offer the connection made itself is
// allowed, unlike applying an offer where none was made, as peer c tries above. The edits must
// also survive into the applied description.
TEST_F(PeerConnectionTest, AcceptsTheSessionsRewritesOfItsOwnOffer) {
  Peer a(threads);
  AddSessionMedia(a);
  std::string text = SessionOffer(a);
  ReplaceAll(text, "a=fmtp:111 minptime=10;useinbandfec=1", "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1");
  ReplaceAll(text, "profile-level-id=42e01f", "profile-level-id=42e01f;x-google-start-bitrate=2500");
  // VP8 has no fmtp line of its own, so one is added behind its rtpmap line; the H.264 and Opus
  // edits extend lines that exist.
  ReplaceAll(text, "a=rtpmap:96 VP8/90000\r\n", "a=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=2500\r\n");
  ASSERT_TRUE(a.SetLocal(Reparse(SdpType::kOffer, text)).ok());
  std::string applied;
  a.pc->local_description()->ToString(&applied);
  EXPECT_NE(applied.find("stereo=1"), std::string::npos);
  EXPECT_NE(applied.find("a=fmtp:96 x-google-start-bitrate=2500"), std::string::npos);
  EXPECT_NE(applied.find("a=recvonly"), std::string::npos);
  EXPECT_EQ(applied.find("a=inactive"), std::string::npos);
}

TEST_F(PeerConnectionTest, ClosedConnectionsStillAnswerEveryObserver) {
  Peer a(threads);
  AddSessionMedia(a);
  // Made before closing, so that the SetLocal below is refused because of the closed state and not
  // for lack of a valid offer.
  auto offer = a.Offer();
  a.pc->Close();
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kClosed);
  EXPECT_EQ(a.pc->peer_connection_state(), PeerConnectionInterface::PeerConnectionState::kClosed);
  // 5 is kClosed in both the signaling and the connection state enum.
  EXPECT_TRUE(a.observer.Has("signaling:5"));
  EXPECT_TRUE(a.observer.Has("connection:5"));
  EXPECT_TRUE(a.log->closed);
  // A call after Close must still report back with an error; an observer that hears nothing would
  // leave its caller waiting.
  auto again = a.Offer();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().type(), RTCErrorType::INVALID_STATE);
  auto sld = a.SetLocal(std::move(offer.value()));
  EXPECT_EQ(sld.message(), "SetLocalDescription called when PeerConnection is closed.");
  EXPECT_EQ(sld.type(), RTCErrorType::INVALID_STATE);
  EXPECT_FALSE(a.Answer().ok());
  EXPECT_FALSE(a.SetRemote(Reparse(SdpType::kOffer, Fixture("chromium_data_offer.sdp"))).ok());
  EXPECT_FALSE(a.pc->CreateDataChannelOrError("late", nullptr).ok());
  EXPECT_EQ(a.pc->SetConfiguration({}).type(), RTCErrorType::INVALID_STATE);
  for (const auto& ch : a.observer.remote_channels) EXPECT_EQ(ch->state(), DataChannelInterface::kClosed);
}

// Calls SetLocalDescription from inside the callback that delivers the offer. Operations run one
// at a time, so the new one has to wait until that callback returns.
TEST_F(PeerConnectionTest, OperationsStartedFromAnObserverRunAfterIt) {
  Peer a(threads);
  AddSessionMedia(a);
  auto obs = make_ref_counted<CreateObserver>();
  std::vector<std::string> order;
  auto set = make_ref_counted<SetLocalObserver>();
  obs->then = [&] {
    order.push_back("offer");
    // The observer keeps its description, so a copy is passed. The set observer must still be
    // unanswered on the next line, which gives "set-queued".
    a.pc->SetLocalDescription(obs->description->Clone(), scoped_refptr<SetLocalDescriptionObserverInterface>(set.get()));
    order.push_back(set->answered ? "set-inside" : "set-queued");
  };
  a.pc->CreateOffer(obs.get(), {});
  // Both operations have finished by the time CreateOffer returns, so no flush is needed.
  EXPECT_EQ(order, (std::vector<std::string>{"offer", "set-queued"}));
  EXPECT_TRUE(set->answered);
  EXPECT_TRUE(set->error.ok());
  EXPECT_EQ(a.pc->signaling_state(), SignalingState::kHaveLocalOffer);
}

// Drops the caller's last reference while an operation is running and another is queued. The
// connection has to stay alive until the queue is empty, or the second observer would get no
// answer.
TEST_F(PeerConnectionTest, ReleasingTheConnectionFromAnObserverIsSafe) {
  auto peer = std::make_unique<Peer>(threads);
  // A plain pointer is used because the callback clears peer->pc, and it must not add a reference
  // that would hide the case under test.
  PeerConnectionInterface* raw = peer->pc.get();
  auto obs = make_ref_counted<CreateObserver>();
  auto queued = make_ref_counted<CreateObserver>();
  obs->then = [&] {
    raw->CreateOffer(queued.get(), {});  // waits behind this operation
    peer->pc = nullptr;                  // the caller's last reference goes meanwhile
  };
  raw->CreateOffer(obs.get(), {});
  EXPECT_TRUE(queued->answered);
}

// A new configuration must reach the transport without invalidating an offer made earlier, and a
// refused one must change nothing.
TEST_F(PeerConnectionTest, SetConfigurationBeforeTheFirstLocalDescription) {
  Peer a(threads);
  AddSessionMedia(a);
  auto offer = a.Offer();
  PeerConnectionInterface::RTCConfiguration config;
  config.servers.push_back({{"turns:turn.example.org:443?transport=tcp"}, "user", "secret"});
  config.type = PeerConnectionInterface::kRelay;
  config.continual_gathering_policy = PeerConnectionInterface::GATHER_CONTINUALLY;
  ASSERT_TRUE(a.pc->SetConfiguration(config).ok());
  EXPECT_EQ(a.log->ice_config.policy, transport::IceTransportPolicy::kRelay);
  EXPECT_TRUE(a.log->ice_config.continual_gathering);
  ASSERT_EQ(a.log->ice_config.servers.size(), 1u);
  // The offer made before still applies.
  EXPECT_TRUE(a.SetLocal(std::move(offer.value())).ok());
  PeerConnectionInterface::RTCConfiguration bad;
  bad.servers.push_back({{"http://example.org"}, "", ""});
  EXPECT_EQ(a.pc->SetConfiguration(bad).type(), RTCErrorType::SYNTAX_ERROR);
  // The refused configuration left its type at the default, so still reading kRelay shows that
  // none of it was stored.
  EXPECT_EQ(a.pc->GetConfiguration().type, PeerConnectionInterface::kRelay);
}

TEST_F(PeerConnectionTest, NegotiationNeededWhenTheMediaChange) {
  Peer a(threads);
  ASSERT_TRUE(a.pc->CreateDataChannelOrError("_reliable", nullptr).ok());
  // The event is delivered through the threads' queues, so they are drained before counting.
  threads.Flush();
  EXPECT_EQ(a.observer.Count("negotiationneeded"), 1);
  ASSERT_TRUE(a.pc->CreateDataChannelOrError("_lossy", nullptr).ok());  // the data section is there already
  threads.Flush();
  EXPECT_EQ(a.observer.Count("negotiationneeded"), 1);
  auto t = a.pc->AddTransceiver(MediaType::VIDEO, {});
  ASSERT_TRUE(t.ok());
  threads.Flush();
  EXPECT_EQ(a.observer.Count("negotiationneeded"), 2);
  // Not while an offer is outstanding; once stable again.
  ASSERT_TRUE(a.SetLocal(std::move(a.Offer().value())).ok());
  // The direction change comes while the offer is unanswered, so the count must stay at 2.
  t.value()->SetDirectionWithError(RtpTransceiverDirection::kInactive);
  threads.Flush();
  EXPECT_EQ(a.observer.Count("negotiationneeded"), 2);
}

// A remote description takes at most 1000 candidates, its own and trickled ones together: a further
// trickled one is refused, further ones in a description are left out; a repeated one costs nothing.
TEST_F(PeerConnectionTest, RemoteCandidatesAreBounded) {
  // Gives a distinct candidate for each number: the last part of the address runs from 1 to 250
  // and the port goes up by one after each 250. Number 7 gets 8 and port 1024; number 1000 gets 1
  // and port 1028.
  auto candidate = [](int i) {
    return "candidate:" + std::to_string(i) + " 1 udp 1 192.0.2." + std::to_string(1 + i % 250) + " " +
           std::to_string(1024 + i / 250) + " typ host";
  };
  Peer a(threads), b(threads);
  AddSessionMedia(a);
  auto offer = a.Offer();
  const std::string text = a.Text(*offer.value());
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, text)).ok());
  // Fills the bound exactly, with numbers 0 to 999.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.AddCandidate("0", 0, candidate(i)).ok()) << i;
  EXPECT_EQ(b.AddCandidate("0", 0, candidate(1000)).type(), RTCErrorType::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(b.AddCandidate("0", 0, candidate(7)).ok());
  // The 1000 accepted ones plus the repeated number 7, which is passed on again; the refused
  // number 1000 is not.
  EXPECT_EQ(b.log->remote_candidates.size(), 1001u);
  std::string held = b.Text(*b.pc->remote_description());
  EXPECT_EQ(held.find("a=" + candidate(1000) + "\r\n"), std::string::npos);

  // 1200 candidates in the description itself.
  std::string crowded = text;
  std::string lines;
  for (int i = 0; i < 1200; ++i) lines += "a=" + candidate(i) + "\r\n";
  const size_t mid = crowded.find("a=mid:0\r\n");
  ASSERT_NE(mid, std::string::npos);
  // Inserted just before the mid line of the first section, the candidates belong to that section.
  crowded.insert(mid, lines);
  Peer c(threads);
  ASSERT_TRUE(c.SetRemote(Reparse(SdpType::kOffer, crowded)).ok());
  // The surplus does not fail the description: 0 to 999 are kept in order and 1000 to 1199 are
  // dropped. As the bound is shared, a new trickled candidate is then refused as well.
  EXPECT_EQ(c.log->remote_candidates.size(), 1000u);
  held = c.Text(*c.pc->remote_description());
  EXPECT_NE(held.find("a=" + candidate(999) + "\r\n"), std::string::npos);
  EXPECT_EQ(held.find("a=" + candidate(1000) + "\r\n"), std::string::npos);
  EXPECT_EQ(c.AddCandidate("0", 0, candidate(5000)).type(), RTCErrorType::RESOURCE_EXHAUSTED);
}

TEST_F(PeerConnectionTest, LocalCandidatesAndStatesReachTheObserver) {
  Peer a(threads), b(threads);
  AddSessionMedia(a);
  ASSERT_TRUE(a.SetLocal(Reparse(SdpType::kOffer, SessionOffer(a))).ok());
  const std::string cand = "candidate:1 1 udp 2122260223 127.0.0.1 50714 typ host generation 0";
  // The test takes the part of the transport and calls its callbacks itself. This needs the local
  // description applied first, as gathering starts with it.
  auto& o = a.log->observer;
  o.on_gathering_state(transport::IceGatheringState::kGathering);
  o.on_candidate(cand);
  o.on_ice_state(transport::IceState::kChecking);
  o.on_dtls_state(transport::DtlsState::kConnecting);
  o.on_ice_state(transport::IceState::kConnected);
  o.on_dtls_state(transport::DtlsState::kConnected);
  o.on_ice_state(transport::IceState::kFailed);
  threads.Flush();
  EXPECT_TRUE(a.observer.Has("gathering:1"));
  EXPECT_TRUE(a.observer.Has("candidate:0:" + cand));
  std::vector<std::string> connection;
  for (const auto& e : a.observer.Events()) {
    if (e.rfind("connection:", 0) == 0) connection.push_back(e);
  }
  // Five ICE and DTLS changes give three events. Checking means connecting (1); DTLS connecting,
  // and ICE connected while DTLS is not, change nothing; DTLS connected completes it (2); the ICE
  // failure gives failed (4).
  EXPECT_EQ(connection, (std::vector<std::string>{"connection:1", "connection:2", "connection:4"}));
  std::string local;
  a.pc->local_description()->ToString(&local);
  EXPECT_NE(local.find("a=" + cand), std::string::npos);
}

// One row for each rule: closing overrides the other two inputs, a failure of either layer means
// failed, and connected needs DTLS connected together with ICE connected or completed. ICE
// connected with DTLS still connecting is therefore only connecting.
TEST(ConnectionStateTest, AggregatesIceAndDtls) {
  using transport::DtlsState;
  using transport::IceState;
  using S = PeerConnectionInterface::PeerConnectionState;
  struct Case {
    IceState ice;
    DtlsState dtls;
    bool closed;
    S expected;
  } cases[] = {
      {IceState::kNew, DtlsState::kNew, false, S::kNew},
      {IceState::kChecking, DtlsState::kNew, false, S::kConnecting},
      {IceState::kConnected, DtlsState::kConnecting, false, S::kConnecting},
      {IceState::kConnected, DtlsState::kConnected, false, S::kConnected},
      {IceState::kCompleted, DtlsState::kConnected, false, S::kConnected},
      {IceState::kDisconnected, DtlsState::kConnected, false, S::kDisconnected},
      {IceState::kFailed, DtlsState::kConnected, false, S::kFailed},
      {IceState::kConnected, DtlsState::kFailed, false, S::kFailed},
      {IceState::kConnected, DtlsState::kConnected, true, S::kClosed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AggregateConnectionState(c.ice, c.dtls, c.closed), c.expected)
        << static_cast<int>(c.ice) << "/" << static_cast<int>(c.dtls);
  }
}

}  // namespace
}  // namespace lumeric::testing
