// The packet trailer between two binding peer connections, each with its own factory: the publisher's
// source stores each captured frame's metadata with the sender's handler, the trailer rides on the
// encoded frame, and the receiver's handler reads it back and hands the decoder the very bytes the
// encoder made. Taps around both transformers see each frame as it enters and leaves them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "binding_peer.h"
#include "lumeric/api/rtp_transceiver.h"
#include "lumeric/api/video/video_frame.h"
#include "lumeric/api/video/video_source.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/packet_trailer.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/native_video_source.h"

extern const bool kInLoopbackNamespace;

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using lumeric::scoped_refptr;
using testing::BindingPeer;

constexpr uint32_t kWidth = 320, kHeight = 180;
constexpr int kFrames = 300;

uint64_t user_timestamp_of(int n) { return 1'700'000'000'000'000ull + static_cast<uint64_t>(n); }
std::vector<uint8_t> user_data_of(int n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xab, 0x00, 0xff};
}

// Wraps a transformer: records each frame's bytes (by RTP timestamp) as it goes in and as it comes
// back out, then hands it to the native library's callback for its SSRC.
class Tap : public lumeric::FrameTransformerInterface {
 public:
  struct Seen {
    std::vector<uint8_t> in, out;
  };

  explicit Tap(scoped_refptr<lumeric::FrameTransformerInterface> inner) : inner_(std::move(inner)) {
    inner_->RegisterTransformedFrameCallback(lumeric::make_ref_counted<Relay>(this));
  }
  void Transform(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override {
    {
      std::lock_guard lock(mutex_);
      auto data = frame->GetData();
      seen_[frame->GetTimestamp()].in.assign(data.begin(), data.end());
    }
    inner_->Transform(std::move(frame));
  }
  void RegisterTransformedFrameCallback(scoped_refptr<lumeric::TransformedFrameCallback> callback) override {
    std::lock_guard lock(mutex_);
    single_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(scoped_refptr<lumeric::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    by_ssrc_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mutex_);
    single_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    by_ssrc_.erase(ssrc);
  }
  std::map<uint32_t, Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  struct Relay : lumeric::TransformedFrameCallback {
    explicit Relay(Tap* tap) : tap(tap) {}
    void OnTransformedFrame(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override {
      tap->Out(std::move(frame));
    }
    Tap* tap;
  };

  void Out(std::unique_ptr<lumeric::TransformableFrameInterface> frame) {
    scoped_refptr<lumeric::TransformedFrameCallback> to;
    {
      std::lock_guard lock(mutex_);
      auto data = frame->GetData();
      seen_[frame->GetTimestamp()].out.assign(data.begin(), data.end());
      auto it = by_ssrc_.find(frame->GetSsrc());
      to = it != by_ssrc_.end() ? it->second : single_;
    }
    if (to) to->OnTransformedFrame(std::move(frame));
  }

  const scoped_refptr<lumeric::FrameTransformerInterface> inner_;
  mutable std::mutex mutex_;
  scoped_refptr<lumeric::TransformedFrameCallback> single_;
  std::map<uint32_t, scoped_refptr<lumeric::TransformedFrameCallback>> by_ssrc_;
  std::map<uint32_t, Seen> seen_;
};

struct TimingLog : PublishTimingObserver, SubscribeTimingObserver {
  void on_publish_timing(const TrailerTimingReport& r) override { add(r); }
  void on_subscribe_timing(const TrailerTimingReport& r) override { add(r); }
  void add(const TrailerTimingReport& r) {
    std::lock_guard lock(mutex);
    reports.push_back(r);
  }
  int count(TrailerTimingStage stage) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(reports.begin(), reports.end(), [&](const auto& r) { return r.stage == stage; }));
  }
  std::vector<TrailerTimingReport> all() {
    std::lock_guard lock(mutex);
    return reports;
  }
  std::mutex mutex;
  std::vector<TrailerTimingReport> reports;
};

struct CountingSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  void OnFrame(const lumeric::VideoFrame& frame) override {
    if (frame.width() == static_cast<int>(kWidth) && frame.height() == static_cast<int>(kHeight)) ++frames;
  }
  std::atomic<int> frames{0};
};

