#include "lumeric/api/video/software_decoder_factory.h"
#include "lumeric/api/video/temporal_layers.h"
#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/video_receive_stream.h"
#include "lumeric/media/vpx_encoder.h"
#include "lumeric/rtp/rtcp.h"
#include "lumeric/rtp/rtp_video_sender.h"
#include "lumeric/rtp/vpx_packetizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumeric {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSsrc = 100, kRtxSsrc = 101;
constexpr int kPt = 96, kRtxPt = 97;

struct Sink : VideoSinkInterface<VideoFrame> {
  void OnFrame(const VideoFrame& f) override {
    std::lock_guard lock(mutex);
    timestamps.push_back(f.rtp_timestamp());
    width = f.width();
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return timestamps.size();
  }
  std::mutex mutex;
  std::vector<uint32_t> timestamps;
  int width = 0;
};

struct Rtcp {
  void Add(std::vector<uint8_t> p) {
    std::lock_guard lock(mutex);
    const RtcpReceived r = ParseRtcp(p);
    for (const auto& n : r.nacks) nacked.insert(nacked.end(), n.sequence_numbers.begin(), n.sequence_numbers.end());
    plis += r.pli_ssrcs.size();
    firs += r.firs.size();
    reports += r.report_blocks.size();
  }
  std::mutex mutex;
  std::vector<uint16_t> nacked;
  size_t plis = 0, firs = 0, reports = 0;
};

// 20 VP8 frames of a moving picture as RTP packets of at most 600 bytes of payload; the first is a key
// frame, and so is frame `key_at` when given.
std::vector<ParsedRtpPacket> Packets(int key_at = -1) {
  auto encoder = CreateVp8Encoder();
  VideoCodec codec;
  codec.codec_type = VideoCodecType::kVP8;
  codec.width = 320;
  codec.height = 240;
  codec.start_bitrate_kbps = 1500;
  EXPECT_EQ(encoder->InitEncode(&codec, {}), 0);
  struct Images : EncodedImageCallback {
    std::vector<EncodedImage> images;
    Result OnEncodedImage(const EncodedImage& i, const CodecSpecificInfo*) override {
      images.push_back(i);
      return {};
    }
  } images;
  encoder->RegisterEncodeCompleteCallback(&images);
  for (int i = 0; i < 20; ++i) {
    auto b = I420Buffer::Create(320, 240);
    I420Buffer::SetBlack(b.get());
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) b->MutableDataY()[y * b->StrideY() + x] = static_cast<uint8_t>((x * 5 + i * 7 + y) & 0xFF);
    const std::vector<VideoFrameType> key{VideoFrameType::kVideoFrameKey};
    encoder->Encode(VideoFrame::Builder().set_video_frame_buffer(b).set_timestamp_us(i * 50'000).build(),
                    i == key_at ? &key : nullptr);
  }
  std::vector<ParsedRtpPacket> out;
  uint16_t seq = 65530;  // wraps within the run
  for (size_t f = 0; f < images.images.size(); ++f) {
    const auto& img = images.images[f];
    auto payloads = PacketizeVp8(std::span(img.data->data(), img.size()), 600, static_cast<uint16_t>(f), false);
    for (size_t i = 0; i < payloads.size(); ++i) {
      ParsedRtpPacket p;
      p.header = {i + 1 == payloads.size(), kPt, seq++, static_cast<uint32_t>(1000 + 4500 * f), kSsrc};
      p.payload = std::move(payloads[i]);
      out.push_back(std::move(p));
    }
  }
  return out;
}

ParsedRtpPacket Retransmission(const ParsedRtpPacket& original, uint16_t rtx_seq) {
  ParsedRtpPacket p = original;
  p.header.ssrc = kRtxSsrc;
  p.header.payload_type = kRtxPt;
  p.header.sequence_number = rtx_seq;
  p.payload.insert(p.payload.begin(), {static_cast<uint8_t>(original.header.sequence_number >> 8),
                                       static_cast<uint8_t>(original.header.sequence_number)});
  return p;
}

class VideoReceiveStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<VideoReceiveStream> Make(bool pli = true, bool decode = true) {
    VideoReceiveStreamConfig c;
    c.pli = pli;
    c.decode = decode;
    c.remote_ssrc = kSsrc;
    c.rtx_ssrc = kRtxSsrc;
    c.local_ssrc = 7;
    c.decoders = {{kPt, SdpVideoFormat("VP8")}};
    c.rtx_payload_types = {{kRtxPt, kPt}};
    c.decoder_factory = std::shared_ptr<VideoDecoderFactory>(CreateSoftwareVideoDecoderFactory());
    c.send_rtcp = [this](std::vector<uint8_t> p) { rtcp.Add(std::move(p)); };
    c.renderer = &sink;
    return VideoReceiveStream::Create(std::move(c));
  }
  template <class F>
  bool WaitFor(F f) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
  // The packets of frames [from, to) (frame f has RTP time 1000 + 4500 f).
  static void Feed(VideoReceiveStream& stream, const std::vector<ParsedRtpPacket>& packets, uint32_t from, uint32_t to) {
    for (size_t i = 0; i < packets.size(); ++i) {
      const uint32_t frame = (packets[i].header.timestamp - 1000) / 4500;
      if (frame >= from && frame < to) stream.OnRtpPacket(packets[i], static_cast<int64_t>(i) * 1000);
    }
  }
  size_t Plis() {
    std::lock_guard lock(rtcp.mutex);
    return rtcp.plis;
  }
  // Every packet but `lost`; once that one is asked for with a NACK, its retransmission on the RTX SSRC.
  void FeedLosingOne(VideoReceiveStream& stream, const std::vector<ParsedRtpPacket>& packets, size_t lost) {
    for (size_t i = 0; i < packets.size(); ++i)
      if (i != lost) stream.OnRtpPacket(packets[i], static_cast<int64_t>(i) * 1000);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(rtcp.mutex);
      return std::find(rtcp.nacked.begin(), rtcp.nacked.end(), packets[lost].header.sequence_number) != rtcp.nacked.end();
    })) << "no NACK for the lost packet";
    stream.OnRtpPacket(Retransmission(packets[lost], 500), 100'000);
  }
  Sink sink;
  Rtcp rtcp;
};

// A lost packet is asked for with a NACK; its retransmission on the RTX SSRC completes the frame and
// every frame is decoded, in order, across the sequence number wrap.
TEST_F(VideoReceiveStreamTest, ALostPacketIsAskedForAndItsRetransmissionDecoded) {
  const auto packets = Packets();
  ASSERT_GT(packets.size(), 25u);
  auto stream = Make();
  ASSERT_NO_FATAL_FAILURE(FeedLosingOne(*stream, packets, 12));
  ASSERT_TRUE(WaitFor([&] { return sink.count() == 20; })) << sink.count() << " frames decoded";
  std::lock_guard lock(sink.mutex);
  for (size_t f = 0; f < sink.timestamps.size(); ++f) EXPECT_EQ(sink.timestamps[f], 1000 + 4500 * f);
  EXPECT_EQ(sink.width, 320);
  EXPECT_EQ(stream->GetStats().packets_retransmitted, 1u);
  stream->Stop();
}

// The key frame's packets but its last are lost and resent only after the next frame came whole:
// that frame waits for the key frame, and every frame is decoded, in order.
TEST_F(VideoReceiveStreamTest, AFrameThatCameBeforeItsKeyFrameWasCompletedIsDecoded) {
  const auto packets = Packets();
  size_t key_end = 0;
  while (!packets[key_end].header.marker) ++key_end;
  ASSERT_GT(key_end, 0u) << "the key frame needs more than one packet";
  size_t next_end = key_end + 1;
  while (!packets[next_end].header.marker) ++next_end;
  auto stream = Make();
  // A padding packet just before: the stream is known from there, its losses are asked for.
  ParsedRtpPacket padding;
  padding.header = {false, kPt, static_cast<uint16_t>(packets[0].header.sequence_number - 1), 1000, kSsrc};
  stream->OnRtpPacket(padding, 0);
  int64_t at_us = 0;
  for (size_t i = key_end; i <= next_end; ++i) stream->OnRtpPacket(packets[i], at_us += 1000);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(rtcp.mutex);
    return rtcp.nacked.size() >= key_end;
  })) << "the key frame's lost packets were not asked for";
  for (size_t i = 0; i < key_end; ++i) stream->OnRtpPacket(Retransmission(packets[i], static_cast<uint16_t>(i)), at_us += 1000);
  for (size_t i = next_end + 1; i < packets.size(); ++i) stream->OnRtpPacket(packets[i], at_us += 1000);
  ASSERT_TRUE(WaitFor([&] { return sink.count() == 20; })) << sink.count() << " frames decoded";
  std::lock_guard lock(sink.mutex);
  for (size_t f = 0; f < sink.timestamps.size(); ++f) EXPECT_EQ(sink.timestamps[f], 1000 + 4500 * f);
  stream->Stop();
}

// Without the key frame nothing is decoded and a PLI asks for one; a receiver report leaves within a
// second or so.
TEST_F(VideoReceiveStreamTest, AMissingKeyFrameIsAskedForWithAPli) {
  const auto packets = Packets();
  auto stream = Make();
  size_t first_delta = 0;
  while (!packets[first_delta].header.marker) ++first_delta;
  for (size_t i = first_delta + 1; i < packets.size(); ++i) stream->OnRtpPacket(packets[i], static_cast<int64_t>(i) * 1000);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(rtcp.mutex);
    return rtcp.plis > 0;
  }));
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(rtcp.mutex);
    return rtcp.reports > 0;
  }));
  stream->Stop();
  stream->OnRtpPacket(packets[0], 0);  // after Stop: nothing happens
  EXPECT_EQ(sink.count(), 0u);
}

