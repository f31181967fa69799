// A capture backend for tests: each call takes its next queued result (or a default one that follows the
// success road) and writes a line to the call log, so every branch of the capture's clean-up can be
// pinned down. Objects log their release as "Release(<name>)".
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_backend.h"

namespace velmora::platform {

class ScriptedBackend : public CaptureBackend {
 public:
  // The result of a call that hands back an object: an error, a success without the object, or the object.
  struct ObjectStep {
    std::optional<CaptureError> error;
    bool null_object = false;
  };
  struct DeviceStep {
    std::optional<CaptureError> error;
    bool device = true;
    bool context = true;
  };
  struct AcquireStep {
    std::optional<CaptureError> error;
    int64_t last_present_time = 1;
    bool resource = true;  // also handed back with an error, if set
  };
  struct MapStep {
    std::optional<CaptureError> error;
    bool null_data = false;
    uint32_t row_pitch = 0;  // 0: the tight pitch width × 4
  };

  struct Script {
    // Adapters, each a list of outputs. Enumeration past the end answers DXGI_ERROR_NOT_FOUND.
    std::vector<std::vector<OutputDesc>> adapters{{OutputDesc{true, 0, 0}}};
    std::deque<ObjectStep> create_factory, enum_adapters, enum_outputs, query_output1, duplicate_output,
        query_texture, create_staging;
    std::deque<std::optional<CaptureError>> output_desc, release_frame;  // an error to answer, or none
    std::deque<DeviceStep> create_device;
    std::deque<CaptureResult<uint32_t>> rotation;
    std::deque<AcquireStep> acquire;  // empty: every acquisition answers the wait time-out
    std::deque<TextureDesc> texture;  // empty: the last one given, at first 64 × 32 BGRA
    std::deque<MapStep> map;
  };

  // The log lines and the script are shared, so a test keeps them after handing the backend away.
  struct State {
    Script script;
    std::vector<std::string> log;
    TextureDesc last_texture{64, 32};
    std::vector<uint8_t> pixels;  // the mapped image, refilled at every map
    int staging_count = 0;
    int live_objects = 0;  // objects handed out and not yet released
  };

  explicit ScriptedBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The pixel at (x, y) of every scripted desktop image: B, G, R, A bytes of a fixed pattern.
  static uint32_t pattern(uint32_t x, uint32_t y);

  CaptureResult<ObjectRef> create_factory() override;
  CaptureResult<ObjectRef> enum_adapters(BackendObject& factory, uint32_t index) override;
  CaptureResult<ObjectRef> enum_outputs(BackendObject& adapter, uint32_t index) override;
  CaptureResult<OutputDesc> output_desc(BackendObject& output) override;
  CaptureResult<DeviceAndContext> create_device(BackendObject& adapter) override;
  CaptureResult<ObjectRef> query_output1(BackendObject& output) override;
  CaptureResult<ObjectRef> duplicate_output(BackendObject& output1, BackendObject& device) override;
  CaptureResult<uint32_t> duplication_rotation(BackendObject& duplication) override;
  AcquireOutcome acquire_next_frame(BackendObject& duplication, uint32_t timeout_ms) override;
  CaptureStatus release_frame(BackendObject& duplication) override;
  CaptureResult<ObjectRef> query_texture(BackendObject& resource) override;
  TextureDesc texture_desc(BackendObject& texture) override;
  CaptureResult<ObjectRef> create_staging(BackendObject& device, const TextureDesc& desc) override;
  void copy_resource(BackendObject& context, BackendObject& destination, BackendObject& source) override;
  CaptureResult<MappedSubresource> map(BackendObject& context, BackendObject& staging) override;
  void unmap(BackendObject& context, BackendObject& staging) override;

 private:
  ObjectRef make(std::string name);
  CaptureResult<ObjectRef> object_call(std::deque<ObjectStep>& queue, std::string name);
  void log(std::string line) { state_->log.push_back(std::move(line)); }

  std::shared_ptr<State> state_;
};

}  // namespace velmora::platform
