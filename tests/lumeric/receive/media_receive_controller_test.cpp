#include "lumeric/pc/media_receive_controller.h"
#include "lumeric/base/environment.h"
#include "lumeric/rtp/rtcp.h"
#include "lumeric/rtp/vpx_packetizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lumeric {
namespace {

using namespace std::chrono_literals;

// A transport whose RTP handler the test calls, and which keeps the RTCP sent.
class MediaOnlyTransport : public TransportController {
 public:
  void SetObserver(TransportObserver) override {}
  sdp::Fingerprint local_fingerprint() const override { return {}; }
  void SetIceConfig(const transport::IceConfig&) override {}
  transport::IceCredentials LocalCredentials(bool) override { return {}; }
  RTCError ApplyLocalCredentials(const transport::IceCredentials&, bool) override { return RTCError::OK(); }
  RTCError ApplyRemoteCredentials(const transport::IceCredentials&) override { return RTCError::OK(); }
  bool AddRemoteCandidate(const std::string&) override { return true; }
  RTCError StartDtls(bool, const sdp::Fingerprint&) override { return RTCError::OK(); }
  RTCError StartSctp(bool, uint16_t, uint16_t, size_t) override { return RTCError::OK(); }
  std::shared_ptr<transport::DataChannel> CreateDataChannel(const std::string&, const transport::DataChannelInit&) override {
    return nullptr;
  }
  bool SendRtcp(std::vector<uint8_t> packet) override {
    std::lock_guard lock(mutex);
    rtcp.push_back(std::move(packet));
    return true;
  }
  void SetRtpHandler(std::function<void(std::vector<uint8_t>, int64_t)> handler) override {
    std::lock_guard lock(mutex);
    rtp = std::move(handler);
  }
  void Close() override {}
  // `arrival_us` is when the socket received it (0: now).
  void Deliver(std::vector<uint8_t> packet, int64_t arrival_us = 0) {
    std::function<void(std::vector<uint8_t>, int64_t)> h;
    {
      std::lock_guard lock(mutex);
      h = rtp;
    }
    if (h) h(std::move(packet), arrival_us != 0 ? arrival_us : TimeMicros());
  }
  std::mutex mutex;
  std::function<void(std::vector<uint8_t>, int64_t)> rtp;
  std::vector<std::vector<uint8_t>> rtcp;
};

constexpr int kMidId = 4, kTwccId = 3, kRidId = 10, kRepairedRidId = 11;

std::vector<uint8_t> Packet(uint32_t ssrc, uint8_t pt, uint16_t seq, const std::string& mid, uint16_t twcc,
                            bool rtx = false, const std::string& rid = "") {
  RtpPacketBuilder b({true, pt, seq, 9000, ssrc});
  if (!mid.empty()) b.AddExtension(kMidId, mid);
  if (!rid.empty()) b.AddExtension(rtx ? kRepairedRidId : kRidId, rid);
  b.AddExtension(kTwccId, TransportSequenceNumber(twcc));
  std::vector<uint8_t> frame(50, 0x11);
  auto payload = PacketizeVp8(frame, 1200, 1, false)[0];
  if (rtx) payload.insert(payload.begin(), {0x00, 0x05});
  return b.Build(payload);
}

// A VP8 receiver of mid "v" (media on payload type 96, its retransmissions on 97) that finds the mid
// and the repaired rid in their header extensions.
VideoReceiverSetup Vp8Setup() {
  VideoReceiverSetup setup;
  setup.mid = "v";
  setup.mid_extension_id = kMidId;
  setup.repaired_rid_extension_id = kRepairedRidId;
  setup.stream.decoders = {{96, SdpVideoFormat("VP8")}};
  setup.stream.rtx_payload_types = {{97, 96}};
  return setup;
}

// Packets of SSRCs no description signalled find their receiver by the mid, their retransmissions by
// the payload type; packets of another mid go nowhere; every transport-wide sequence number is fed
// back.
TEST(MediaReceiveController, RoutesBySsrcMidAndRetransmissionAndFeedsBack) {
  auto network = Thread::Create();
  network->Start();
  MediaOnlyTransport transport;
  auto controller = MediaReceiveController::Create(network.get(), &transport);
  VideoReceiverSetup setup = Vp8Setup();
  setup.transport_sequence_extension_id = kTwccId;
  controller->SetVideoReceiver(setup);
  EXPECT_TRUE(controller->StatsOf("v").empty()) << "no stream before its first packet";

  // Handled together but received 10 ms apart (a busy network thread reads its socket late): the
  // feedback gives the sender the times they were received.
  const int64_t received = TimeMicros() - 100'000;
  transport.Deliver(Packet(0x111, 96, 1, "v", 100), received);
  transport.Deliver(Packet(0x111, 96, 2, "", 101), received + 10'000);  // the SSRC is known now
  transport.Deliver(Packet(0x222, 97, 1, "v", 103, true), received + 20'000);  // its retransmission (102 lost)
  transport.Deliver(Packet(0x333, 96, 1, "other", 104), received + 30'000);    // no receiver
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::vector<VideoReceiveStream::Stats> stats;
  std::optional<TransportFeedback> feedback;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = controller->StatsOf("v");
    {
      std::lock_guard lock(transport.mutex);
      for (const auto& p : transport.rtcp) {
        auto r = ParseRtcp(p);
        if (!r.transport_feedback.empty()) feedback = r.transport_feedback.front();
      }
    }
    if (stats.size() == 1 && stats[0].packets_received == 3 && feedback) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].packets_received, 3u);
  EXPECT_EQ(stats[0].packets_retransmitted, 1u);
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->base_sequence, 100);
  ASSERT_EQ(feedback->packets.size(), 5u);
  const bool expected[] = {true, true, false, true, true};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(feedback->packets[i].received, expected[i]) << i;
  const int64_t deltas[] = {10'000, 0, 10'000, 10'000};  // after the first; none for the lost one
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(feedback->packets[i].arrival_delta_us, deltas[i - 1]) << i;

  // Taken away, the receiver gets nothing more.
  controller->RemoveReceiver("v");
  EXPECT_TRUE(controller->StatsOf("v").empty());
  controller->Stop();
  EXPECT_FALSE(transport.rtp) << "the handler is taken back";
  network->Stop();
}

// With simulcast only the picked layer gets a stream: its media by the rid, its retransmissions by
// the repaired rid; the other layers' packets, later ones without the mid included, go nowhere.
TEST(MediaReceiveController, WithSimulcastOnlyThePickedLayerIsReceived) {
  auto network = Thread::Create();
  network->Start();
  MediaOnlyTransport transport;
  auto controller = MediaReceiveController::Create(network.get(), &transport);
  VideoReceiverSetup setup = Vp8Setup();
  setup.rid_extension_id = kRidId;
  setup.picked_rid = "h";
  controller->SetVideoReceiver(setup);
  uint16_t twcc = 1;
  transport.Deliver(Packet(0xA, 96, 1, "v", twcc++, false, "q"));
  transport.Deliver(Packet(0xB, 96, 1, "v", twcc++));  // names no layer: not routed yet
  transport.Deliver(Packet(0xB, 96, 2, "v", twcc++, false, "h"));
  transport.Deliver(Packet(0xC, 96, 1, "v", twcc++, false, "f"));
  transport.Deliver(Packet(0xE, 97, 1, "v", twcc++, true, "q"));  // the retransmissions of another layer
  transport.Deliver(Packet(0xD, 97, 1, "v", twcc++, true, "h"));
  for (uint16_t seq = 2; seq < 5; ++seq) {
    for (uint32_t ssrc : {0xAu, 0xBu, 0xCu}) transport.Deliver(Packet(ssrc, 96, static_cast<uint16_t>(seq + 1), "", twcc++));
    transport.Deliver(Packet(0xE, 97, seq, "", twcc++, true));
  }
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  std::vector<VideoReceiveStream::Stats> stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = controller->StatsOf("v");
    if (stats.size() == 1 && stats[0].packets_received >= 5) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);  // nothing more comes
  stats = controller->StatsOf("v");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].packets_received, 5u) << "the picked layer's four and its one retransmission";
  EXPECT_EQ(stats[0].packets_retransmitted, 1u);
  controller->Stop();
  network->Stop();
}

