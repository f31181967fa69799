// Each operation is the one Direct3D 11 / DXGI call its name says; the capture algorithm decides the order
// and the clean-up. A failing call keeps its HRESULT and the thread's COM error text, if there is one.
#include "platform/capture/dxgi_backend.h"

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <oleauto.h>

#include <string>

namespace velmora::platform {
namespace {

using ObjectResult = CaptureResult<ObjectRef>;

// One COM reference; releasing the object is the platform's Release.
template <class T>
struct Com : BackendObject {
  explicit Com(T* p) : ptr(p) {}
  ~Com() override {
    if (ptr) ptr->Release();
  }
  T* ptr;
};

template <class T>
T* get(BackendObject& object) {
  return static_cast<Com<T>&>(object).ptr;
}

template <class T>
ObjectRef wrap(T* p) {
  if (p == nullptr) return ObjectRef{};
  return std::make_unique<Com<T>>(p);
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::string to_utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The error of a failed call, with the COM error information the call left on this thread.
CaptureError failure(HRESULT hr) {
  CaptureError error = CaptureError::code(static_cast<uint32_t>(hr));
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
      error.message = to_utf8(description);
      SysFreeString(description);
    }
    info->Release();
  }
  return error;
}

// One call that hands back an object: its failure (error information taken before anything else runs on
// this thread, then any object handed back released), or the object.
template <class T, class Call>
CaptureResult<ObjectRef> object_call(Call&& call) {
  T* object = nullptr;
  const HRESULT hr = call(&object);
  if (FAILED(hr)) {
    CaptureError error = failure(hr);
    release(object);
    return ObjectResult::failure(error);
  }
  return ObjectResult::success(wrap(object));
}

class DxgiBackend : public CaptureBackend {
 public:
  CaptureResult<ObjectRef> create_factory() override {
    return object_call<IDXGIFactory1>(
        [](IDXGIFactory1** f) { return CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(f)); });
  }

  CaptureResult<ObjectRef> enum_adapters(BackendObject& factory, uint32_t index) override {
    return object_call<IDXGIAdapter1>([&](IDXGIAdapter1** a) { return get<IDXGIFactory1>(factory)->EnumAdapters1(index, a); });
  }

  CaptureResult<ObjectRef> enum_outputs(BackendObject& adapter, uint32_t index) override {
    return object_call<IDXGIOutput>([&](IDXGIOutput** o) { return get<IDXGIAdapter1>(adapter)->EnumOutputs(index, o); });
  }

  CaptureResult<OutputDesc> output_desc(BackendObject& output) override {
    DXGI_OUTPUT_DESC desc{};
    const HRESULT hr = get<IDXGIOutput>(output)->GetDesc(&desc);
    if (FAILED(hr)) return CaptureResult<OutputDesc>::failure(failure(hr));
    return CaptureResult<OutputDesc>::success(OutputDesc{desc.AttachedToDesktop != FALSE,
                                                         static_cast<int32_t>(desc.DesktopCoordinates.left),
                                                         static_cast<int32_t>(desc.DesktopCoordinates.top)});
  }

  CaptureResult<DeviceAndContext> create_device(BackendObject& adapter) override {
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    const HRESULT hr = D3D11CreateDevice(get<IDXGIAdapter1>(adapter), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                         D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION, &device,
                                         nullptr, &context);
    if (FAILED(hr)) {
      CaptureError error = failure(hr);
      release(device);
      release(context);
      return CaptureResult<DeviceAndContext>::failure(error);
    }
    DeviceAndContext out;
    out.device = wrap(device);
    out.context = wrap(context);
    return CaptureResult<DeviceAndContext>::success(std::move(out));
  }

