#include "platform/capture/desktop_capture.h"

#include <limits>
#include <optional>
#include <utility>

#include "platform/capture/frame_layout.h"

namespace velmora::platform {
namespace {

// A factory, adapter, output or duplication call that succeeded without its object.
CaptureError missing_object() { return CaptureError{std::nullopt, {}}; }

struct PrimaryOutput {
  ObjectRef adapter;
  ObjectRef output;
};

// The first output, in adapter then output order, attached to the desktop at 0,0; none is looked at
// after it. Outputs and adapters that do not pass are released before the next one is tried.
CaptureResult<PrimaryOutput> find_primary_output(CaptureBackend& backend, BackendObject& factory) {
  using Result = CaptureResult<PrimaryOutput>;
  for (uint32_t a = 0;; ++a) {
    auto adapter = backend.enum_adapters(factory, a);
    if (!adapter.ok()) {
      if (adapter.error().has_code(hresult::kNotFound)) break;
      return Result::failure(adapter.error());
    }
    if (!adapter.value()) return Result::failure(missing_object());
    for (uint32_t o = 0;; ++o) {
      auto output = backend.enum_outputs(*adapter.value(), o);
      if (!output.ok()) {
        if (output.error().has_code(hresult::kNotFound)) break;
        return Result::failure(output.error());
      }
      if (!output.value()) return Result::failure(missing_object());
      auto desc = backend.output_desc(*output.value());
      if (!desc.ok()) return Result::failure(desc.error());
      if (desc.value().attached_to_desktop && desc.value().left == 0 && desc.value().top == 0) {
        return Result::success(PrimaryOutput{std::move(adapter.value()), std::move(output.value())});
      }
    }
  }
  return Result::failure(CaptureError::invalid_arg("No primary desktop output"));
}

}  // namespace

DesktopCapture::DesktopCapture(std::unique_ptr<CaptureBackend> backend, ObjectRef device, ObjectRef context,
                               ObjectRef duplication)
    : backend_(std::move(backend)),
      device_(std::move(device)),
      context_(std::move(context)),
      duplication_(std::move(duplication)) {}

CaptureResult<DesktopCapture> DesktopCapture::create(std::unique_ptr<CaptureBackend> backend) {
  using Result = CaptureResult<DesktopCapture>;
  CaptureBackend& b = *backend;
  // Declared in this order so that, on every way out, the output, then the adapter, then the factory
  // are released.
  auto factory = b.create_factory();
  if (!factory.ok()) return Result::failure(factory.error());
  if (!factory.value()) return Result::failure(missing_object());

  auto primary = find_primary_output(b, *factory.value());
  if (!primary.ok()) return Result::failure(primary.error());
  PrimaryOutput& found = primary.value();

  auto created = b.create_device(*found.adapter);
  if (!created.ok()) return Result::failure(created.error());
  if (!created.value().device) return Result::failure(CaptureError::invalid_arg("Missing D3D11 device"));
  if (!created.value().context) return Result::failure(CaptureError::invalid_arg("Missing D3D11 context"));
  ObjectRef device = std::move(created.value().device);
  ObjectRef context = std::move(created.value().context);

  ObjectRef duplication;
  {
    auto output1 = b.query_output1(*found.output);
    if (!output1.ok()) return Result::failure(output1.error());
    if (!output1.value()) return Result::failure(CaptureError::code(hresult::kPointer));
    auto dup = b.duplicate_output(*output1.value(), *device);
    // The IDXGIOutput1 reference goes at the end of this block, whatever the duplication answered.
    if (!dup.ok()) return Result::failure(dup.error());
    if (!dup.value()) return Result::failure(missing_object());
    duplication = std::move(dup.value());
  }

  auto rotation = b.duplication_rotation(*duplication);
  if (!rotation.ok()) return Result::failure(rotation.error());
  if (rotation.value() != kRotationIdentity) {
    duplication.reset();
    return Result::failure(CaptureError::invalid_arg("Rotated output requires an existing fallback"));
  }

  found.output.reset();
  found.adapter.reset();
  factory.value().reset();
  return Result::success(
      DesktopCapture(std::move(backend), std::move(device), std::move(context), std::move(duplication)));
}

CaptureResult<Acquired> DesktopCapture::acquire(const FrameConverter& convert) {
  using Result = CaptureResult<Acquired>;
  if (invalidated_) return Result::failure(CaptureError::invalid_arg("Capture instance invalidated"));
  AcquireOutcome outcome = backend_->acquire_next_frame(*duplication_, 0);
  if (outcome.error) {
    outcome.resource.reset();
    if (outcome.error->has_code(hresult::kWaitTimeout)) return Result::success(Acquired::NoFrame);
    invalidated_ = true;
    staging_.reset();
    return Result::failure(std::move(*outcome.error));
  }
  return acquire_new(std::move(outcome), convert);
}

CaptureResult<Acquired> DesktopCapture::acquire_new(AcquireOutcome outcome, const FrameConverter& convert) {
  using Result = CaptureResult<Acquired>;
  std::optional<CaptureError> failure;
  if (outcome.last_present_time == 0) {
    // Only the pointer changed: hand the frame back, no image.
    (void)backend_->release_frame(*duplication_);
    outcome.resource.reset();
    return Result::success(Acquired::NoFrame);
  }
  if (!outcome.resource) {
    (void)backend_->release_frame(*duplication_);
    failure = CaptureError::invalid_arg("Missing frame resource");
  } else {
    auto texture = backend_->query_texture(*outcome.resource);
    outcome.resource.reset();
    if (!texture.ok()) {
      failure = texture.error();
    } else if (!texture.value()) {
      failure = CaptureError::code(hresult::kPointer);
    } else {
      CaptureStatus copied = copy_and_convert(*texture.value(), convert);
      if (!copied.ok()) failure = copied.error();
      texture.value().reset();
    }
    (void)backend_->release_frame(*duplication_);
  }
  if (failure) {
    invalidated_ = true;
    staging_.reset();
    return Result::failure(std::move(*failure));
  }
  return Result::success(Acquired::NewFrame);
}

CaptureStatus DesktopCapture::copy_and_convert(BackendObject& texture, const FrameConverter& convert) {
  const TextureDesc desc = backend_->texture_desc(texture);
  if (desc.mip_levels != 1 || desc.array_size != 1 || desc.format != kFormatB8G8R8A8Unorm ||
      desc.sample_count != 1) {
    return CaptureStatus::failure(CaptureError::invalid_arg("Unsupported frame texture"));
  }
  // A width whose tight pitch does not fit 32 bits can only be refused as a short pitch.
  const uint64_t tight = static_cast<uint64_t>(desc.width) * 4;
  const uint32_t tight_pitch =
      tight > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(tight);
  CaptureStatus layout = validate_frame_layout(desc.width, desc.height, tight_pitch);
  if (!layout.ok()) return layout;

  if (!staging_ || staging_width_ != desc.width || staging_height_ != desc.height) {
    auto staging = backend_->create_staging(*device_, desc);
    if (!staging.ok()) return CaptureStatus::failure(staging.error());
    if (!staging.value()) return CaptureStatus::failure(CaptureError::invalid_arg("Missing staging texture"));
    staging_ = std::move(staging.value());
    staging_width_ = desc.width;
    staging_height_ = desc.height;
  }
  backend_->copy_resource(*context_, *staging_, texture);
  auto mapped = backend_->map(*context_, *staging_);
  if (!mapped.ok()) return CaptureStatus::failure(mapped.error());

  const MappedSubresource& m = mapped.value();
  const uint64_t length = static_cast<uint64_t>(m.row_pitch) * desc.height;
  CaptureStatus converted = CaptureStatus::success();
  if (m.data == nullptr) {
    converted = CaptureStatus::failure(CaptureError::invalid_arg("Null frame pointer"));
  } else if (CaptureStatus mapped_layout = validate_frame_layout(desc.width, desc.height, m.row_pitch);
             !mapped_layout.ok()) {
    converted = std::move(mapped_layout);
  } else if (length >= (uint64_t{1} << 63)) {
    converted = CaptureStatus::failure(CaptureError::invalid_arg("Mapped frame size overflow"));
  } else {
    converted = convert(MappedImage{{m.data, static_cast<size_t>(length)}, desc.width, desc.height, m.row_pitch});
  }
  backend_->unmap(*context_, *staging_);
  return converted;
}

void DesktopCapture::release() {
  device_.reset();
  context_.reset();
  duplication_.reset();
  staging_.reset();
}

}  // namespace velmora::platform
