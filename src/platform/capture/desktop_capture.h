// Desktop duplication of the primary output: set up once, then asked for the newest desktop image
// without ever waiting for one. It does not recover: the first failure invalidates it (its staging copy
// is freed) and every later request fails with "Capture instance invalidated".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/capture/capture_backend.h"

namespace velmora::platform {

// One mapped desktop image: rows top to bottom, `row_pitch` bytes apart, pixels B, G, R, A.
struct MappedImage {
  std::span<const uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t row_pitch = 0;
};

// Turns the mapped image into the caller's frame while it is mapped; a failure is the capture's failure.
using FrameConverter = std::function<CaptureStatus(const MappedImage&)>;

enum class Acquired { NewFrame, NoFrame };

class DesktopCapture {
 public:
  // Finds the primary output (the first, in adapter then output order, that is attached to the desktop
  // with its top-left corner at 0,0), creates the device and the duplication, and checks the rotation.
  static CaptureResult<DesktopCapture> create(std::unique_ptr<CaptureBackend> backend);

  // One zero-wait acquisition. A new image is copied, mapped and handed to `convert`.
  CaptureResult<Acquired> acquire(const FrameConverter& convert);

  // Releases the device, the context, the duplication and the staging texture, in this order.
  void release();

  bool invalidated() const { return invalidated_; }

  DesktopCapture(DesktopCapture&&) noexcept = default;
  DesktopCapture& operator=(DesktopCapture&&) noexcept = default;
  ~DesktopCapture() { release(); }

 private:
  DesktopCapture(std::unique_ptr<CaptureBackend> backend, ObjectRef device, ObjectRef context,
                 ObjectRef duplication);
  CaptureResult<Acquired> acquire_new(AcquireOutcome outcome, const FrameConverter& convert);
  CaptureStatus copy_and_convert(BackendObject& texture, const FrameConverter& convert);

  // The backend is declared first so that it outlives every object it handed back.
  std::unique_ptr<CaptureBackend> backend_;
  ObjectRef device_;
  ObjectRef context_;
  ObjectRef duplication_;
  ObjectRef staging_;
  uint32_t staging_width_ = 0;
  uint32_t staging_height_ = 0;
  bool invalidated_ = false;
};

}  // namespace velmora::platform
