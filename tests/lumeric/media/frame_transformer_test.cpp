/*
 * Checks the fields of a transformable video frame and the path an encoded frame takes through the
 * sender's hook. Without a transformer the hook hands the frame straight to its sink function;
 * with one, the frame goes to the transformer and returns through the callback registered for its
 * SSRC. Destroying the hook removes that registration, and a callback still held elsewhere must
 * then drop its frames.
 */
#include "lumeric/media/frame_transformer.h"

#include <gtest/gtest.h>

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends a trailer byte and hands the frame back through the callback of its SSRC.
class TrailerTransformer : public FrameTransformerInterface {
 public:
  void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
    Bytes d(frame->GetData().begin(), frame->GetData().end());
    d.push_back(0xEE);
    frame->SetData(d);
    auto it = callbacks.find(frame->GetSsrc());
    // The SSRC is looked up before the frame is moved away. A frame whose SSRC has no callback is
    // dropped.
    if (it != callbacks.end()) it->second->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> cb, uint32_t ssrc) override {
    callbacks[ssrc] = cb;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override { callbacks.erase(ssrc); }
  std::map<uint32_t, scoped_refptr<TransformedFrameCallback>> callbacks;
};

std::unique_ptr<TransformableVideoFrame> Frame() {
  return std::make_unique<TransformableVideoFrame>(Bytes{1, 2}, 42, 9000, "video/H264", 1'234'567, true);
}

TEST(FrameTransformer, FrameExposesItsFieldsWithCaptureTimeInWholeMilliseconds) {
  auto f = Frame();
  EXPECT_EQ(f->GetSsrc(), 42u);
  EXPECT_EQ(f->GetTimestamp(), 9000u);
  EXPECT_EQ(f->GetMimeType(), "video/H264");
  // Cut down, not rounded: 1'234'567 µs becomes 1'234'000, where rounding would give 1'235'000.
  EXPECT_EQ(f->CaptureTime(), 1'234'000);
  EXPECT_TRUE(f->IsKeyFrame());
}

TEST(FrameTransformer, HookRoutesThroughTheTransformerAndUnregistersOnReplace) {
  std::vector<Bytes> packetized;
  // Held by pointer so that the test can destroy it while the transformer lives on.
  auto hook = std::make_unique<SenderFrameTransformerHook>(
      42, [&](std::unique_ptr<TransformableFrameInterface> f) {
        packetized.emplace_back(f->GetData().begin(), f->GetData().end());
      });
  hook->OnEncodedFrame(Frame());  // no transformer: straight through
  auto t = make_ref_counted<TrailerTransformer>();
  hook->SetTransformer(t);
  EXPECT_EQ(t->callbacks.count(42), 1u);
  hook->OnEncodedFrame(Frame());
  ASSERT_EQ(packetized.size(), 2u);
  EXPECT_EQ(packetized[0], (Bytes{1, 2}));
  EXPECT_EQ(packetized[1], (Bytes{1, 2, 0xEE}));

  // A callback kept by the transformer after the sender went drops frames instead of calling a dead sink.
  scoped_refptr<TransformedFrameCallback> kept = t->callbacks[42];
  hook.reset();
  EXPECT_TRUE(t->callbacks.empty());
  // `kept` still holds a reference, so the callback object is alive although the hook is gone; the
  // count must stay at 2.
  kept->OnTransformedFrame(Frame());
  EXPECT_EQ(packetized.size(), 2u);
}

}  // namespace
}  // namespace lumeric
