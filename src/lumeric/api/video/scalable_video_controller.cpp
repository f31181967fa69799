#include "lumeric/api/video/scalable_video_controller.h"

namespace lumeric {

// One decode target protected by one chain; template 0 is the key frame, template 1 a delta frame
// that predicts from the frame before it.
FrameDependencyStructure ScalableVideoControllerNoLayering::DependencyStructure() const {
  FrameDependencyStructure s;
  s.num_decode_targets = 1;
  s.num_chains = 1;
  s.decode_target_protected_by_chain = {0};
  FrameDependencyTemplate key;
  key.dtis = {DecodeTargetIndication::kSwitch};
  key.chain_diffs = {0};
  FrameDependencyTemplate delta;
  delta.dtis = {DecodeTargetIndication::kSwitch};
  delta.frame_diffs = {1};
  delta.chain_diffs = {1};
  s.templates = {key, delta};
  return s;
}

std::vector<ScalableVideoController::LayerFrameConfig> ScalableVideoControllerNoLayering::NextFrameConfig(
    bool restart) {
  if (restart) start_ = true;
  LayerFrameConfig config;
  if (start_) {
    config.Keyframe().Update(0);
  } else {
    config.ReferenceAndUpdate(0);
  }
  return {config};
}

GenericFrameInfo ScalableVideoControllerNoLayering::OnEncodeDone(const LayerFrameConfig& config) {
  if (config.IsKeyframe()) start_ = false;
  GenericFrameInfo info;
  info.encoder_buffers = config.Buffers();
  info.decode_target_indications = {DecodeTargetIndication::kSwitch};
  info.part_of_chain = {true};
  return info;
}

}  // namespace lumeric
