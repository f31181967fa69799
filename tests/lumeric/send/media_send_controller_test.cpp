// The peer connection's send side over a transport that records: media waits for the transport to be
// writable, RTCP from the peer is answered (NACK with RTX, PLI and FIR with key frames, a repeated FIR
// once), REMB sets the target, sender reports leave, and the target is shared by bitrate priority within
// each max_bitrate.
#include <gtest/gtest.h>

#include <atomic>

#include "lumeric/pc/media_send_controller.h"
#include "lumeric/rtp/rtp_packet.h"
#include "send_fakes.h"

namespace lumeric {
namespace {

using testing::FakeEncoderFactory;
using testing::PushSource;
using testing::WaitFor;

// The setup calls do nothing and report success, so a test decides for itself when the transport
// counts as writable. The mutex guards the packet lists and the handler, since the controller may
// send from another thread while the test polls; Rtp() and Rtcp() return copies for the same
// reason.
class RecordingTransport : public TransportController {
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
  void Close() override {}

  bool SendRtp(std::vector<uint8_t> packet) override {
    std::lock_guard lock(mutex);
    rtp.push_back(std::move(packet));
    return true;
  }
  bool SendRtcp(std::vector<uint8_t> packet) override {
    std::lock_guard lock(mutex);
    rtcp.push_back(std::move(packet));
    return true;
  }
  void SetDscp(int value) override { dscp = value; }
  void SetRtcpHandler(std::function<void(std::vector<uint8_t>)> h) override {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  }
  // Hands a packet to the controller as if the peer had sent it, on the calling thread. The
  // handler is copied under the lock and called after its release: a handler that answers through
  // SendRtp or SendRtcp would otherwise lock the same non-recursive mutex again and hang.
  void Receive(std::vector<uint8_t> packet) {
    std::function<void(std::vector<uint8_t>)> h;
    {
      std::lock_guard lock(mutex);
      h = handler;
    }
    ASSERT_TRUE(h);
    h(std::move(packet));
  }
  std::vector<std::vector<uint8_t>> Rtp() {
    std::lock_guard lock(mutex);
    return rtp;
  }
  std::vector<std::vector<uint8_t>> Rtcp() {
    std::lock_guard lock(mutex);
    return rtcp;
  }

