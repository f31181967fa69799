#include <gtest/gtest.h>

#include "platform/capture/frame_layout.h"

namespace velmora::platform {
namespace {

// With 32-bit inputs a pitch of at least width × 4 keeps width × 4 × height below 2^64, so "Frame
// overflow" cannot be reached; the check stays for the arithmetic's sake.
TEST(FrameLayout, ChecksInTheirOrder) {
  struct Case {
    uint32_t w, h, pitch;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1920, 1080, 7680, nullptr},
      {1920, 1080, 8192, nullptr},
      {1, 1, 4, nullptr},
      {0, 1080, 7680, "Empty frame"},
      {1920, 0, 0, "Empty frame"},  // before the pitch is looked at
      {1920, 1080, 7679, "Short row pitch"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, "Short row pitch"},
      {1, 0x80000002u, 0xFFFFFFFFu, "Pitch overflow"},          // the bytes touched pass 2^63
      {1, 0x80000001u, 0xFFFFFFFFu, nullptr},                   // 2^63 - 2^31 + 4: still below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch);
    const CaptureStatus status = validate_frame_layout(c.w, c.h, c.pitch);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), CaptureError::invalid_arg(c.error));
    }
  }
}

}  // namespace
}  // namespace velmora::platform