// Where only FIR is negotiated, the key frame is asked for with a FIR.
TEST_F(VideoReceiveStreamTest, WithoutPliAFirAsksForTheKeyFrame) {
  const auto packets = Packets();
  auto stream = Make(/*pli=*/false);
  size_t first_delta = 0;
  while (!packets[first_delta].header.marker) ++first_delta;
  for (size_t i = first_delta + 1; i < packets.size(); ++i) stream->OnRtpPacket(packets[i], static_cast<int64_t>(i) * 1000);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(rtcp.mutex);
    return rtcp.firs > 0;
  }));
  std::lock_guard lock(rtcp.mutex);
  EXPECT_EQ(rtcp.plis, 0u);
}

// Without a consumer of its frames the stream decodes none, yet asks for a lost packet, reports, and
// lets every assembled frame go, so that nothing piles up.
TEST_F(VideoReceiveStreamTest, WithoutAConsumerNothingIsDecodedAndNothingIsKept) {
  const auto packets = Packets();
  auto stream = Make(true, /*decode=*/false);
  ASSERT_NO_FATAL_FAILURE(FeedLosingOne(*stream, packets, 12));
  ASSERT_TRUE(WaitFor([&] { return stream->GetStats().frames_dropped == 20; })) << stream->GetStats().frames_dropped;
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(rtcp.mutex);
    return rtcp.reports > 0;
  }));
  stream->Stop();
  const auto stats = stream->GetStats();
  EXPECT_EQ(stats.frames_assembled, 20u);
  EXPECT_EQ(stats.frames_decoded, 0u);
  EXPECT_EQ(stats.key_frames_decoded, 0u);
  EXPECT_EQ(sink.count(), 0u);
}

// Decoding turned on after frames came asks for a key frame at once and starts at the next key frame
// (frame 10): the frames between, decodable as far as the buffer knows, are let go, and every frame
// from the key frame on is decoded. Turned off, it stops: the later frames are let go.
TEST_F(VideoReceiveStreamTest, DecodingStartsAtTheNextKeyFrameAndStopsWhenTurnedOff) {
  const auto packets = Packets(/*key_at=*/10);
  auto stream = Make(true, /*decode=*/false);
  Feed(*stream, packets, 0, 5);
  ASSERT_TRUE(WaitFor([&] { return stream->GetStats().frames_dropped == 5; }));
  const size_t plis = Plis();
  stream->SetDecoding(true);
  ASSERT_TRUE(WaitFor([&] { return Plis() > plis; })) << "no key frame asked for";
  Feed(*stream, packets, 5, 15);
  ASSERT_TRUE(WaitFor([&] { return sink.count() == 5; })) << sink.count() << " frames decoded";
  stream->SetDecoding(false);
  Feed(*stream, packets, 15, 20);
  ASSERT_TRUE(WaitFor([&] { return stream->GetStats().frames_dropped == 15; })) << stream->GetStats().frames_dropped;
  stream->Stop();
  const auto stats = stream->GetStats();
  EXPECT_EQ(stats.frames_assembled, 20u);
  EXPECT_EQ(stats.frames_decoded, 5u);
  EXPECT_EQ(stats.key_frames_decoded, 1u);
  EXPECT_EQ(stats.decode_failures, 0u);
  std::lock_guard lock(sink.mutex);
  const std::vector<uint32_t> decoded{1000 + 4500 * 10, 1000 + 4500 * 11, 1000 + 4500 * 12, 1000 + 4500 * 13,
                                      1000 + 4500 * 14};
  EXPECT_EQ(sink.timestamps, decoded);
}

// The last reference dropped while a packet's task is still at work on the stream's thread (here a
// frame held in the renderer): the stream goes at once, off its own thread, and nothing of it is used
// after it went.
TEST(VideoReceiveStreamLifetime, TheLastReferenceDroppedDuringATaskStopsTheStreamOffItsThread) {
  const auto packets = Packets();
  struct HoldingSink : VideoSinkInterface<VideoFrame> {
    void OnFrame(const VideoFrame&) override {
      std::unique_lock lock(mutex);
      if (entered) return;
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
  } sink;
  VideoReceiveStreamConfig c;
  c.remote_ssrc = kSsrc;
  c.local_ssrc = 7;
  c.decoders = {{kPt, SdpVideoFormat("VP8")}};
  c.decoder_factory = std::shared_ptr<VideoDecoderFactory>(CreateSoftwareVideoDecoderFactory());
  c.send_rtcp = [](std::vector<uint8_t>) {};
  c.renderer = &sink;
  auto stream = VideoReceiveStream::Create(std::move(c));
  const std::weak_ptr<VideoReceiveStream> observer = stream;
  for (const auto& p : packets) stream->OnRtpPacket(p, 0);
  {
    std::unique_lock lock(sink.mutex);
    ASSERT_TRUE(sink.changed.wait_for(lock, 3s, [&] { return sink.entered; }));
  }
  std::thread dropper([&] { stream.reset(); });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(sink.mutex);
    sink.released = true;
  }
  sink.changed.notify_all();
  dropper.join();
  EXPECT_TRUE(observer.expired()) << "the stream outlived the reset that dropped its last reference";
}

