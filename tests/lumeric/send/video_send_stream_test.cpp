// The send stream between a source and RTP: wants, rates, key frames, scaling, encodings switched
// off, simulcast, the frame transformer, native buffers, the encoder selector, the frame dropper and the
// RTP time of sender reports.
#include <gtest/gtest.h>

#include <cstring>

#include "extension_ids.h"
#include "lumeric/media/video_send_stream.h"
#include "lumeric/pc/media_stream_impl.h"
#include "lumeric/rtp/rtp_packet.h"
#include "send_fakes.h"

namespace lumeric {
namespace {

using testing::FakeEncoderFactory;
using testing::kIds;
using testing::ManualClock;
using testing::PushSource;
using testing::WaitFor;

class VideoSendStreamTest : public ::testing::Test {
 protected:
  void Make(std::vector<RtpEncodingParameters> encodings,
            std::optional<DegradationPreference> degradation = std::nullopt, bool screencast = false) {
    VideoSendStreamConfig c;
    c.screencast = screencast;
    c.format = CreateH264ConstrainedBaselineFormat();
    c.payload_type = 102;
    c.rtx_payload_type = 103;
    c.mid = "1";
    c.cname = "cn";
    c.extensions = kIds;
    const char* rids[] = {"q", "h", "f"};
    for (size_t i = 0; i < encodings.size(); ++i) c.layers.push_back({uint32_t(100 + i), uint32_t(200 + i), rids[i]});
    const Environment env = testing::EnvironmentWith(&clock);
    stream = std::make_unique<VideoSendStream>(env, &factory, c, [this](std::vector<PacketToSend> p) {
      std::lock_guard lock(mutex);
      for (auto& x : p) packets.push_back(std::move(x));
    });
    stream->SetParameters(encodings, degradation);
    stream->SetSending(true);
    stream->SetSource(source);
  }
  void TearDown() override { stream.reset(); }