  std::mutex mutex;
  std::vector<std::vector<uint8_t>> rtp, rtcp;
  std::function<void(std::vector<uint8_t>)> handler;
  // Starts at -1 so that a mark of 0 set by the controller differs from no mark at all.
  std::atomic<int> dscp{-1};
};

// Appends in network byte order, high byte first: 500 becomes 00 00 01 F4.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// An RTCP generic NACK, transport feedback type 205 with format 1. The length field counts 32-bit
// words less one, so these 16 bytes give 3. The last two bytes are the bitmask of further lost
// packets; at zero, only `seq` is asked for.
std::vector<uint8_t> Nack(uint32_t media_ssrc, uint16_t seq) {
  std::vector<uint8_t> b = {0x81, 205, 0, 3};
  Put32(b, 1);
  Put32(b, media_ssrc);
  b.insert(b.end(), {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0});
  return b;
}
// A picture loss indication, payload feedback type 206 with format 1. It names the stream in the
// media SSRC field and has no body, so 12 bytes give a length of 2.
std::vector<uint8_t> Pli(uint32_t media_ssrc) {
  std::vector<uint8_t> b = {0x81, 206, 0, 2};
  Put32(b, 1);
  Put32(b, media_ssrc);
  return b;
}
// A full intra request, type 206 with format 4. The media SSRC field is zero and the target stands
// in the entry that follows. The sequence number identifies the request: the same number sent
// again is a repeat, not a new request.
std::vector<uint8_t> Fir(uint32_t ssrc, uint8_t sequence) {
  std::vector<uint8_t> b = {0x84, 206, 0, 4};
  Put32(b, 1);
  Put32(b, 0);
  Put32(b, ssrc);
  b.insert(b.end(), {sequence, 0, 0, 0});
  return b;
}

// REMB of `bps` (an 18-bit mantissa and an exponent) for the given SSRCs.
std::vector<uint8_t> Remb(uint64_t bps, std::vector<uint32_t> ssrcs) {
  // Halves the rate until it fits 18 bits. For 900'000 that takes two shifts, giving mantissa
  // 225'000 and exponent 2, and 225'000 * 4 restores the rate exactly. Bits shifted out are lost,
  // so a test that expects an exact target needs a rate that divides evenly.
  uint8_t exponent = 0;
  while ((bps >> exponent) >= (1u << 18)) ++exponent;
  const uint32_t mantissa = static_cast<uint32_t>(bps >> exponent);
  std::vector<uint8_t> b = {0x8F, 206, 0, static_cast<uint8_t>(4 + ssrcs.size())};
  Put32(b, 1);
  Put32(b, 0);
  // The exponent takes the upper six bits of its byte and the top two bits of the mantissa fill
  // the rest.
  b.insert(b.end(), {'R', 'E', 'M', 'B', static_cast<uint8_t>(ssrcs.size()),
                     static_cast<uint8_t>(exponent << 2 | mantissa >> 16), static_cast<uint8_t>(mantissa >> 8),
                     static_cast<uint8_t>(mantissa)});
  for (uint32_t ssrc : ssrcs) Put32(b, ssrc);
  return b;
}

// A receiver report with one block per (SSRC, fraction lost of 256).
std::vector<uint8_t> ReceiverReport(std::vector<std::pair<uint32_t, uint8_t>> blocks) {
  // The block count shares the first byte with the version and has five bits, so at most 31 blocks
  // fit. A block is six words, and the length less one is 1 + 6 * blocks: 13 for two.
  std::vector<uint8_t> b = {static_cast<uint8_t>(0x80 | blocks.size()), 201, 0,
                            static_cast<uint8_t>(1 + 6 * blocks.size())};
  Put32(b, 1);
  for (const auto& [ssrc, fraction] : blocks) {
    Put32(b, ssrc);
    // The fraction lost is the top byte of this word and the cumulative loss below it stays zero.
    // A fraction of 64 means 64 / 256, or 25 percent.
    Put32(b, uint32_t{fraction} << 24);
    for (int i = 0; i < 4; ++i) Put32(b, 0);
  }
  return b;
}

class MediaSendControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network->Start();
    controller = MediaSendController::Create(network.get(), &transport);
  }
  // The controller is stopped before the streams are released, and both go before the clock,
  // factory and transport that they reach through plain pointers.
  void TearDown() override {
    controller->Stop();
    streams.clear();
    controller.reset();
  }
  // The retransmission SSRC is always ssrc + 1, which is why the tests look for 501 beside 500;
  // streams in one test need SSRCs at least two apart. Parameters and source are set before the
  // controller learns of the stream.
  std::shared_ptr<VideoSendStream> AddStream(uint32_t ssrc, RtpEncodingParameters encoding) {
    VideoSendStreamConfig c;
    c.format = CreateH264ConstrainedBaselineFormat();
    c.payload_type = 102;
    c.rtx_payload_type = 103;
    c.layers = {{ssrc, ssrc + 1, ""}};
    auto s = std::make_shared<VideoSendStream>(testing::EnvironmentWith(&clock), &factory, c,
                                               controller->PacketSinkFor());
    s->SetParameters({encoding}, std::nullopt);
    s->SetSource(source);
    controller->AddStream(s, 0);
    streams.push_back(s);
    return s;
  }
  // Counts frames over all the streams, since they share one factory and its log.
  size_t Encoded() {
    std::lock_guard lock(factory.log.mutex);
    return factory.log.frame_types.size();
  }

  // Declared first and so destroyed last, after the objects that use the thread.
  std::unique_ptr<Thread> network = Thread::CreateWithSocketServer();
  RecordingTransport transport;
  testing::ManualClock clock;  // the streams'
  std::shared_ptr<MediaSendController> controller;
  FakeEncoderFactory factory;
  scoped_refptr<PushSource> source = make_ref_counted<PushSource>();
  std::vector<std::shared_ptr<VideoSendStream>> streams;
};

TEST_F(MediaSendControllerTest, MediaWaitsForTheTransportThenRtcpIsAnswered) {
  auto stream = AddStream(500, {});
  source->Push(I420Buffer::Create(320, 180), 1'000'000);
  // That nothing happens can only be shown by waiting a while; a WaitFor would have no event to
  // end on.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Encoded(), 0u) << "encoded before the transport could carry it";

  // No second frame is pushed, so the packets that follow must come from the frame handed over
  // before the transport was writable.
  controller->SetWritable(true);
  ASSERT_TRUE(WaitFor([&] { return !transport.Rtp().empty(); }));
  ASSERT_TRUE(WaitFor([&] { return !transport.Rtcp().empty(); })) << "no sender report";
  // The second byte of an RTCP packet is its type, and 200 is a sender report.
  EXPECT_EQ(transport.Rtcp().front()[1], 200);

  const auto first = ParseRtpPacket(transport.Rtp().front());
  ASSERT_TRUE(first);
  transport.Receive(Nack(500, first->header.sequence_number));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& p : transport.Rtp())
      if (ParseRtpPacket(p)->header.ssrc == 501) return true;
    return false;
  })) << "no retransmission";

  const size_t before = Encoded();
  clock.now_us += 3'000'000;  // each request seconds after the last key frame
  transport.Receive(Pli(500));
  // The first frame was a key frame, so the PLI brings the count to 2 and the FIR below to 3, with
  // no new frame pushed by the test.
  ASSERT_TRUE(WaitFor([&] { return stream->stats().key_frames_encoded == 2; }));
  clock.now_us += 3'000'000;
  transport.Receive(Fir(500, 7));
  ASSERT_TRUE(WaitFor([&] { return stream->stats().key_frames_encoded == 3; }));
  transport.Receive(Fir(500, 7));  // the same request again
  transport.Receive(Pli(999));     // not ours
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stats = stream->stats();
  // One PLI and one FIR count. The repeated FIR and the PLI for SSRC 999 must leave no trace here,
  // while key_frames_encoded also includes the first frame.
  EXPECT_EQ(stats.key_frame_requests, 2u);
  EXPECT_EQ(stats.key_frames_encoded, 3u);
  EXPECT_EQ(stats.key_frame_response_us.size(), 2u);
  EXPECT_EQ(stats.nacked_sequence_numbers, 1u);
  EXPECT_GE(Encoded(), before + 2);
}

