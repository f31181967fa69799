// The packet trailer between two peer connections in one process (each with its own threads): the
// sender's handler writes the metadata the source stored for each captured frame, the receiver's
// handler reads it back before decoding, both report their timing, and the frames still decode at
// the receiving track; switched off on the sender, no trailer is appended.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "description_steps.h"
#include "local_endpoint.h"
#include "lumeric/api/peer_connection.h"
#include "lumeric/base/environment.h"
#include "lumeric/api/video/video_source.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/glue/video_decoder_factory.h"
#include "webrtc/glue/video_encoder_factory.h"

extern const bool kInLoopbackNamespace;

namespace velmora_ffi {
namespace {

using namespace std::chrono_literals;
using lumeric::scoped_refptr;
using PcState = lumeric::PeerConnectionInterface::PeerConnectionState;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFrames = 300;

// With the binding's codec factories.
struct Endpoint : lumeric::testing::LocalEndpoint {
  Endpoint()
      : LocalEndpoint([](lumeric::PeerConnectionFactoryDependencies& deps) {
          deps.video_encoder_factory = std::make_unique<VideoEncoderFactory>();
          deps.video_decoder_factory = std::make_unique<VideoDecoderFactory>();
        }) {}
};

// A capturer that, as the binding's video source does, stores each frame's metadata with the sender's
// handler under the frame's timestamp and reports stage 0 before handing the frame on.
class MetadataSource : public lumeric::AdaptedVideoTrackSource {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  std::optional<bool> needs_denoising() const override { return false; }

  void Capture(PacketTrailerHandler& handler, int n, int64_t timestamp_us) {
    auto b = lumeric::I420Buffer::Create(kWidth, kHeight);
    lumeric::I420Buffer::SetBlack(b.get());
    for (int y = 60; y < 100; ++y)
      for (int x = 0; x < 40; ++x) b->MutableDataY()[y * b->StrideY() + (x + 4 * n) % kWidth] = 235;
    const uint64_t user_timestamp = 1'000'000'000ull + static_cast<uint64_t>(n);
    const uint32_t frame_id = static_cast<uint32_t>(n + 1);
    handler.StoreFrameMetadata(timestamp_us, user_timestamp, frame_id, {});
    handler.ReportPublishTiming(kTrailerStage0, user_timestamp, frame_id);
    OnFrame(lumeric::VideoFrame::Builder().set_video_frame_buffer(b).set_timestamp_us(timestamp_us).build());
  }
};

struct Timing {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint32_t, int> stages;                    // stage -> reports
  std::map<uint32_t, uint64_t> seen;                 // frame id -> user timestamp, as read at stage 1
  int without_metadata = 0;                          // stage-1 reports of frames without a trailer
  std::shared_ptr<const TrailerTimingCallback> Callback(bool receiver) {
    return std::make_shared<const TrailerTimingCallback>([this, receiver](const TrailerTimingReport& r) {
      std::lock_guard lock(mutex);
      ++stages[r.stage];
      changed.notify_all();
      if (!receiver || r.stage != kTrailerStage1) return;
      if (r.frame_id == 0) ++without_metadata;
      else seen[r.frame_id] = r.user_timestamp;
    });
  }
  // Waits (boundedly) until `count` reports of `stage` came.
  void WaitFor(uint32_t stage, int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return stages[stage] >= count; });
  }
};

struct CountingSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  void OnFrame(const lumeric::VideoFrame& frame) override {
    if (frame.width() == kWidth && frame.height() == kHeight) ++frames;
  }
  std::atomic<int> frames{0};
};

class TrailerTwoPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  }

  Endpoint a, b;
};

