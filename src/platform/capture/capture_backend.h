// The platform calls of desktop duplication, one operation per call, so that the capture algorithm
// (desktop_capture.h) is written once over every platform: Direct3D 11 / DXGI on Windows, X11 on Linux,
// and a scripted backend in tests. Every object a call hands back is released by destroying it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/capture/capture_error.h"

namespace velmora::platform {

class BackendObject {
 public:
  virtual ~BackendObject() = default;  // the platform's Release
};
using ObjectRef = std::unique_ptr<BackendObject>;

struct OutputDesc {
  bool attached_to_desktop = false;
  int32_t left = 0;  // desktop coordinates of the output's top-left corner
  int32_t top = 0;
};

struct DeviceAndContext {
  ObjectRef device;   // may be absent although the call succeeded
  ObjectRef context;  // likewise
};

constexpr uint32_t kFormatB8G8R8A8Unorm = 87;
constexpr uint32_t kRotationIdentity = 1;

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_levels = 1;
  uint32_t array_size = 1;
  uint32_t format = kFormatB8G8R8A8Unorm;
  uint32_t sample_count = 1;
  bool operator==(const TextureDesc&) const = default;
};

// The outcome of AcquireNextFrame: a failure (the wait time-out included) may still hand back a resource.
struct AcquireOutcome {
  std::optional<CaptureError> error;
  int64_t last_present_time = 0;  // 0: no new desktop image (for example only the pointer moved)
  ObjectRef resource;
};

struct MappedSubresource {
  const uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // CreateDXGIFactory1.
  virtual CaptureResult<ObjectRef> create_factory() = 0;
  // IDXGIFactory1::EnumAdapters1; DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual CaptureResult<ObjectRef> enum_adapters(BackendObject& factory, uint32_t index) = 0;
  // IDXGIAdapter::EnumOutputs; DXGI_ERROR_NOT_FOUND past the last output.
  virtual CaptureResult<ObjectRef> enum_outputs(BackendObject& adapter, uint32_t index) = 0;
  // IDXGIOutput::GetDesc.
  virtual CaptureResult<OutputDesc> output_desc(BackendObject& output) = 0;
  // D3D11CreateDevice on the adapter with BGRA support; objects handed back with a failure are released.
  virtual CaptureResult<DeviceAndContext> create_device(BackendObject& adapter) = 0;
  // QueryInterface for IDXGIOutput1.
  virtual CaptureResult<ObjectRef> query_output1(BackendObject& output) = 0;
  // IDXGIOutput1::DuplicateOutput.
  virtual CaptureResult<ObjectRef> duplicate_output(BackendObject& output1, BackendObject& device) = 0;
  // IDXGIOutputDuplication::GetDesc, its Rotation (1 is identity).
  virtual CaptureResult<uint32_t> duplication_rotation(BackendObject& duplication) = 0;
  // IDXGIOutputDuplication::AcquireNextFrame.
  virtual AcquireOutcome acquire_next_frame(BackendObject& duplication, uint32_t timeout_ms) = 0;
  // IDXGIOutputDuplication::ReleaseFrame.
  virtual CaptureStatus release_frame(BackendObject& duplication) = 0;
  // QueryInterface of the desktop resource for ID3D11Texture2D.
  virtual CaptureResult<ObjectRef> query_texture(BackendObject& resource) = 0;
  // ID3D11Texture2D::GetDesc.
  virtual TextureDesc texture_desc(BackendObject& texture) = 0;
  // ID3D11Device::CreateTexture2D of a CPU-readable staging texture shaped like `desc`.
  virtual CaptureResult<ObjectRef> create_staging(BackendObject& device, const TextureDesc& desc) = 0;
  // ID3D11DeviceContext::CopyResource (queued; Map waits for it).
  virtual void copy_resource(BackendObject& context, BackendObject& destination, BackendObject& source) = 0;
  // ID3D11DeviceContext::Map of subresource 0 for reading, waiting for the copy.
  virtual CaptureResult<MappedSubresource> map(BackendObject& context, BackendObject& staging) = 0;
  // ID3D11DeviceContext::Unmap of subresource 0.
  virtual void unmap(BackendObject& context, BackendObject& staging) = 0;
};

}  // namespace velmora::platform
