// Temporal layering with one spatial layer (L1T1, L1T2, L1T3): which layer each frame of the repeating
// pattern belongs to, the frame it predicts from, and how the rate is shared between the layers.
//   L1T2: 0 1 | 0 1 ...     L1T3: 0 2 1 2 | 0 2 1 2 ...
// A base-layer frame predicts from the base frame before it; a layer-1 frame from the base frame before
// it; in L1T3 the first layer-2 frame predicts from the base frame and the second from the layer-1 frame
// just before it. A key frame restarts the pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "lumeric/api/video/video_format.h"

namespace lumeric {

struct TemporalPatternFrame {
  int temporal_idx = 0;
  int reference_distance = 0;  // frames back to the one it predicts from
  // Frames of this layer after it predict from nothing of this or higher layers before it.
  bool up_switch = false;
  // Which of three reference slots it predicts from and which it updates: 0 base, 1 layer 1.
  int reference_slot = 0;
  int update_slot = -1;  // -1: none, a frame nobody predicts from
};

// L1T1, L1T2 or L1T3.
bool IsTemporalLayersMode(ScalabilityMode mode);

// 1, 2 or 4 frames; `num_temporal_layers` outside 1-3 counts as 1.
int TemporalPatternLength(int num_temporal_layers);
TemporalPatternFrame TemporalPatternAt(int num_temporal_layers, int index_in_pattern);

// The bit rate of each layer on its own (not cumulative), base first; they sum to `total_bps`.
std::vector<uint32_t> SplitTemporalRate(int num_temporal_layers, uint32_t total_bps);

}  // namespace lumeric