TEST_F(TrailerTwoPeersTest, EachFramesMetadataReachesTheReceivingHandler) {
  auto source = lumeric::make_ref_counted<MetadataSource>();
  auto track = a.factory->CreateVideoTrack(source, "trailer");
  lumeric::RtpTransceiverInit init;
  init.direction = lumeric::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"s"};
  lumeric::RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = 2'000'000;
  init.send_encodings = {encoding};
  auto added = a.pc->AddTransceiver(track, init);
  ASSERT_TRUE(added.ok()) << added.error().message();
  auto sending = PacketTrailerHandler::ForSender(nullptr, added.value()->sender());
  Timing publish, subscribe;
  sending->set_publish_timing_observer(publish.Callback(false));

  std::string error;
  const std::string offer = lumeric::testing::CreateDescription(*a.pc, true, {}, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(lumeric::testing::ApplyDescription(*a.pc, lumeric::SdpType::kOffer, offer, true).ok());
  ASSERT_TRUE(lumeric::testing::ApplyDescription(*b.pc, lumeric::SdpType::kOffer, offer, false).ok());
  const auto transceivers = b.pc->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 1u);
  auto receiving = PacketTrailerHandler::ForReceiver(nullptr, transceivers[0]->receiver());
  receiving->set_subscribe_timing_observer(subscribe.Callback(true));
  CountingSink sink;
  auto* remote = dynamic_cast<lumeric::VideoTrackInterface*>(transceivers[0]->receiver()->track().get());
  ASSERT_TRUE(remote);
  remote->AddOrUpdateSink(&sink, {});
  const std::string answer = lumeric::testing::CreateDescription(*b.pc, false, {}, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(lumeric::testing::ApplyDescription(*b.pc, lumeric::SdpType::kAnswer, answer, true).ok());
  ASSERT_TRUE(lumeric::testing::ApplyDescription(*a.pc, lumeric::SdpType::kAnswer, answer, false).ok());
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline &&
         (a.State() != PcState::kConnected || b.State() != PcState::kConnected)) {
    a.TrickleTo(b);
    b.TrickleTo(a);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(a.State(), PcState::kConnected);
  ASSERT_EQ(b.State(), PcState::kConnected);
  std::this_thread::sleep_for(500ms);  // the sender starts sending once DTLS-SRTP is set up

  // 300 frames at up to 30 a second, each captured once the one before left the encoder (or 200 ms
  // passed), so that a busy machine does not make the encoder skip frames; then a second for the last
  // ones to arrive.
  auto next = std::chrono::steady_clock::now();
  for (int n = 0; n < kFrames; ++n) {
    source->Capture(*sending, n, lumeric::TimeMicros());
    publish.WaitFor(kTrailerStage1, n + 1, 200ms);
    next = std::max(next + 33ms, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard lock(subscribe.mutex);
    EXPECT_GE(subscribe.seen.size(), kFrames * 99 / 100);
    for (const auto& [id, user_timestamp] : subscribe.seen) {
      ASSERT_GE(id, 1u);
      ASSERT_LE(id, static_cast<uint32_t>(kFrames));
      EXPECT_EQ(user_timestamp, 1'000'000'000ull + id - 1);
    }
    EXPECT_EQ(subscribe.without_metadata, 0);
    EXPECT_EQ(subscribe.stages[0], subscribe.stages[1]);
  }
  {
    std::lock_guard lock(publish.mutex);
    EXPECT_EQ(publish.stages[0], kFrames);
    EXPECT_GE(publish.stages[1], kFrames * 99 / 100);
    EXPECT_EQ(publish.stages[1], publish.stages[2]);
  }
  // The receiver's decoder got the frames without their trailers.
  EXPECT_GE(sink.frames.load(), kFrames * 95 / 100);

  // Switched off on the sender: frames go without trailer, and still decode.
  sending->set_enabled(false);
  const int decoded = sink.frames.load();
  size_t read;
  {
    std::lock_guard lock(subscribe.mutex);
    read = subscribe.seen.size();
  }
  next = std::chrono::steady_clock::now();
  for (int n = kFrames; n < kFrames + 50; ++n) {
    source->Capture(*sending, n, lumeric::TimeMicros());
    publish.WaitFor(kTrailerStage1, n + 1, 200ms);
    next = std::max(next + 33ms, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(subscribe.mutex);
  EXPECT_EQ(subscribe.seen.size(), read);
  EXPECT_GE(subscribe.without_metadata, 45);
  EXPECT_GE(sink.frames.load(), decoded + 45);
}

}  // namespace
}  // namespace velmora_ffi
