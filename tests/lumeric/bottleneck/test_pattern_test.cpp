// The counter pattern: what one side draws the other must read back, after scaling and colour
// conversion as a decoder and a canvas do, and a misread block must never pass for a number.
#include "test_pattern.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <vector>

namespace lumeric::testing {
namespace {

std::vector<uint8_t> ToRgba(const I420BufferInterface& p) {
  std::vector<uint8_t> rgba(static_cast<size_t>(p.width()) * p.height() * 4);
  // libyuv's "ABGR" is R, G, B, A in memory, a canvas's order.
  libyuv::I420ToABGR(p.DataY(), p.StrideY(), p.DataU(), p.StrideU(), p.DataV(), p.StrideV(), rgba.data(),
                     p.width() * 4, p.width(), p.height());
  return rgba;
}

TEST(TestPattern, CounterReadsBackAtEverySizeAndInRgba) {
  const std::vector<std::pair<uint32_t, uint16_t>> cases = {
      {0, 0}, {1, 1}, {0x5555, 0x5555}, {0xaaaa, 0xaaaa}, {0xffff, 0xffff}, {0x10007, 7}};
  for (const auto& [drawn, read] : cases) {
    EXPECT_EQ(ReadTestPatternCounter(*DrawTestPattern(drawn, true)), read) << drawn << " busy";
    scoped_refptr<I420Buffer> p = DrawTestPattern(drawn);
    EXPECT_EQ(ReadTestPatternCounter(*p), read) << drawn;
    for (const auto& [w, h] : {std::pair{640, 360}, std::pair{512, 288}, std::pair{256, 144}}) {
      auto scaled = p->CropAndScale(0, 0, kPatternWidth, kPatternHeight, w, h);
      EXPECT_EQ(ReadTestPatternCounter(*scaled->ToI420()), read) << drawn << " at " << w << "x" << h;
    }
    const std::vector<uint8_t> rgba = ToRgba(*p);
    EXPECT_EQ(ReadTestPatternCounter(rgba.data(), kPatternWidth, kPatternHeight), read) << drawn;
  }
}

TEST(TestPattern, BarsShowTheirColoursAfterConversionToRgb) {
  scoped_refptr<I420Buffer> p = DrawTestPattern(3);
  const std::vector<uint8_t> rgba = ToRgba(*p);
  for (size_t i = 0; i < kPatternBars.size(); ++i) {
    const uint8_t* px = &rgba[(200 * kPatternWidth + i * kPatternBarWidth + 64) * 4];
    EXPECT_NEAR(px[0], kPatternBars[i].r, 6) << "bar " << i;
    EXPECT_NEAR(px[1], kPatternBars[i].g, 6) << "bar " << i;
    EXPECT_NEAR(px[2], kPatternBars[i].b, 6) << "bar " << i;
  }
}

// One block turned to the other colour, or to grey (a smeared picture), gives no number at all.
TEST(TestPattern, DamagedCounterIsRejected) {
  for (int block : {0, 7, 16, 31}) {
    for (bool grey : {false, true}) {
      scoped_refptr<I420Buffer> p = DrawTestPattern(0x1234);
      const int x0 = block * kPatternCounterBlock;
      const bool white = p->DataY()[(kPatternCounterTop + 8) * p->StrideY() + x0 + 8] > 128;
      const uint8_t luma = grey ? 128 : (white ? 16 : 235);
      for (int y = kPatternCounterTop; y < kPatternHeight; ++y)
        for (int x = x0; x < x0 + kPatternCounterBlock; ++x) p->MutableDataY()[y * p->StrideY() + x] = luma;
      EXPECT_EQ(ReadTestPatternCounter(*p), std::nullopt) << "block " << block << (grey ? " grey" : " flipped");
    }
  }
  const std::vector<uint8_t> tiny(8 * 8 * 4, 255);
  EXPECT_EQ(ReadTestPatternCounter(tiny.data(), 8, 8), std::nullopt);
}

struct Recorder : VideoSinkInterface<VideoFrame> {
  std::vector<VideoFrame> frames;
  void OnFrame(const VideoFrame& f) override { frames.push_back(f); }
};

TEST(CounterPatternSource, StampsWhatItHandsOnAndNothingElse) {
  auto source = make_ref_counted<CounterPatternSource>();
  EXPECT_TRUE(source->is_screencast());
  EXPECT_EQ(source->Deliver(1), std::nullopt);  // no sink wants frames yet
  Recorder sink;
  source->AddOrUpdateSink(&sink, {});
  const int64_t before = MonotonicNowUs();
  const auto stamp = source->Deliver(0x10002);
  ASSERT_TRUE(stamp);
  EXPECT_GE(*stamp, before);
  EXPECT_EQ(source->SentAtUs(2), stamp);
  EXPECT_EQ(source->SentAtUs(1), std::nullopt);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].width(), kPatternWidth);
  EXPECT_EQ(ReadTestPatternCounter(*sink.frames[0].video_frame_buffer()->ToI420()), 2);

  // A sender's pixel limit scales the pattern down; the counter still reads.
  source->ProcessConstraints(kPatternWidth * kPatternHeight / 4, std::nullopt);
  ASSERT_TRUE(source->Deliver(3));
  EXPECT_EQ(sink.frames.back().width(), kPatternWidth / 2);
  EXPECT_EQ(ReadTestPatternCounter(*sink.frames.back().video_frame_buffer()->ToI420()), 3);
  source->RemoveSink(&sink);
}

}  // namespace
}  // namespace lumeric::testing
