// Negotiation starts and stops a sender's video: a send stream over the answer's codec whose start
// rate comes from x-google-start-bitrate in our (munged) offer; none where the sender may not send;
// gone when the direction stops sending; over the first negotiated codec the encoders can make.
// Scalability modes are checked against the encoder.
#include <gtest/gtest.h>

#include "lumeric/pc/rtp_transceiver_impl.h"
#include "pc_test_support.h"
#include "send_fakes.h"

namespace lumeric::testing {
namespace {

// Peer a offers one send-only video section and peer b answers it, with descriptions passed as
// text as they would be over signalling. A send stream is observed through video_send_stats(),
// which is empty while none exists, so the same call shows the stream start, stay absent on the
// receiving side, and end.
TEST(NegotiatedSendTest, NegotiationStartsAndStopsTheSendStream) {
  Threads threads;
  Peer a(threads), b(threads);
  auto source = make_ref_counted<PushSource>();
  auto track = a.factory->CreateVideoTrack(source, "screen");
  ASSERT_EQ(track->GetSource(), source.get());
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::kSendOnly;
  // One encoding has to exist before its cap can be written through index 0.
  init.send_encodings.resize(1);
  init.send_encodings[0].max_bitrate_bps = 3'000'000;
  auto added = a.pc->AddTransceiver(track, init);
  ASSERT_TRUE(added.ok());
  auto transceiver = added.MoveValue();
  // The stats come from the implementation class, so the interface pointer is cast and then
  // checked.
  auto* sender = dynamic_cast<RtpSenderImpl*>(transceiver->sender().get());
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->video_send_stats()) << "sending before negotiation";

