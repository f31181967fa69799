#include "platform/capture/scripted_backend.h"

#include <cstring>

namespace velmora::platform {
namespace {

class ScriptedObject : public BackendObject {
 public:
  ScriptedObject(std::shared_ptr<ScriptedBackend::State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {
    ++state_->live_objects;
  }
  ~ScriptedObject() override {
    --state_->live_objects;
    state_->log.push_back("Release(" + name_ + ")");
  }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<ScriptedBackend::State> state_;
  std::string name_;
};

using ObjectResult = CaptureResult<ObjectRef>;

const std::string& name_of(BackendObject& object) { return static_cast<ScriptedObject&>(object).name(); }

template <class T>
bool pop(std::deque<T>& queue, T& out) {
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  return true;
}

// "adapterN" and "outputN.M" carry their indices in their names.
uint32_t adapter_index(const std::string& name) { return static_cast<uint32_t>(std::stoul(name.substr(7))); }

}  // namespace

uint32_t ScriptedBackend::pattern(uint32_t x, uint32_t y) {
  return 0xFF000000u | ((x * 7 + y * 3) & 0xFF) << 16 | ((x * 5 + y * 11) & 0xFF) << 8 | ((x * 13 + y) & 0xFF);
}

ObjectRef ScriptedBackend::make(std::string name) { return std::make_unique<ScriptedObject>(state_, std::move(name)); }

CaptureResult<ObjectRef> ScriptedBackend::object_call(std::deque<ObjectStep>& queue, std::string name) {
  ObjectStep step;
  if (pop(queue, step)) {
    if (step.error) return ObjectResult::failure(*step.error);
    if (step.null_object) return ObjectResult::success(ObjectRef{});
  }
  return ObjectResult::success(make(std::move(name)));
}

CaptureResult<ObjectRef> ScriptedBackend::create_factory() {
  log("CreateDXGIFactory1");
  return object_call(state_->script.create_factory, "factory");
}

CaptureResult<ObjectRef> ScriptedBackend::enum_adapters(BackendObject&, uint32_t index) {
  log("EnumAdapters1(" + std::to_string(index) + ")");
  ObjectStep step;
  if (pop(state_->script.enum_adapters, step)) {
    if (step.error) return ObjectResult::failure(*step.error);
    if (step.null_object) return ObjectResult::success(ObjectRef{});
  }
  if (index >= state_->script.adapters.size()) return ObjectResult::failure(CaptureError::code(hresult::kNotFound));
  return ObjectResult::success(make("adapter" + std::to_string(index)));
}

CaptureResult<ObjectRef> ScriptedBackend::enum_outputs(BackendObject& adapter, uint32_t index) {
  const std::string& a = name_of(adapter);
  log("EnumOutputs(" + a + ", " + std::to_string(index) + ")");
  ObjectStep step;
  if (pop(state_->script.enum_outputs, step)) {
    if (step.error) return ObjectResult::failure(*step.error);
    if (step.null_object) return ObjectResult::success(ObjectRef{});
  }
  const uint32_t ai = adapter_index(a);
  if (index >= state_->script.adapters[ai].size()) return ObjectResult::failure(CaptureError::code(hresult::kNotFound));
  return ObjectResult::success(make("output" + std::to_string(ai) + "." + std::to_string(index)));
}

CaptureResult<OutputDesc> ScriptedBackend::output_desc(BackendObject& output) {
  const std::string& o = name_of(output);
  log("GetDesc(" + o + ")");
  std::optional<CaptureError> error;
  if (pop(state_->script.output_desc, error) && error) return CaptureResult<OutputDesc>::failure(*error);
  const auto dot = o.find('.');
  const auto ai = std::stoul(o.substr(6, dot - 6));
  const auto oi = std::stoul(o.substr(dot + 1));
  return CaptureResult<OutputDesc>::success(state_->script.adapters[ai][oi]);
}

CaptureResult<DeviceAndContext> ScriptedBackend::create_device(BackendObject& adapter) {
  log("D3D11CreateDevice(" + name_of(adapter) + ")");
  DeviceStep step;
  pop(state_->script.create_device, step);
  if (step.error) return CaptureResult<DeviceAndContext>::failure(*step.error);
  DeviceAndContext out;
  if (step.device) out.device = make("device");
  if (step.context) out.context = make("context");
  return CaptureResult<DeviceAndContext>::success(std::move(out));
}

CaptureResult<ObjectRef> ScriptedBackend::query_output1(BackendObject& output) {
  log("QueryInterface(" + name_of(output) + ", IDXGIOutput1)");
  return object_call(state_->script.query_output1, "output1");
}

CaptureResult<ObjectRef> ScriptedBackend::duplicate_output(BackendObject& output1, BackendObject& device) {
  log("DuplicateOutput(" + name_of(output1) + ", " + name_of(device) + ")");
  return object_call(state_->script.duplicate_output, "duplication");
}

CaptureResult<uint32_t> ScriptedBackend::duplication_rotation(BackendObject& duplication) {
  log("GetDesc(" + name_of(duplication) + ")");
  if (state_->script.rotation.empty()) return CaptureResult<uint32_t>::success(kRotationIdentity);
  auto r = std::move(state_->script.rotation.front());
  state_->script.rotation.pop_front();
  return r;
}

AcquireOutcome ScriptedBackend::acquire_next_frame(BackendObject& duplication, uint32_t timeout_ms) {
  log("AcquireNextFrame(" + name_of(duplication) + ", " + std::to_string(timeout_ms) + ")");
  AcquireStep step;
  if (!pop(state_->script.acquire, step)) step = AcquireStep{CaptureError::code(hresult::kWaitTimeout), 0, false};
  AcquireOutcome out;
  out.error = step.error;
  out.last_present_time = step.last_present_time;
  if (step.resource) out.resource = make("resource");
  return out;
}

CaptureStatus ScriptedBackend::release_frame(BackendObject& duplication) {
  log("ReleaseFrame(" + name_of(duplication) + ")");
  std::optional<CaptureError> error;
  pop(state_->script.release_frame, error);
  return error ? CaptureStatus::failure(*error) : CaptureStatus::success();
}

CaptureResult<ObjectRef> ScriptedBackend::query_texture(BackendObject& resource) {
  log("QueryInterface(" + name_of(resource) + ", ID3D11Texture2D)");
  return object_call(state_->script.query_texture, "texture");
}

TextureDesc ScriptedBackend::texture_desc(BackendObject& texture) {
  log("GetDesc(" + name_of(texture) + ")");
  pop(state_->script.texture, state_->last_texture);
  return state_->last_texture;
}

CaptureResult<ObjectRef> ScriptedBackend::create_staging(BackendObject& device, const TextureDesc& desc) {
  log("CreateTexture2D(" + name_of(device) + ", " + std::to_string(desc.width) + "x" +
      std::to_string(desc.height) + ")");
  return object_call(state_->script.create_staging, "staging" + std::to_string(++state_->staging_count));
}

void ScriptedBackend::copy_resource(BackendObject& context, BackendObject& destination, BackendObject& source) {
  log("CopyResource(" + name_of(context) + ", " + name_of(destination) + ", " + name_of(source) + ")");
}

CaptureResult<MappedSubresource> ScriptedBackend::map(BackendObject& context, BackendObject& staging) {
  log("Map(" + name_of(context) + ", " + name_of(staging) + ")");
  MapStep step;
  pop(state_->script.map, step);
  using Result = CaptureResult<MappedSubresource>;
  if (step.error) return Result::failure(*step.error);
  const TextureDesc& d = state_->last_texture;
  const uint32_t pitch = step.row_pitch != 0 ? step.row_pitch : d.width * 4;
  const uint64_t bytes = static_cast<uint64_t>(pitch) * d.height;
  MappedSubresource out{nullptr, pitch};
  if (step.null_data) return Result::success(out);
  if (bytes > (uint64_t{1} << 28) || pitch < d.width * 4) {
    // A pitch the capture must refuse before reading: no image behind it.
    static const uint8_t dummy = 0;
    out.data = &dummy;
    return Result::success(out);
  }
  // Padding bytes get a value that would show in the picture if they were read.
  state_->pixels.assign(bytes, 0xEE);
  for (uint32_t y = 0; y < d.height; ++y) {
    for (uint32_t x = 0; x < d.width; ++x) {
      const uint32_t p = pattern(x, y);
      std::memcpy(&state_->pixels[static_cast<size_t>(y) * pitch + x * 4], &p, 4);
    }
  }
  out.data = state_->pixels.data();
  return Result::success(out);
}

void ScriptedBackend::unmap(BackendObject& context, BackendObject& staging) {
  log("Unmap(" + name_of(context) + ", " + name_of(staging) + ")");
}

}  // namespace velmora::platform