// Told before its streams exist that nothing consumes the mid's frames, the stream made for the first
// packet lets its key frame go undecoded; told that something does, it asks for a key frame at once.
TEST(MediaReceiveController, TheMidsStreamsDecodeOnlyWhenTold) {
  auto network = Thread::Create();
  network->Start();
  MediaOnlyTransport transport;
  auto controller = MediaReceiveController::Create(network.get(), &transport);
  controller->SetVideoDecoding("v", false);
  VideoReceiverSetup setup = Vp8Setup();
  setup.stream.send_rtcp = [&](std::vector<uint8_t> p) { transport.SendRtcp(std::move(p)); };
  controller->SetVideoReceiver(setup);
  // A key frame's tag and start code, 320x240, then filler.
  std::vector<uint8_t> key = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00};
  key.resize(60, 0x11);
  RtpPacketBuilder b({true, 96, 1, 9000, 0x111});
  b.AddExtension(kMidId, std::string("v"));
  transport.Deliver(b.Build(PacketizeVp8(key, 1200, 1, false)[0]));
  auto plis = [&] {
    std::lock_guard lock(transport.mutex);
    size_t n = 0;
    for (const auto& p : transport.rtcp) n += ParseRtcp(p).pli_ssrcs.size();
    return n;
  };
  const auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(until([&] {
    const auto stats = controller->StatsOf("v");
    return stats.size() == 1 && stats[0].frames_dropped == 1;
  })) << "the key frame was not let go";
  const size_t before = plis();
  controller->SetVideoDecoding("v", true);
  EXPECT_TRUE(until([&] { return plis() > before; })) << "no key frame asked for";
  const auto stats = controller->StatsOf("v");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].frames_decoded + stats[0].decode_failures, 0u) << "the frame reached the decoder";
  controller->Stop();
  network->Stop();
}

