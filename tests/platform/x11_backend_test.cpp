/*
 * Exercises the X11 capture backend against private Xvfb servers, one for each test that needs a
 * live display. Most tests go through DesktopCapture, whose acquire() hands a mapped image to a
 * converter callback; the recorder copies the image's size and two pixels into a Seen for the test
 * to inspect. A Painter on a connection of its own supplies the screen change. One test drives the
 * backend's calls by hand, from factory to mapped staging image, to provoke a refused grab. The
 * last two cover an absent server and one that goes away.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>

#include "platform/capture/desktop_capture.h"
#include "platform/capture/x11_backend.h"
#include "xvfb_server.h"

namespace velmora::platform {
namespace {

using testing_support::XvfbServer;

// A second client that paints the root window, as other programs on the desktop would.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // IncludeInferiors lets the fill cover child windows as well as the bare root. XSync waits until
  // the server has processed the requests, so the change is on the screen before the caller looks
  // for it.
  void fill(unsigned long rgb, int x, int y, unsigned w, unsigned h) {
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XSetSubwindowMode(dpy_, gc, IncludeInferiors);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, x, y, w, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// Pixels are copied out as four bytes each, because the tests read them after acquire() has
// returned.
struct Seen {
  uint32_t width = 0, height = 0, pitch = 0;
  std::vector<uint8_t> first_pixel, pixel_at_100_50;
  int frames = 0;
};

// The callback holds a reference, so the Seen must outlive it. The second pixel is column 100, row
// 50: with a 7680-byte pitch it starts at byte 50 × 7680 + 100 × 4 = 384400. An image must
// therefore be more than 100 pixels wide and 50 high.
FrameConverter recorder(Seen& seen) {
  return [&seen](const MappedImage& image) -> CaptureStatus {
    ++seen.frames;
    seen.width = image.width;
    seen.height = image.height;
    seen.pitch = image.row_pitch;
    seen.first_pixel.assign(image.bytes.begin(), image.bytes.begin() + 4);
    const size_t at = size_t{50} * image.row_pitch + 100 * 4;
    seen.pixel_at_100_50.assign(image.bytes.begin() + static_cast<long>(at), image.bytes.begin() + static_cast<long>(at) + 4);
    return CaptureStatus::success();
  };
}

// Acquisitions until one gives a frame (damage arrives asynchronously), at most `tries` of them.
CaptureResult<Acquired> acquire_until_frame(DesktopCapture& capture, const FrameConverter& convert, int tries = 200) {
  for (int i = 0;; ++i) {
    auto r = capture.acquire(convert);
    // An error ends the wait at once. When the tries run out the last NoFrame is returned, so
    // callers still have to check the value; 200 pauses of 5 ms give the damage about a second to
    // arrive.
    if (!r.ok() || r.value() == Acquired::NewFrame || i == tries) return r;
    usleep(5000);
  }
}

TEST(X11Backend, FirstAcquisitionHandsOverTheIdleDesktopThenOnlyChanges) {
  auto server = XvfbServer::start("1920x1080x24");
  ASSERT_TRUE(server);
  auto capture = DesktopCapture::create(make_x11_backend(server->display()));
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  Seen seen;
  auto first = capture.value().acquire(recorder(seen));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first.value(), Acquired::NewFrame);
  EXPECT_EQ(seen.width, 1920u);
  EXPECT_EQ(seen.height, 1080u);
  EXPECT_EQ(seen.pitch, 7680u);
  for (int i = 0; i < 3; ++i) {
    auto idle = capture.value().acquire(recorder(seen));
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(idle.value(), Acquired::NoFrame);
  }

  Painter painter(server->display());
  ASSERT_TRUE(painter.ok());
  // The rectangle spans columns 90 to 109 and rows 40 to 59, so the sampled pixel at (100, 50)
  // lies inside it.
  painter.fill(0xFF8000, 90, 40, 20, 20);  // orange: R FF, G 80, B 00
  auto changed = acquire_until_frame(capture.value(), recorder(seen));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.value(), Acquired::NewFrame);
  // One call for the first frame and one for the painted one: the idle acquisitions never reached
  // the converter.
  EXPECT_EQ(seen.frames, 2);
  EXPECT_EQ(seen.pixel_at_100_50[0], 0x00);  // blue
  EXPECT_EQ(seen.pixel_at_100_50[1], 0x80);  // green
  EXPECT_EQ(seen.pixel_at_100_50[2], 0xFF);  // red
  auto idle = capture.value().acquire(recorder(seen));
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle.value(), Acquired::NoFrame);
}

TEST(X11Backend, OnlyA32BitBgrxDesktopIsAccepted) {
  auto server = XvfbServer::start("640x480x16");
  ASSERT_TRUE(server);
  auto capture = DesktopCapture::create(make_x11_backend(server->display()));
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  Seen seen;
  // A 16-bit screen passes the set-up; it is refused at the first acquisition, before the
  // converter runs.
  auto first = capture.value().acquire(recorder(seen));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), CaptureError::invalid_arg("Unsupported frame texture"));
  EXPECT_EQ(seen.frames, 0);
}

// Driven call by call: a staging image larger than the screen makes the server refuse the grab, and
// that protocol error comes back as the map's error instead of ending the process.
TEST(X11Backend, AProtocolErrorIsACaptureError) {
  auto server = XvfbServer::start("320x240x24");
  ASSERT_TRUE(server);
  auto backend = make_x11_backend(server->display());
  auto factory = backend->create_factory();
  ASSERT_TRUE(factory.ok()) << factory.error().message;
  auto adapter = backend->enum_adapters(*factory.value(), 0);
  ASSERT_TRUE(adapter.ok());
  auto output = backend->enum_outputs(*adapter.value(), 0);
  ASSERT_TRUE(output.ok());
  auto device = backend->create_device(*adapter.value());
  ASSERT_TRUE(device.ok());
  auto dup = backend->duplicate_output(*output.value(), *device.value().device);
  ASSERT_TRUE(dup.ok());
  auto frame = backend->acquire_next_frame(*dup.value(), 0);
  ASSERT_FALSE(frame.error);
  auto texture = backend->query_texture(*frame.resource);
  ASSERT_TRUE(texture.ok());
  EXPECT_EQ(backend->texture_desc(*texture.value()), (TextureDesc{320, 240}));
  auto staging = backend->create_staging(*device.value().device, TextureDesc{640, 480});
  ASSERT_TRUE(staging.ok()) << staging.error().message;
  // Copying 320x240 into a 640x480 staging image asks for pixels outside the root window. The copy
  // returns nothing, so the refusal can only be seen in the result of map().
  backend->copy_resource(*device.value().context, *staging.value(), *texture.value());
  auto mapped = backend->map(*device.value().context, *staging.value());
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error().hresult, hresult::kFail);
  EXPECT_NE(mapped.error().message.find("BadMatch"), std::string::npos) << mapped.error().message;
  // The connection is still usable.
  auto idle = backend->acquire_next_frame(*dup.value(), 0);
  ASSERT_TRUE(idle.error);
  EXPECT_EQ(idle.error->hresult, hresult::kWaitTimeout);
}

TEST(X11Backend, NoServerFailsTheSetUp) {
  // A display number far above the ones Xvfb picks for itself, so no other test's server answers it.
  auto capture = DesktopCapture::create(make_x11_backend(":65001"));
  ASSERT_FALSE(capture.ok());
  // No hresult accompanies this failure, unlike the lost connection below, which reports
  // kAccessLost.
  EXPECT_FALSE(capture.error().hresult.has_value());
}

TEST(X11Backend, ALostConnectionIsACaptureErrorNotAnExit) {
  auto server = XvfbServer::start("320x240x24");
  ASSERT_TRUE(server);
  auto capture = DesktopCapture::create(make_x11_backend(server->display()));
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  Seen seen;
  ASSERT_TRUE(capture.value().acquire(recorder(seen)).ok());
  server->stop();
  // Starts as a success only so that the loop is entered.
  CaptureResult<Acquired> r = CaptureResult<Acquired>::success(Acquired::NoFrame);
  // The loss need not show in the very first call, so acquisitions repeat until one fails, with
  // 100 as the bound.
  for (int i = 0; i < 100 && r.ok(); ++i) {
    r = capture.value().acquire(recorder(seen));
    usleep(2000);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().hresult, hresult::kAccessLost);
  EXPECT_TRUE(capture.value().invalidated());
  // Releasing has to work even though no server is left to answer.
  capture.value().release();
}

}  // namespace
}  // namespace velmora::platform