  size_t Encoded() {
    std::lock_guard lock(factory.log.mutex);
    return factory.log.frame_types.size();
  }
  // Pushes one frame and waits until the encoder had it (or the stream let it go).
  void PushAndWait(int w, int h, int64_t ts_us, bool expect_encode = true) {
    const size_t before = Encoded();
    source->Push(I420Buffer::Create(w, h), ts_us);
    if (expect_encode) {
      ASSERT_TRUE(WaitFor([&] { return Encoded() > before; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(Encoded(), before);
    }
  }
  std::vector<PacketToSend> Packets() {
    std::lock_guard lock(mutex);
    return packets;
  }
  VideoEncoder::RateControlParameters LastRates() {
    std::lock_guard lock(factory.log.mutex);
    return factory.log.rates.empty() ? VideoEncoder::RateControlParameters{} : factory.log.rates.back();
  }
  VideoCodec LastInit() {
    std::lock_guard lock(factory.log.mutex);
    return factory.log.inits.empty() ? VideoCodec{} : factory.log.inits.back();
  }

  ManualClock clock;
  FakeEncoderFactory factory;
  scoped_refptr<PushSource> source = make_ref_counted<PushSource>();
  std::unique_ptr<VideoSendStream> stream;
  std::mutex mutex;
  std::vector<PacketToSend> packets;
};

RtpEncodingParameters Encoding(std::optional<int> max_bps = std::nullopt, std::optional<double> fps = std::nullopt) {
  RtpEncodingParameters e;
  e.max_bitrate_bps = max_bps;
  e.max_framerate = fps;
  return e;
}

TEST_F(VideoSendStreamTest, EncodesAtTheTargetCappedByMaxBitrateAndTellsTheSourceItsFrameRate) {
  Make({Encoding(500'000, 15)});
  stream->SetTargetBitrate(2'000'000);
  PushAndWait(640, 360, 1'000'000);
  EXPECT_EQ(source->last_wants().max_framerate_fps, 15);
  EXPECT_EQ(LastInit().width, 640);
  EXPECT_EQ(LastInit().max_framerate, 15);
  ASSERT_TRUE(WaitFor([&] { return LastRates().bitrate_bps > 0; }));
  // The cap covers the packets, headers included: the encoder gets a little less.
  EXPECT_LE(LastRates().bitrate_bps, 500'000u);
  EXPECT_GE(LastRates().bitrate_bps, 450'000u);
  stream->SetTargetBitrate(200'000);
  ASSERT_TRUE(WaitFor([&] { return LastRates().bitrate_bps < 200'000; }));
  EXPECT_GE(LastRates().bitrate_bps, 180'000u);

  auto sent = Packets();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().ssrc, 100u);
  auto first = ParseRtpPacket(sent.front().bytes);
  EXPECT_EQ(first->header.payload_type, 102);
  EXPECT_FALSE(first->Find(kIds.rid)) << "a single encoding carries no rid";
  EXPECT_EQ(stream->stats().key_frames_encoded, 1u);
}

// Screen content keeps 5 frames a second however low the rate (its quality gives way instead); a
// screen's default preference is to keep the resolution.
TEST_F(VideoSendStreamTest, MaintainResolutionLowersTheFrameRateFirst) {
  struct Case {
    std::optional<DegradationPreference> preference;
    bool screencast;
    int64_t target;
    int expected_fps;
  } cases[] = {{DegradationPreference::MAINTAIN_RESOLUTION, false, 150'000, 4},
               {std::nullopt, false, 150'000, 30},
               {std::nullopt, true, 150'000, 5},
               {DegradationPreference::MAINTAIN_RESOLUTION, true, 60'000, 5},
               {std::nullopt, true, 300'000, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.expected_fps << " fps at " << c.target << (c.screencast ? ", screen" : ""));
    stream.reset();
    Make({Encoding(3'000'000, 30)}, c.preference, c.screencast);
    stream->SetTargetBitrate(c.target);
    PushAndWait(1024, 576, 1'000'000);
    ASSERT_TRUE(WaitFor([&] { return LastRates().bitrate_bps > 0 && LastRates().bitrate_bps < c.target; }));
    EXPECT_EQ(LastInit().width, 1024) << "the resolution stays";
    EXPECT_EQ(LastRates().framerate_fps, c.expected_fps);
    EXPECT_TRUE(WaitFor([&] { return source->last_wants().max_framerate_fps == c.expected_fps; }));
  }
}

TEST_F(VideoSendStreamTest, KeyFrameRequestsReachTheEncoderAndAQuietSourceIsEncodedAgain) {
  Make({Encoding()});
  PushAndWait(320, 180, 1'000'000);
  PushAndWait(320, 180, 1'033'000);
  {
    std::lock_guard lock(factory.log.mutex);
    EXPECT_EQ(factory.log.frame_types[1], std::vector<VideoFrameType>{VideoFrameType::kVideoFrameDelta});
  }
  // The encoder logs a frame before it hands the image back: the delta frame must have come back
  // before the request, or it would count as a delta frame sent after it.
  ASSERT_TRUE(WaitFor([&] { return stream->stats().frames_encoded == 2; }));
  const size_t sent_before = Packets().size();
  clock.now_us += 3'000'000;  // seconds after the first key frame
  stream->OnKeyFrameRequest(999);  // not ours
  stream->OnKeyFrameRequest(100);
  // No new frame comes: the last one is encoded again as the key frame.
  ASSERT_TRUE(WaitFor([&] { return Encoded() == 3; }));
  {
    std::lock_guard lock(factory.log.mutex);
    EXPECT_EQ(factory.log.frame_types[2], std::vector<VideoFrameType>{VideoFrameType::kVideoFrameKey});
  }
  ASSERT_TRUE(WaitFor([&] { return Packets().size() > sent_before && stream->stats().key_frames_encoded == 2; }));
  // The response is timed once its first packet has left...
  for (const auto& p : Packets()) stream->OnPacketSent({.ssrc = p.ssrc, .sequence_number = p.sequence_number, .size = p.bytes.size()});
  auto stats = stream->stats();
  EXPECT_EQ(stats.key_frame_requests, 1u);
  ASSERT_EQ(stats.key_frame_response_us.size(), 1u);
  EXPECT_LT(stats.key_frame_response_us[0], 1'000'000);
  ASSERT_EQ(stats.key_frame_complete_us.size(), 1u);  // and again once its last packet has
  EXPECT_GE(stats.key_frame_complete_us[0], stats.key_frame_response_us[0]);
  EXPECT_EQ(stats.key_frame_response_frames, std::vector<uint32_t>{0});  // no delta frame before it
  PushAndWait(320, 180, 1'066'000);
  std::lock_guard lock(factory.log.mutex);
  EXPECT_EQ(factory.log.frame_types[3], std::vector<VideoFrameType>{VideoFrameType::kVideoFrameDelta});
}

// The peers of a room that join together each ask for a key frame: those that come while the last
// key frame is on its way (hundreds of milliseconds at the start rate), or within 300 ms of its last
// packet leaving, are answered by it, so the start sends one large frame, not one for each.
TEST_F(VideoSendStreamTest, RequestsWhileAKeyFrameLeavesOrSoonAfterAreAnsweredByIt) {
  Make({Encoding()});
  PushAndWait(320, 180, 1'000'000);  // the first frame: a key frame
  ASSERT_TRUE(WaitFor([&] { return stream->stats().key_frames_encoded == 1; }));
  // The key frames asked of the encoder from frame `from` on.
  const auto keys_since = [&](size_t from) {
    std::lock_guard lock(factory.log.mutex);
    int keys = 0;
    for (size_t i = from; i < factory.log.frame_types.size(); ++i)
      keys += factory.log.frame_types[i].at(0) == VideoFrameType::kVideoFrameKey;
    return keys;
  };
  size_t reported = 0;  // packets reported sent so far
  struct Step {
    int64_t advance_us;  // on the stream's clock, before the requests
    bool send;           // the packets so far leave (after the advance)
    int requests;
    int keys;  // key frames that answer them (the next frame, or the last one encoded again)
  } steps[] = {
      {0, false, 3, 0},        // a burst as the key frame is encoded
      {500'000, false, 1, 0},  // half a second later, its packets still on their way
      {299'000, true, 1, 0},   // they have left: 300 ms from now on
      {299'000, false, 1, 0},
      {1'000, false, 2, 1},    // 300 ms after they left: a new key frame, one for both
      {100'000, true, 1, 0},   // within 300 ms of that one leaving
      {300'000, false, 1, 1},
      {2'300'000, false, 1, 1},  // a key frame whose last packet is never reported sent counts for 2.3 s
  };
  int64_t ts = 1'000'000;
  uint32_t requests = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "after " << step.advance_us << " us, " << step.requests << " requests");
    clock.now_us += step.advance_us;
    if (step.send) {
      const auto sent = Packets();
      for (; reported < sent.size(); ++reported) {
        const auto& p = sent[reported];
        stream->OnPacketSent({.ssrc = p.ssrc, .sequence_number = p.sequence_number, .size = p.bytes.size()});
      }
    }
    const size_t before = Encoded();
    for (int i = 0; i < step.requests; ++i) stream->OnKeyFrameRequest(100);
    requests += static_cast<uint32_t>(step.requests);
    ts += 50'000;
    PushAndWait(320, 180, ts);
    ASSERT_TRUE(WaitFor([&] { return stream->stats().frames_encoded == Encoded(); }));
    EXPECT_EQ(keys_since(before), step.keys);
  }
  // Every request is counted; one answered request for each key frame that answered some.
  const auto stats = stream->stats();
  EXPECT_EQ(stats.key_frame_requests, requests);
  EXPECT_EQ(stats.key_frames_encoded, 4u);
  EXPECT_EQ(stats.key_frame_response_frames, (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(VideoSendStreamTest, ScaledAndSwitchedOffEncodings) {
  RtpEncodingParameters e;
  e.scale_resolution_down_by = 2.0;
  e.scalability_mode = "L3T3";  // not offered by the encoder: left out
  Make({e});
  PushAndWait(640, 360, 1'000'000);
  EXPECT_EQ(LastInit().width, 320);
  EXPECT_EQ(LastInit().height, 180);
  EXPECT_FALSE(LastInit().scalability_mode);
  {
    std::lock_guard lock(factory.log.mutex);
    EXPECT_EQ(factory.log.buffers.back()->width(), 320);
  }
  e.active = false;
  stream->SetParameters({e}, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PushAndWait(640, 360, 1'033'000, /*expect_encode=*/false);
  e.active = true;
  stream->SetParameters({e}, std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return Encoded() == 2; })) << "switched on again, the last frame goes at once";
  std::lock_guard lock(factory.log.mutex);
  EXPECT_EQ(factory.log.frame_types.back(), std::vector<VideoFrameType>{VideoFrameType::kVideoFrameKey});
}

TEST_F(VideoSendStreamTest, SimulcastSendsEachEncodingOnItsSsrcWithItsRid) {
  Make({Encoding(300'000), Encoding(1'000'000)});
  stream->SetTargetBitrate(5'000'000);
  PushAndWait(640, 360, 1'000'000);
  ASSERT_TRUE(WaitFor([&] {
    std::set<uint32_t> ssrcs;
    for (const auto& p : Packets()) ssrcs.insert(p.ssrc);
    return ssrcs.size() == 2;
  }));
  std::map<uint32_t, std::string> rids;
  for (const auto& p : Packets()) {
    auto parsed = ParseRtpPacket(p.bytes);
    const auto* rid = parsed->Find(kIds.rid);
    ASSERT_TRUE(rid);
    rids[p.ssrc] = std::string(rid->value.begin(), rid->value.end());
  }
  EXPECT_EQ(rids[100], "q");
  EXPECT_EQ(rids[101], "h");
  // Two encoders, the lower at half the size.
  std::lock_guard lock(factory.log.mutex);
  ASSERT_EQ(factory.log.inits.size(), 2u);
  EXPECT_EQ(factory.log.inits[0].width, 320);
  EXPECT_EQ(factory.log.inits[1].width, 640);
}

class AppendingTransformer : public FrameTransformerInterface {
 public:
  void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> callback, uint32_t ssrc) override {
    std::lock_guard lock(mutex);
    callbacks[ssrc] = callback;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mutex);
    callbacks.erase(ssrc);
  }
  void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
    scoped_refptr<TransformedFrameCallback> callback;
    {
      std::lock_guard lock(mutex);
      seen.push_back({frame->GetSsrc(), frame->GetMimeType(), frame->CaptureTime().value_or(-1)});
      callback = callbacks[frame->GetSsrc()];
    }
    std::vector<uint8_t> data(frame->GetData().begin(), frame->GetData().end());
    data.insert(data.end(), {'T', 'R', 'L'});
    frame->SetData(data);
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  struct Seen {
    uint32_t ssrc;
    std::string mime;
    int64_t capture_us;
  };
  std::mutex mutex;
  std::map<uint32_t, scoped_refptr<TransformedFrameCallback>> callbacks;
  std::vector<Seen> seen;
};

TEST_F(VideoSendStreamTest, FramesPassTheTransformerBeforeThePacketizer) {
  Make({Encoding()});
  auto transformer = make_ref_counted<AppendingTransformer>();
  stream->SetFrameTransformer(transformer);
  factory.log.image_size = 100;
  PushAndWait(320, 180, 1'234'567);
  ASSERT_TRUE(WaitFor([&] { return !Packets().empty(); }));
  {
    std::lock_guard lock(transformer->mutex);
    ASSERT_EQ(transformer->seen.size(), 1u);
    EXPECT_EQ(transformer->seen[0].ssrc, 100u);
    EXPECT_EQ(transformer->seen[0].mime, "video/H264");
    EXPECT_EQ(transformer->seen[0].capture_us, 1'234'000) << "the capture time in whole milliseconds";
  }
  auto last = ParseRtpPacket(Packets().back().bytes);
  ASSERT_GE(last->payload.size(), 3u);
  EXPECT_EQ(std::string(last->payload.end() - 3, last->payload.end()), "TRL");

  stream->SetFrameTransformer(nullptr);
  std::lock_guard lock(transformer->mutex);
  EXPECT_TRUE(transformer->callbacks.empty()) << "the stream unregistered";
}

// A sender report's RTP time is the media clock's at the report's time: frames are stamped with their
// capture time, so the report counts from the capture, whatever the encoding took after it. A source
// whose times are not of the monotonic clock gets reports counted from the packetizing.
TEST_F(VideoSendStreamTest, SenderReportsCountTheRtpClockFromTheCapture) {
  struct Case {
    const char* name;
    bool monotonic;  // the frame's time is of the monotonic clock, 40 ms before it is pushed
  };
  for (const Case c : {Case{"captured 40 ms ago", true}, Case{"a foreign clock", false}}) {
    SCOPED_TRACE(c.name);
    packets.clear();
    Make({Encoding()});
    factory.log.image_size = 100;
    const int64_t captured_us = c.monotonic ? TimeMicros() - 40'000 : 1'234'567;
    PushAndWait(320, 180, captured_us);
    ASSERT_TRUE(WaitFor([&] { return !Packets().empty(); }));
    const int64_t packetized_us = TimeMicros();
    for (const auto& p : Packets()) {
      stream->OnPacketSent({.ssrc = 100, .sequence_number = p.sequence_number, .size = p.bytes.size()});
    }
    const uint32_t media_ts = ParseRtpPacket(Packets().front().bytes)->header.timestamp;
    const int64_t now_us = TimeMicros();
    const auto reports = stream->BuildSenderReports(1'700'000'000'000'000, now_us);
    ASSERT_EQ(reports.size(), 1u);
    const auto& b = reports[0];
    const uint32_t sr_ts = uint32_t(b[16]) << 24 | uint32_t(b[17]) << 16 | uint32_t(b[18]) << 8 | b[19];
    const int64_t ahead_ticks = static_cast<int32_t>(sr_ts - media_ts);
    if (c.monotonic) {
      EXPECT_NEAR(ahead_ticks, (now_us - captured_us) * 90 / 1000, 2);
    } else {
      EXPECT_GE(ahead_ticks, 0);
      EXPECT_LE(ahead_ticks, (now_us - packetized_us + 20'000) * 90 / 1000);
    }
    stream.reset();
  }
}

TEST_F(VideoSendStreamTest, ADisabledTrackSendsBlackFrames) {
  Make({Encoding()});
  auto track = make_ref_counted<VideoTrackImpl>("video", "t");
  stream->SetSource(source, track);
  auto grey = I420Buffer::Create(64, 36);
  std::memset(grey->MutableDataY(), 200, size_t(grey->StrideY()) * 36);
  auto luma_seen = [&] {
    std::lock_guard lock(factory.log.mutex);
    return factory.log.buffers.back()->ToI420()->DataY()[0];
  };
  source->Push(grey, 1'000'000);
  ASSERT_TRUE(WaitFor([&] { return Encoded() == 1; }));
  EXPECT_EQ(luma_seen(), 200);
  track->set_enabled(false);
  source->Push(grey, 1'033'000);
  ASSERT_TRUE(WaitFor([&] { return Encoded() == 2; }));
  EXPECT_EQ(luma_seen(), 0) << "a disabled track's picture was sent";
  {
    std::lock_guard lock(factory.log.mutex);
    EXPECT_EQ(factory.log.buffers.back()->width(), 64);
  }
  track->set_enabled(true);
  source->Push(grey, 1'066'000);
  ASSERT_TRUE(WaitFor([&] { return Encoded() == 3; }));
  EXPECT_EQ(luma_seen(), 200);
}

class OpaqueBuffer : public VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 640; }
  int height() const override { return 360; }
  scoped_refptr<I420BufferInterface> ToI420() override { return nullptr; }
};

TEST_F(VideoSendStreamTest, NativeBuffersReachTheEncoderUntouchedAndAreNeverDropped) {
  factory.log.supports_native = true;
  RtpEncodingParameters e;
  e.scale_resolution_down_by = 2.0;  // would scale a picture, not a pre-encoded buffer
  Make({e});
  stream->SetTargetBitrate(100'000);
  factory.log.image_size = 20'000;  // far beyond the rate: still none is dropped
  auto buffer = make_ref_counted<OpaqueBuffer>();
  for (int i = 0; i < 4; ++i) {
    source->Push(buffer, 1'000'000 + i * 33'000);
    ASSERT_TRUE(WaitFor([&] { return Encoded() == size_t(i + 1); }));
  }
  EXPECT_EQ(stream->stats().frames_dropped, 0u);
  {
    std::lock_guard lock(factory.log.mutex);
    for (const auto& b : factory.log.buffers) EXPECT_EQ(b.get(), buffer.get());
  }
  // A key frame is asked of the source that encodes; its last frame is not sent again.
  source->encoded_output = true;
  clock.now_us += 3'000'000;  // seconds after the first key frame
  stream->OnKeyFrameRequest(100);
  EXPECT_EQ(source->key_frames_generated, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Encoded(), 4u);
}

class RecordingSelector : public VideoEncoderSelectorInterface {
 public:
  void OnCurrentEncoder(const SdpVideoFormat& format) override {
    std::lock_guard lock(mutex);
    current.push_back(format);
  }
  std::optional<SdpVideoFormat> OnAvailableBitrate(int64_t) override { return std::nullopt; }
  std::optional<SdpVideoFormat> OnEncoderBroken() override {
    auto f = CreateH264ConstrainedBaselineFormat();
    f.parameters["init"] = "ok";
    return f;
  }
  std::mutex mutex;
  std::vector<SdpVideoFormat> current;
};

TEST_F(VideoSendStreamTest, ABrokenEncoderMakesWayForTheSelectorsChoice) {
  VideoSendStreamConfig c;
  c.format = CreateH264ConstrainedBaselineFormat();
  c.format.parameters["init"] = "fail";
  c.payload_type = 102;
  c.layers = {{100, 200, ""}};
  auto selector = std::make_shared<RecordingSelector>();
  stream = std::make_unique<VideoSendStream>(CreateEnvironment(), &factory, c, [](std::vector<PacketToSend>) {});
  stream->SetEncoderSelector(selector);
  stream->SetParameters({Encoding()}, std::nullopt);
  stream->SetSending(true);
  stream->SetSource(source);
  PushAndWait(320, 180, 1'000'000);
  std::lock_guard lock(selector->mutex);
  ASSERT_EQ(selector->current.size(), 2u);
  EXPECT_EQ(selector->current[0].parameters.at("init"), "fail");
  EXPECT_EQ(selector->current[1].parameters.at("init"), "ok");
  std::lock_guard log(factory.log.mutex);
  EXPECT_EQ(factory.log.created.size(), 2u);
}

TEST_F(VideoSendStreamTest, TheFrameDropperHoldsEverySecondToTheRate) {
  Make({Encoding(400'000)});
  factory.log.image_size = 10'000;  // 80 kbit a frame: five fit into a second
  stream->SetTargetBitrate(400'000);
  int64_t ts = 1'000'000;
  PushAndWait(320, 180, ts);
  // Each frame is pushed once the stream has taken the one before (encoded or dropped): pushed faster,
  // a frame the encoder thread has not picked up yet is replaced at the source on a loaded machine,
  // and never reaches the dropper. The eleven frames stay well inside one second of wall time.
  const auto taken = [&] { return stream->stats().frames_encoded + stream->stats().frames_dropped; };
  for (int i = 0; i < 10; ++i) {
    const auto before = taken();
    source->Push(I420Buffer::Create(320, 180), ts += 33'000);
    ASSERT_TRUE(WaitFor([&] { return taken() > before; })) << "frame " << i;
  }
  const auto stats = stream->stats();
  EXPECT_GT(stats.frames_dropped, 0u);
  EXPECT_LE(stats.frames_encoded, 6u);
}

}  // namespace
}  // namespace lumeric