TEST_F(MediaSendControllerTest, TheTargetIsSharedByPriorityWithinEachCap) {
  RtpEncodingParameters low, high;
  low.max_bitrate_bps = 200'000;
  high.max_bitrate_bps = 2'000'000;
  high.bitrate_priority = 2.0;
  auto a = AddStream(600, low);
  auto b = AddStream(700, high);
  // The start rate (300 kbit/s by default, within the 2.2 Mbit/s sum) split 1:2, then what the
  // first cannot use goes to the second.
  ASSERT_TRUE(WaitFor([&] { return a->stats().target_bps > 0 && b->stats().target_bps > 0; }));
  EXPECT_EQ(a->stats().target_bps + b->stats().target_bps, 300'000);
  // With priorities 1 and 2 the shares are 300'000 / 3 = 100'000 and 200'000. Both are below their
  // caps, so neither cap changes the result.
  EXPECT_EQ(a->stats().target_bps, 100'000);
}

// The receiver's estimate of one of our streams reaches the stream's target (in its first seconds
// the target takes it at once); one that names only other streams is not ours to follow.
TEST_F(MediaSendControllerTest, TheReceiversEstimateOfOurStreamSetsTheTarget) {
  auto stream = AddStream(500, {});
  controller->SetWritable(true);
  ASSERT_TRUE(WaitFor([&] { return stream->stats().target_bps == 300'000; }));
  // Sent first and with a different rate, so if it were followed the target would leave 300'000
  // for 1'200'000 and the check for 900'000 would fail.
  transport.Receive(Remb(1'200'000, {999}));
  transport.Receive(Remb(900'000, {999, 500}));
  ASSERT_TRUE(WaitFor([&] { return stream->stats().target_bps != 300'000; }));
  EXPECT_EQ(stream->stats().target_bps, 900'000);
  transport.Receive(Remb(250'000, {500}));
  ASSERT_TRUE(WaitFor([&] { return stream->stats().target_bps == 250'000; }));
}

// A lost retransmission is not lost media: the retransmission stream's block does not cut the
// target, the media stream's does.
TEST_F(MediaSendControllerTest, OnlyTheMediaStreamsLossCutsTheTarget) {
  auto stream = AddStream(500, {});
  controller->SetWritable(true);
  ASSERT_TRUE(WaitFor([&] { return stream->stats().target_bps == 300'000; }));
  transport.Receive(ReceiverReport({{500, 0}, {501, 128}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // At least, not equal, because the target may rise during the wait; the 50 percent loss on SSRC
  // 501 must only not lower it.
  EXPECT_GE(stream->stats().target_bps, 300'000);
  transport.Receive(ReceiverReport({{500, 64}, {501, 0}}));
  ASSERT_TRUE(WaitFor([&] { return stream->stats().target_bps < 300'000; }));
}

TEST_F(MediaSendControllerTest, PacketsAreMarkedForTheHighestNetworkPriority) {
  RtpEncodingParameters e;
  e.network_priority = Priority::kHigh;
  auto a = AddStream(600, {});
  // Read with no wait, so the mark has to be in place when AddStream returns; the later changes
  // are polled for.
  EXPECT_EQ(transport.dscp, 0) << "the default";
  auto b = AddStream(700, e);
  EXPECT_EQ(transport.dscp, 34) << "AF41";
  e.network_priority = Priority::kMedium;
  b->SetParameters({e}, std::nullopt);
  // The parameters were set on the stream directly, so the controller is told to look at its
  // streams again before the new mark is expected.
  controller->UpdateBitrateLimits();
  ASSERT_TRUE(WaitFor([&] { return transport.dscp == 36; })) << "AF42";
  e.network_priority = Priority::kVeryLow;
  // Both streams go down, because the highest priority decides: a stream left at the default would
  // keep the mark from dropping.
  a->SetParameters({e}, std::nullopt);
  b->SetParameters({e}, std::nullopt);
  controller->UpdateBitrateLimits();
  ASSERT_TRUE(WaitFor([&] { return transport.dscp == 8; })) << "CS1";
}

}  // namespace
}  // namespace lumeric
