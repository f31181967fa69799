// Which earlier frames a received frame predicts from, so that a frame whose references were all
// decoded can be decoded even when frames between them never came (a temporal layer the sender or a
// forwarding server dropped). From the dependency descriptor when the stream carries one; for VP9 in
// flexible mode from the picture id differences; for VP8 and VP9 with temporal layers from TL0PICIDX:
// a base-layer frame predicts from the base-layer frame before it, a VP8 frame marked as a layer sync
// from the base-layer frame of its own index, and a VP9 frame as the group of frames of the last
// scalability structure says for its place after its base-layer frame. Other frames get no references; only an unbroken
// run of sequence numbers from the last decoded frame makes them decodable.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "lumeric/rtp/packet_buffer.h"

namespace lumeric {

class FrameReferenceFinder {
 public:
  // Sets frame.ids and frame.references.
  void Find(AssembledFrame& frame);

 private:
  SequenceUnwrapper picture_ids_{15};
  SequenceUnwrapper tl0_indexes_{8};
  std::vector<Vp9GroupPicture> group_;
  std::map<int64_t, int64_t> base_frames_;  // unwrapped TL0PICIDX -> id of its base-layer frame
};

}  // namespace lumeric