// With three temporal layers and the top layer never arriving (the sequence numbers of its packets
// skipped, as when a forwarding server drops the layer), the frames of the two lower layers are all
// decoded, without a key frame request: each frame's references tell that it is decodable. VP8 by
// TL0PICIDX and the layer sync bit, VP9 by the group of frames, AV1 by the dependency descriptor.
TEST(VideoReceiveTemporalLayers, ADroppedTopLayerDoesNotStallTheDecoder) {
  constexpr int kDdId = 12;
  struct Case {
    VideoCodecType type;
    std::unique_ptr<VideoEncoder> (*create)();
  } cases[] = {{VideoCodecType::kVP8, CreateVp8Encoder}, {VideoCodecType::kVP9, CreateVp9Encoder},
               {VideoCodecType::kAV1, CreateAv1Encoder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(CodecTypeToPayloadString(c.type));
    auto encoder = c.create();
    VideoCodec codec;
    codec.codec_type = c.type;
    codec.width = 320;
    codec.height = 240;
    codec.start_bitrate_kbps = 1000;
    codec.scalability_mode = ScalabilityMode::kL1T3;
    ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
    struct Collector : EncodedImageCallback {
      std::vector<std::pair<EncodedImage, CodecSpecificInfo>> frames;
      Result OnEncodedImage(const EncodedImage& i, const CodecSpecificInfo* info) override {
        frames.emplace_back(i, *info);
        return {};
      }
    } out;
    encoder->RegisterEncodeCompleteCallback(&out);
    encoder->SetRates({800'000, 30});
    for (int i = 0; i < 16; ++i) {
      auto b = I420Buffer::Create(320, 240);
      I420Buffer::SetBlack(b.get());
      for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) b->MutableDataY()[y * b->StrideY() + x] = static_cast<uint8_t>((x * 3 + i * 9 + y) & 0xFF);
      encoder->Encode(VideoFrame::Builder().set_video_frame_buffer(b).set_timestamp_us(i * 33'000).build(), nullptr);
    }
    ASSERT_EQ(out.frames.size(), 16u);

    RtpVideoSenderConfig sc;
    sc.ssrc = kSsrc;
    sc.payload_type = kPt;
    sc.codec = c.type;
    sc.extensions.dependency_descriptor = kDdId;
    sc.first_sequence_number = 65500;
    RtpVideoSender sender(sc);
    Sink sink;
    Rtcp rtcp;
    VideoReceiveStreamConfig rc;
    rc.remote_ssrc = kSsrc;
    rc.decoders = {{kPt, SdpVideoFormat(CodecTypeToPayloadString(c.type))}};
    rc.dependency_descriptor_extension_id = kDdId;
    rc.decoder_factory = std::shared_ptr<VideoDecoderFactory>(CreateSoftwareVideoDecoderFactory());
    rc.send_rtcp = [&](std::vector<uint8_t> p) { rtcp.Add(std::move(p)); };
    rc.renderer = &sink;
    auto stream = VideoReceiveStream::Create(std::move(rc));
    std::vector<uint32_t> kept;
    for (size_t f = 0; f < out.frames.size(); ++f) {
      const auto& [image, info] = out.frames[f];
      const uint32_t ts = static_cast<uint32_t>(3000 * f);
      auto packets = sender.PacketizeFrame(std::span(image.data->data(), image.size()), ts,
                                           image.frame_type == VideoFrameType::kVideoFrameKey, &info, 0);
      ASSERT_FALSE(packets.empty());
      if (TemporalPatternAt(info.temporal.num_layers, info.temporal.index_in_pattern).temporal_idx == 2) continue;
      kept.push_back(ts);
      for (auto& p : packets) stream->OnRtpPacket(*ParseRtpPacket(p.bytes), static_cast<int64_t>(f) * 33'000);
    }
    ASSERT_EQ(kept.size(), 8u);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (sink.count() < kept.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    stream->Stop();
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.timestamps, kept);
    std::lock_guard rtcp_lock(rtcp.mutex);
    EXPECT_EQ(rtcp.plis + rtcp.firs, 0u);
  }
}

}  // namespace
}  // namespace lumeric
