// What an encoder's layering controller says about each frame: which layer it is, which buffers it
// reads and updates, and, once encoded, its generic frame information (what the dependency descriptor
// carries). The controller without layering makes one spatial and one temporal layer: a key frame,
// then delta frames each predicting from the one before.
#pragma once

#include <memory>
#include <vector>

#include "lumeric/api/video/frame_dependency_structure.h"

namespace lumeric {

struct CodecBufferUsage {
  int id = 0;
  bool referenced = false;
  bool updated = false;
  bool operator==(const CodecBufferUsage&) const = default;
};

struct GenericFrameInfo {
  int spatial_id = 0;
  int temporal_id = 0;
  std::vector<DecodeTargetIndication> decode_target_indications;
  std::vector<int> frame_diffs;
  std::vector<int> chain_diffs;
  std::vector<CodecBufferUsage> encoder_buffers;
  std::vector<bool> part_of_chain;
  bool operator==(const GenericFrameInfo&) const = default;
};

class ScalableVideoController {
 public:
  struct StreamLayersConfig {
    int num_spatial_layers = 1;
    int num_temporal_layers = 1;
    bool uses_reference_scaling = false;
  };
  class LayerFrameConfig {
   public:
    LayerFrameConfig& Keyframe() {
      is_keyframe_ = true;
      return *this;
    }
    LayerFrameConfig& S(int spatial_id) {
      spatial_id_ = spatial_id;
      return *this;
    }
    LayerFrameConfig& T(int temporal_id) {
      temporal_id_ = temporal_id;
      return *this;
    }
    LayerFrameConfig& Reference(int buffer) {
      buffers_.push_back({buffer, true, false});
      return *this;
    }
    LayerFrameConfig& Update(int buffer) {
      buffers_.push_back({buffer, false, true});
      return *this;
    }
    LayerFrameConfig& ReferenceAndUpdate(int buffer) {
      buffers_.push_back({buffer, true, true});
      return *this;
    }
    bool IsKeyframe() const { return is_keyframe_; }
    int SpatialId() const { return spatial_id_; }
    int TemporalId() const { return temporal_id_; }
    const std::vector<CodecBufferUsage>& Buffers() const { return buffers_; }

   private:
    bool is_keyframe_ = false;
    int spatial_id_ = 0;
    int temporal_id_ = 0;
    std::vector<CodecBufferUsage> buffers_;
  };

  virtual ~ScalableVideoController() = default;
  virtual StreamLayersConfig StreamConfig() const = 0;
  virtual FrameDependencyStructure DependencyStructure() const = 0;
  // The layer frames of the next picture; `restart` (a key frame) starts the pattern again.
  virtual std::vector<LayerFrameConfig> NextFrameConfig(bool restart) = 0;
  virtual GenericFrameInfo OnEncodeDone(const LayerFrameConfig& config) = 0;
};

class ScalableVideoControllerNoLayering final : public ScalableVideoController {
 public:
  StreamLayersConfig StreamConfig() const override { return {}; }
  FrameDependencyStructure DependencyStructure() const override;
  std::vector<LayerFrameConfig> NextFrameConfig(bool restart) override;
  GenericFrameInfo OnEncodeDone(const LayerFrameConfig& config) override;

 private:
  bool start_ = true;
};

}  // namespace lumeric