// A moving bright bar on grey, so that every frame differs.
I420Buffer picture(int n) {
  I420Buffer buffer = I420Buffer::create(kWidth, kHeight);
  auto planes = buffer.data_mut();
  std::fill(planes.y.begin(), planes.y.end(), uint8_t{90});
  std::fill(planes.u.begin(), planes.u.end(), uint8_t{128});
  std::fill(planes.v.begin(), planes.v.end(), uint8_t{128});
  for (uint32_t y = 60; y < 100; ++y)
    for (uint32_t x = 0; x < 40; ++x) planes.y[y * kWidth + (x + 4 * static_cast<uint32_t>(n)) % kWidth] = 235;
  return buffer;
}

// Captures frames [from, to) at up to 30 a second, each once the one before has entered the sender's
// transformer (or 200 ms passed), so that a busy machine does not make the encoder skip frames.
runtime::Task<void> capture(NativeVideoSource& source, TimingLog& publish, int from, int to) {
  for (int n = from; n < to; ++n) {
    VideoFrame frame{VideoRotation::VideoRotation0, 0, picture(n),
                     FrameMetadata{user_timestamp_of(n), static_cast<uint32_t>(n + 1), user_data_of(n)}};
    source.capture_frame(frame);
    const auto deadline = std::chrono::steady_clock::now() + 200ms;
    while (publish.count(TrailerTimingStage::Stage1) < n + 1 && std::chrono::steady_clock::now() < deadline)
      co_await runtime::sleep(2ms);
    co_await runtime::sleep(30ms);
  }
}

class TrailerBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  }
};