// A receiver's frame transformer reaches the audio streams of its mid, also those made after it was
// set, and sees each payload before the jitter buffer; taken away, it sees no more.
TEST(MediaReceiveController, AudioPayloadsPassTheMidsFrameTransformer) {
  struct Recorder : FrameTransformerInterface {
    void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
      std::lock_guard lock(mutex);
      ssrcs.push_back(frame->GetSsrc());
    }
    void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback>, uint32_t ssrc) override {
      std::lock_guard lock(mutex);
      registered.push_back(ssrc);
    }
    size_t seen() {
      std::lock_guard lock(mutex);
      return ssrcs.size();
    }
    std::mutex mutex;
    std::vector<uint32_t> ssrcs, registered;
  };
  auto network = Thread::Create();
  network->Start();
  MediaOnlyTransport transport;
  auto controller = MediaReceiveController::Create(network.get(), &transport);
  auto recorder = make_ref_counted<Recorder>();
  controller->SetAudioFrameTransformer("a", recorder);
  AudioReceiverSetup setup;
  setup.mid = "a";
  setup.ssrcs = {7};
  setup.mid_extension_id = kMidId;
  setup.transport_sequence_extension_id = kTwccId;
  controller->SetAudioReceiver(setup);
  EXPECT_EQ(recorder->registered, std::vector<uint32_t>{7});
  for (uint16_t seq = 1; seq <= 3; ++seq) transport.Deliver(Packet(7, 111, seq, "a", seq));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (recorder->seen() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(recorder->seen(), 3u);
  controller->SetAudioFrameTransformer("a", nullptr);
  transport.Deliver(Packet(7, 111, 4, "a", 4));
  network->BlockingCall([] {});
  EXPECT_EQ(recorder->seen(), 3u);
  EXPECT_EQ(controller->AudioStatsOf("a").at(0).packets_received, 4u);
}

}  // namespace

}  // namespace lumeric