  auto offer = a.Offer();
  ASSERT_TRUE(offer.ok());
  std::string text = a.Text(*offer.value());
  // The room session's munging: a start bitrate on the H.264 format we offer.
  ReplaceAll(text, "profile-level-id=42e01f\r\n", "profile-level-id=42e01f;x-google-start-bitrate=800\r\n");
  ASSERT_TRUE(a.SetLocal(Reparse(SdpType::kOffer, text)).ok());
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, text)).ok());
  // The answer picks H.264.
  auto theirs = b.pc->GetTransceivers().front();
  std::vector<RtpCodecCapability> h264;
  for (const auto& c : b.factory->GetRtpReceiverCapabilities(MediaType::VIDEO).codecs) {
    // The name is tested first because at() throws for a codec that has no profile-level-id.
    if (c.name == "H264" && c.parameters.at("profile-level-id") == "42e01f") h264.push_back(c);
  }
  ASSERT_TRUE(theirs->SetCodecPreferences(h264).ok());
  auto answer = b.Answer();
  ASSERT_TRUE(answer.ok());
  // The text is taken before the answer is moved into SetLocal, since the moved-from pointer can
  // no longer be read.
  const std::string answer_text = b.Text(*answer.value());
  ASSERT_TRUE(b.SetLocal(std::move(answer.value())).ok());
  ASSERT_TRUE(a.SetRemote(Reparse(SdpType::kAnswer, answer_text)).ok());

  auto stats = sender->video_send_stats();
  ASSERT_TRUE(stats);
  // The attribute is in kbit/s, so 800 becomes 800'000 bit/s, which is under the 3'000'000 cap of
  // the encoding and therefore not reduced.
  EXPECT_TRUE(WaitFor([&] { return sender->video_send_stats()->target_bps == 800'000; }))
      << "target " << sender->video_send_stats()->target_bps;
  EXPECT_EQ(sender->GetParameters().codecs.front().name, "H264");
  auto* receiving = dynamic_cast<RtpSenderImpl*>(theirs->sender().get());
  EXPECT_FALSE(receiving->video_send_stats()) << "a receive-only section sends nothing";

  struct Case {
    const char* mode;
    RTCErrorType expected;
  } cases[] = {{"L1T1", RTCErrorType::NONE}, {"L3T3", RTCErrorType::INVALID_MODIFICATION},
               {"L1T3", RTCErrorType::INVALID_MODIFICATION},  // temporal layers: not with OpenH264
               {"L9T9", RTCErrorType::INVALID_MODIFICATION}};
  for (const auto& c : cases) {
    // Parameters are read afresh for each case, so a refused mode is not carried into the next
    // one.
    auto p = sender->GetParameters();
    p.encodings[0].scalability_mode = c.mode;
    EXPECT_EQ(sender->SetParameters(p).type(), c.expected) << c.mode;
  }

  ASSERT_TRUE(transceiver->SetDirectionWithError(RtpTransceiverDirection::kInactive).ok());
  // Runs a complete second offer and answer, after which the inactive direction must have removed
  // the stream and its stats.
  Negotiate(a, b);
  EXPECT_FALSE(sender->video_send_stats()) << "still sending after the direction stopped it";
}

// Our side is assembled by hand instead of through Peer, so that a fake encoder factory and a fake
// transport can be supplied. The test then raises DTLS itself and reads which codec an encoder was
// created for.
TEST(NegotiatedSendTest, TheFirstNegotiatedCodecTheEncodersCanMakeIsSent) {
  Threads threads;
  Peer b(threads);
  // Our side encodes H.264 only, though it offers (and the answer keeps) VP8 first.
  RecordingObserver observer(threads.signaling.get());
  PeerConnectionFactoryDependencies deps;
  deps.network_thread = threads.network.get();
  deps.worker_thread = threads.worker.get();
  deps.signaling_thread = threads.signaling.get();
  auto encoders = std::make_unique<FakeEncoderFactory>();
  // Kept before ownership moves into the dependencies, and usable only while the peer connection
  // factory keeps its encoder factory alive.
  FakeEncoderFactory* fake = encoders.get();
  deps.video_encoder_factory = std::move(encoders);
  // Shared with the transport that the lambda creates, which gives the test a way to the observer
  // installed there.
  auto log = std::make_shared<FakeTransportLog>();
  auto factory = CreatePeerConnectionFactoryWithTransport(std::move(deps), [log] { return std::make_unique<FakeTransport>(log); });
  auto pc = factory->CreatePeerConnectionOrError({}, PeerConnectionDependencies(&observer)).MoveValue();

  auto source = make_ref_counted<PushSource>();
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::kSendOnly;
  auto transceiver = pc->AddTransceiver(factory->CreateVideoTrack(source, "v"), init).MoveValue();
  auto make = make_ref_counted<CreateObserver>();
  pc->CreateOffer(make.get(), {});
  // Checked without waiting, so the test relies on the result having been delivered when
  // CreateOffer returns.
  ASSERT_TRUE(make->description);
  std::string offer;
  make->description->ToString(&offer);
  auto set_local = make_ref_counted<SetLocalObserver>();
  pc->SetLocalDescription(Reparse(SdpType::kOffer, offer), scoped_refptr<SetLocalDescriptionObserverInterface>(set_local.get()));
  ASSERT_TRUE(b.SetRemote(Reparse(SdpType::kOffer, offer)).ok());
  auto answer = b.Answer();
  ASSERT_TRUE(answer.ok());
  const std::string answer_text = b.Text(*answer.value());
  ASSERT_TRUE(b.SetLocal(std::move(answer.value())).ok());
  auto set_remote = make_ref_counted<SetRemoteObserver>();
  pc->SetRemoteDescription(Reparse(SdpType::kAnswer, answer_text),
                           scoped_refptr<SetRemoteDescriptionObserverInterface>(set_remote.get()));
  ASSERT_TRUE(set_remote->answered && set_remote->error.ok());

  // The negotiated list keeps VP8 first although our side cannot encode it. The codec actually
  // sent is picked separately, so the front of this list does not tell which encoder runs.
  EXPECT_EQ(transceiver->sender()->GetParameters().codecs.front().name, "VP8");
  auto* sender = dynamic_cast<RtpSenderImpl*>(transceiver->sender().get());
  ASSERT_TRUE(sender->video_send_stats());
  // Pushed while DTLS is still down; no other frame follows, so the encoder below can only owe its
  // creation to this one.
  source->Push(I420Buffer::Create(64, 36), 1'000'000);
  // DTLS comes up: the frame kept meanwhile is encoded by an encoder of the chosen codec.
  TransportObserver transport_observer;
  {
    std::lock_guard lock(log->mutex);
    // Copied under the lock and called after its release, so a callback that reaches the log does
    // not block on a mutex this thread already holds.
    transport_observer = log->observer;
  }
  ASSERT_TRUE(transport_observer.on_dtls_state);
  transport_observer.on_dtls_state(transport::DtlsState::kConnected);
  // Encoder creation is polled for, since it need not have happened when the state callback
  // returns.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(fake->log.mutex);
    return !fake->log.created.empty();
  }));
  {
    std::lock_guard lock(fake->log.mutex);
    EXPECT_EQ(fake->log.created.front().name, "H264");
  }
  pc->Close();
}

}  // namespace
}  // namespace lumeric::testing
