/*
 * Fills in a frame's own ids and the ids it predicts from, taking the dependency descriptor when
 * it lists frames and the 15-bit picture id otherwise. On the second path the unwrappers, the last
 * group of frames and the table of base-layer frames carry over from call to call, so the result
 * depends on the frames seen before. References left unset mean "not known", while an empty list
 * means that the frame needs no other.
 */
#include "lumeric/rtp/frame_reference_finder.h"

#include <algorithm>

namespace lumeric {
namespace {
constexpr size_t kMaxBaseFrames = 64;
}

void FrameReferenceFinder::Find(AssembledFrame& f) {
  f.ids.clear();
  f.references.reset();
  if (!f.descriptor_frames.empty()) {
    f.ids = f.descriptor_frames;
    std::vector<int64_t> refs;
    for (int64_t r : f.descriptor_references) {
      // References between the layers of one picture are met inside it.
      if (std::find(f.ids.begin(), f.ids.end(), r) == f.ids.end() && std::find(refs.begin(), refs.end(), r) == refs.end())
        refs.push_back(r);
    }
    f.references = std::move(refs);
    return;
  }
  // Seven-bit picture ids wrap too often to tell frames apart.
  if (!f.picture_id || f.picture_id_bits != 15) return;
  const int64_t id = picture_ids_.Unwrap(*f.picture_id);
  f.ids = {id};
  std::optional<int64_t> tl0;
  if (f.tl0_pic_idx) tl0 = tl0_indexes_.Unwrap(*f.tl0_pic_idx);
  // Stored before the key frame returns below, so that the next base-layer frame finds a key frame
  // as its predecessor.
  if (tl0 && f.temporal_idx == 0) {
    base_frames_[*tl0] = id;
    while (base_frames_.size() > kMaxBaseFrames) base_frames_.erase(base_frames_.begin());
  }
  if (f.group_of_frames) group_ = *f.group_of_frames;
  if (f.key_frame) {
    f.references = std::vector<int64_t>{};
    return;
  }
  // With id 100 and differences 1, 4 and 1 the references are 99 and 96.
  if (f.flexible) {
    std::vector<int64_t> refs;
    for (int d : f.reference_diffs) {
      if (d > 0 && std::find(refs.begin(), refs.end(), id - d) == refs.end()) refs.push_back(id - d);
    }
    if (!refs.empty()) f.references = std::move(refs);
    return;
  }
  if (!tl0) return;
  if (f.temporal_idx == 0) {
    if (auto it = base_frames_.find(*tl0 - 1); it != base_frames_.end()) f.references = std::vector<int64_t>{it->second};
  } else if (f.layer_sync) {
    // A frame with its base's own id is skipped, since it would refer to itself.
    if (auto it = base_frames_.find(*tl0); it != base_frames_.end() && it->second != id)
      f.references = std::vector<int64_t>{it->second};
  } else if (!group_.empty()) {
    auto it = base_frames_.find(*tl0);
    if (it == base_frames_.end() || id <= it->second) return;
    // The group starts at a base-layer frame and repeats.
    const Vp9GroupPicture& place = group_[static_cast<size_t>(id - it->second) % group_.size()];
    if (place.temporal_idx != f.temporal_idx || place.reference_diffs.empty()) return;
    std::vector<int64_t> refs;
    for (int d : place.reference_diffs) refs.push_back(id - d);
    f.references = std::move(refs);
  }
}

}  // namespace lumeric
