// The AV1 dependency descriptor RTP header extension: each packet names its frame (a 16-bit frame
// number), whether it starts or ends it, and a template of the structure saying the frame's layer, what
// it means to each decode target, the frames it depends on and the chains; the structure itself rides
// on the first packet of each key frame. Frames that match a template exactly, as ours always do, need
// only the three mandatory bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumeric/api/video/frame_dependency_structure.h"
#include "lumeric/rtp/rtp_packet.h"  // kRtpExtDependencyDescriptor

namespace lumeric {

// One packet's descriptor as written: the frame uses templates[template_index] as it is.
struct DependencyDescriptorFields {
  bool start_of_frame = true;
  bool end_of_frame = true;
  uint16_t frame_number = 0;
  int template_index = 0;
  bool attach_structure = false;  // on the first packet of a key frame
};

// Empty when the template index is out of range or the structure cannot be written.
std::vector<uint8_t> WriteDependencyDescriptor(const FrameDependencyStructure& structure,
                                               const DependencyDescriptorFields& fields);

struct ParsedDependencyDescriptor {
  bool start_of_frame = false;
  bool end_of_frame = false;
  uint16_t frame_number = 0;
  std::optional<FrameDependencyStructure> attached_structure;
  FrameDependencyTemplate frame;  // the frame's layer, indications, frame and chain diffs
};
// Reads a descriptor against the structure it carries or, when it carries none, `known`. None when
// it is malformed or names a template the structure lacks.
std::optional<ParsedDependencyDescriptor> ParseDependencyDescriptor(std::span<const uint8_t> bytes,
                                                                    const FrameDependencyStructure* known);

// The structure of one spatial layer with `num_temporal_layers` (1-3) temporal layers in the pattern of
// temporal_layers.h: a decode target per temporal layer, one chain through the base layer. Template 0
// is the key frame's; TemplateIndexForFrame gives the rest.
FrameDependencyStructure TemporalLayersStructure(int num_temporal_layers);
int TemplateIndexForFrame(int num_temporal_layers, int index_in_pattern, bool key_frame);

}  // namespace lumeric