TEST_F(TrailerBindingTest, EachFramesMetadataRidesTheEncodedFrameToTheReceivingHandler) {
  auto rt = testing::test_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    PeerConnectionFactory factory_a, factory_b;
    BindingPeer a(factory_a), b(factory_b);
    auto source = NativeVideoSource::create({kWidth, kHeight}, true);
    RtcVideoTrack track = factory_a.create_video_track("trailer", source);
    RtpEncodingParameters encoding;
    encoding.max_bitrate = 2'000'000;
    auto added = a.pc.add_transceiver(MediaStreamTrack(track), {RtpTransceiverDirection::SendOnly, {"s"}, {encoding}});
    CO_ASSERT(added.ok(), added.error().to_string());
    RtpSender sender = added.value().sender();
    // The participant layer names a backend for every published track; software encoding here.
    sender.set_video_encoder_backend(VideoEncoderBackend::Software);

    auto publish = std::make_shared<TimingLog>();
    auto subscribe = std::make_shared<TimingLog>();
    PacketTrailerHandler sending = PacketTrailerHandler::new_for_rtp_sender(factory_a, sender);
    sending.set_publish_timing_observer(publish);
    source->set_packet_trailer_handler(sending);
    auto sent = lumeric::make_ref_counted<Tap>(sending.native()->transformer());
    sender.glue()->native()->SetFrameTransformer(sent);

    std::string error;
    CO_ASSERT(co_await testing::negotiate(a, b, {}, &error), error);
    auto transceivers = b.pc.transceivers();
    CO_ASSERT(transceivers.size() == 1, transceivers.size());
    RtpReceiver receiver = transceivers[0].receiver();
    PacketTrailerHandler receiving = PacketTrailerHandler::new_for_rtp_receiver(factory_b, receiver);
    receiving.set_subscribe_timing_observer(subscribe);
    auto received = lumeric::make_ref_counted<Tap>(receiving.native()->transformer());
    receiver.glue()->native()->SetFrameTransformer(received);
    CountingSink sink;
    auto remote = receiver.track();
    CO_ASSERT(remote && remote->video(), "no remote video track");
    auto* native_track = dynamic_cast<lumeric::VideoTrackInterface*>(remote->video()->glue()->native().get());
    CO_ASSERT(native_track, "");
    native_track->AddOrUpdateSink(&sink, {});

    CO_ASSERT(co_await testing::connect(a, b, 15s), "not connected");
    co_await runtime::sleep(500ms);  // the sender starts once DTLS-SRTP is set up
    co_await capture(*source, *publish, 0, kFrames);
    co_await runtime::sleep(1s);

    // Each frame that reached the receiver: the trailer on the wire is exactly the captured frame's
    // metadata behind the encoder's bytes, and the decoder got the encoder's bytes unchanged.
    const auto at_sender = sent->seen();
    const auto at_receiver = received->seen();
    std::map<uint32_t, int> frame_of_rtp;  // RTP timestamp -> frame number, from the trailer read
    int checked = 0;
    for (const auto& [rtp, r] : at_receiver) {
      auto s = at_sender.find(rtp);
      if (s == at_sender.end() || s->second.out.empty()) continue;
      EXPECT_EQ(r.in, s->second.out) << "rtp " << rtp;
      EXPECT_EQ(r.out, s->second.in) << "rtp " << rtp;
      auto read = velmora_ffi::ExtractTrailer(r.in, false);
      if (!read.metadata) continue;
      const int n = static_cast<int>(read.metadata->frame_id) - 1;
      EXPECT_EQ(read.metadata->user_timestamp, user_timestamp_of(n));
      EXPECT_EQ(read.metadata->user_data, user_data_of(n));
      EXPECT_EQ(s->second.out, velmora_ffi::AppendTrailer(s->second.in, *read.metadata, false));
      frame_of_rtp[rtp] = n;
      ++checked;
    }
    EXPECT_GE(checked, kFrames * 99 / 100);

    // The receiving handler read the same values, reporting stage 0 and 1 for every frame.
    std::map<uint32_t, uint64_t> read_at_receiver;
    for (const auto& r : subscribe->all()) {
      CO_ASSERT(r.frame_id.has_value(), "a received frame without metadata");
      EXPECT_EQ(r.user_timestamp, user_timestamp_of(static_cast<int>(*r.frame_id) - 1));
      EXPECT_GT(r.timestamp_us, 0);
      if (r.stage == TrailerTimingStage::Stage1) read_at_receiver[*r.frame_id] = r.user_timestamp;
    }
    EXPECT_GE(read_at_receiver.size(), static_cast<size_t>(kFrames * 99 / 100));
    EXPECT_EQ(subscribe->count(TrailerTimingStage::Stage0), subscribe->count(TrailerTimingStage::Stage1));
    EXPECT_EQ(publish->count(TrailerTimingStage::Stage0), kFrames);
    EXPECT_GE(publish->count(TrailerTimingStage::Stage1), kFrames * 99 / 100);
    EXPECT_EQ(publish->count(TrailerTimingStage::Stage1), publish->count(TrailerTimingStage::Stage2));
    EXPECT_GE(sink.frames.load(), kFrames * 95 / 100);

    // Switched off on the sender: nothing is appended, the frames still decode, the receiver reads none.
    sending.set_enabled(false);
    const auto before = sent->seen().size();
    const int decoded = sink.frames.load();
    auto with_metadata = [&] {
      size_t n = 0;
      for (const auto& r : subscribe->all()) n += r.stage == TrailerTimingStage::Stage1 && r.frame_id ? 1 : 0;
      return n;
    };
    const size_t read_before = with_metadata();
    co_await capture(*source, *publish, kFrames, kFrames + 50);
    co_await runtime::sleep(500ms);
    int unchanged = 0;
    const auto later = sent->seen();
    for (const auto& [rtp, s] : later) {
      if (at_sender.count(rtp)) continue;
      EXPECT_EQ(s.out, s.in) << "rtp " << rtp;
      ++unchanged;
    }
    EXPECT_GE(unchanged, 45) << before;
    std::printf("%d frames checked with their trailers, %d sent without\n", checked, unchanged);
    EXPECT_GE(sink.frames.load(), decoded + 45);
    EXPECT_EQ(with_metadata(), read_before);
    a.pc.close();
    b.pc.close();
  }());
}

}  // namespace
}  // namespace velmora::webrtc