  CaptureResult<ObjectRef> query_output1(BackendObject& output) override {
    return object_call<IDXGIOutput1>([&](IDXGIOutput1** o) {
      return get<IDXGIOutput>(output)->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(o));
    });
  }

  CaptureResult<ObjectRef> duplicate_output(BackendObject& output1, BackendObject& device) override {
    return object_call<IDXGIOutputDuplication>([&](IDXGIOutputDuplication** d) {
      return get<IDXGIOutput1>(output1)->DuplicateOutput(get<ID3D11Device>(device), d);
    });
  }

  CaptureResult<uint32_t> duplication_rotation(BackendObject& duplication) override {
    DXGI_OUTDUPL_DESC desc{};
    get<IDXGIOutputDuplication>(duplication)->GetDesc(&desc);
    return CaptureResult<uint32_t>::success(static_cast<uint32_t>(desc.Rotation));
  }

  AcquireOutcome acquire_next_frame(BackendObject& duplication, uint32_t timeout_ms) override {
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* resource = nullptr;
    const HRESULT hr = get<IDXGIOutputDuplication>(duplication)->AcquireNextFrame(timeout_ms, &info, &resource);
    AcquireOutcome out;
    if (FAILED(hr)) out.error = failure(hr);
    out.last_present_time = info.LastPresentTime.QuadPart;
    out.resource = wrap(resource);
    return out;
  }

  CaptureStatus release_frame(BackendObject& duplication) override {
    const HRESULT hr = get<IDXGIOutputDuplication>(duplication)->ReleaseFrame();
    if (FAILED(hr)) return CaptureStatus::failure(failure(hr));
    return CaptureStatus::success();
  }

  CaptureResult<ObjectRef> query_texture(BackendObject& resource) override {
    return object_call<ID3D11Texture2D>([&](ID3D11Texture2D** t) {
      return get<IDXGIResource>(resource)->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(t));
    });
  }

  TextureDesc texture_desc(BackendObject& texture) override {
    D3D11_TEXTURE2D_DESC d{};
    get<ID3D11Texture2D>(texture)->GetDesc(&d);
    sample_quality_ = d.SampleDesc.Quality;
    return TextureDesc{d.Width, d.Height, d.MipLevels, d.ArraySize, static_cast<uint32_t>(d.Format), d.SampleDesc.Count};
  }

  CaptureResult<ObjectRef> create_staging(BackendObject& device, const TextureDesc& desc) override {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = desc.width;
    d.Height = desc.height;
    d.MipLevels = desc.mip_levels;
    d.ArraySize = desc.array_size;
    d.Format = static_cast<DXGI_FORMAT>(desc.format);
    d.SampleDesc.Count = desc.sample_count;
    d.SampleDesc.Quality = sample_quality_;
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    d.MiscFlags = 0;
    return object_call<ID3D11Texture2D>(
        [&](ID3D11Texture2D** t) { return get<ID3D11Device>(device)->CreateTexture2D(&d, nullptr, t); });
  }

  void copy_resource(BackendObject& context, BackendObject& destination, BackendObject& source) override {
    get<ID3D11DeviceContext>(context)->CopyResource(get<ID3D11Texture2D>(destination), get<ID3D11Texture2D>(source));
  }

  CaptureResult<MappedSubresource> map(BackendObject& context, BackendObject& staging) override {
    D3D11_MAPPED_SUBRESOURCE m{};
    const HRESULT hr = get<ID3D11DeviceContext>(context)->Map(get<ID3D11Texture2D>(staging), 0, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) return CaptureResult<MappedSubresource>::failure(failure(hr));
    return CaptureResult<MappedSubresource>::success(
        MappedSubresource{static_cast<const uint8_t*>(m.pData), m.RowPitch});
  }

  void unmap(BackendObject& context, BackendObject& staging) override {
    get<ID3D11DeviceContext>(context)->Unmap(get<ID3D11Texture2D>(staging), 0);
  }

 private:
  // The sample quality of the last desktop texture described, for its staging copy.
  UINT sample_quality_ = 0;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_dxgi_backend() { return std::make_unique<DxgiBackend>(); }

}  // namespace velmora::platform
