// A captured frame reaches the library's encoder as the caller's own buffer: the source, the send
// stream and the encoder made by the encoder factory all see the same library buffer and planes.
#include <gtest/gtest.h>

#include "lumeric/media/video_send_stream.h"
#include "send_fakes.h"
#include "webrtc/native_video_source.h"

namespace velmora::webrtc {
namespace {

using lumeric::testing::WaitFor;

TEST(FrameToEncoder, ACapturedFrameReachesTheEncoderWithoutACopyOfItsPlanes) {
  auto source = NativeVideoSource::create({1024, 576}, true);
  lumeric::testing::FakeEncoderFactory factory;
  lumeric::VideoSendStreamConfig config;
  config.format = lumeric::CreateH264ConstrainedBaselineFormat();
  config.payload_type = 102;
  config.mid = "0";
  config.cname = "publisher";
  config.layers = {{100, 0, ""}};
  config.screencast = true;
  std::atomic<size_t> packets{0};
  auto stream = std::make_unique<lumeric::VideoSendStream>(
      lumeric::CreateEnvironment(), &factory, config,
      [&packets](std::vector<lumeric::PacketToSend> p) { packets += p.size(); });
  lumeric::RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = 3'000'000;
  stream->SetParameters({encoding}, std::nullopt);
  stream->SetSending(true);
  stream->SetTargetBitrate(3'000'000);
  stream->SetSource(source->native_source());

  auto encoded = [&factory] {
    std::lock_guard lock(factory.log.mutex);
    return factory.log.buffers.size();
  };
  for (size_t i = 0; i < 3; ++i) {
    I420Buffer buffer = I420Buffer::create_black(1024, 576, 1024, 512, 512);
    const lumeric::I420Buffer* pixels = buffer.native().get();
    const uint8_t* y = buffer.data_y().data();
    const uint8_t* u = buffer.data_u().data();
    const uint8_t* v = buffer.data_v().data();
    // No frame rate limit: the source's adaptation passes every frame (their aligned times are close).
    source->capture_frame({VideoRotation::VideoRotation0, 0, std::move(buffer), std::nullopt});
    // The handle is gone; the frame on its way holds the pixels.
    ASSERT_TRUE(WaitFor([&] { return encoded() == i + 1; })) << "frame " << i << " never reached the encoder";
    std::lock_guard lock(factory.log.mutex);
    const auto& seen = factory.log.buffers.back();
    EXPECT_EQ(seen.get(), pixels) << "the encoder got another buffer object";
    const lumeric::I420BufferInterface* planes = seen->GetI420();
    ASSERT_TRUE(planes);
    EXPECT_EQ(planes->DataY(), y);
    EXPECT_EQ(planes->DataU(), u);
    EXPECT_EQ(planes->DataV(), v);
  }
  EXPECT_TRUE(WaitFor([&] { return packets.load() > 0; }));
  stream->SetSource(nullptr);
  stream.reset();
}

}  // namespace
}  // namespace velmora::webrtc
