// The dependency structure of a stream's frames, as the AV1 dependency descriptor carries it and as
// an encoder's layering controller describes it: decode targets, chains, and the templates of the
// frames' layers with what each frame means to each target and which frames it depends on.
#pragma once

#include <vector>

namespace lumeric {

// What a frame means to a decode target.
enum class DecodeTargetIndication { kNotPresent = 0, kDiscardable = 1, kSwitch = 2, kRequired = 3 };

struct FrameDependencyTemplate {
  int spatial_id = 0;
  int temporal_id = 0;
  std::vector<DecodeTargetIndication> dtis;  // one per decode target
  std::vector<int> frame_diffs;              // 1-16 each
  std::vector<int> chain_diffs;              // 0-15, one per chain
  bool operator==(const FrameDependencyTemplate&) const = default;
};

struct FrameDependencyStructure {
  int template_id_offset = 0;  // 0-63
  int num_decode_targets = 1;  // 1-32
  int num_chains = 0;          // 0..num_decode_targets
  std::vector<int> decode_target_protected_by_chain;  // one per decode target when there are chains
  // Ordered by spatial id, then temporal id, each step up by one.
  std::vector<FrameDependencyTemplate> templates;
  bool operator==(const FrameDependencyStructure&) const = default;
};

}  // namespace lumeric
