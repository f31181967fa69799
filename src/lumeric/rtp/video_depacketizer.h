// Reading video RTP payloads back into frames. Each packet's payload is parsed on its own (where a
// frame starts, whether it is a key frame, its layers and picture id) into the bytes it adds to the
// frame; a frame's packets are then joined in sequence order. H.264 (single NAL unit, STAP-A, FU-A)
// comes out as an Annex B stream; VP8 and VP9 as the codec's frame (the spatial layers of a VP9
// picture one after another); AV1 as OBUs with size fields (the elements of a packet may continue
// in the next, so AV1 is put together only when the frame is whole).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumeric/api/video/video_format.h"

namespace lumeric {

// One picture of a VP9 group of frames (non-flexible mode): its temporal layer and the picture id
// differences of its references.
struct Vp9GroupPicture {
  int temporal_idx = 0;
  std::vector<int> reference_diffs;
};

struct DepacketizedPayload {
  // This packet is known to be the first of a frame (for VP9: of the picture's lowest spatial layer in
  // it). False also when the payload does not tell (an H.264 frame without a delimiter or SPS, AV1
  // without a new sequence): the packet before it with another timestamp tells then.
  bool frame_start = false;
  bool key_frame = false;  // set on the packet that shows it: the first of a key frame
  // Known from the payload header (VP8 key frames, VP9 scalability structure): the picture's size.
  int width = 0;
  int height = 0;
  std::optional<uint16_t> picture_id;  // VP8, VP9
  int picture_id_bits = 0;             // 7 or 15
  int temporal_idx = 0;
  int spatial_idx = 0;
  std::optional<uint8_t> tl0_pic_idx;
  bool end_of_layer = false;  // VP9: E, the last packet of a spatial layer's frame
  bool layer_sync = false;    // VP8: Y, the frame predicts from the base layer only
  // VP9 flexible mode: the picture ids back to the layer frame's references (none: not predicted
  // from an earlier picture).
  bool flexible = false;
  std::vector<int> reference_diffs;
  // VP9 non-flexible mode: the group of frames of the scalability structure, when it rides along.
  std::optional<std::vector<Vp9GroupPicture>> group_of_frames;
  // From the dependency descriptor, when the stream reads one: the frame's number (unwrapped) and
  // those of the frames it depends on.
  std::optional<int64_t> descriptor_frame;
  std::vector<int64_t> descriptor_references;
  std::vector<uint8_t> bytes;  // what the packet adds to the frame
};

// None for a payload that is malformed or of a kind we do not take (STAP-B, MTAP, FU-B, interleaved
// mode; VP9 flexible mode's references are read and skipped).
std::optional<DepacketizedPayload> DepacketizeH264(std::span<const uint8_t> payload);
std::optional<DepacketizedPayload> DepacketizeVp8(std::span<const uint8_t> payload);
std::optional<DepacketizedPayload> DepacketizeVp9(std::span<const uint8_t> payload);
std::optional<DepacketizedPayload> DepacketizeAv1(std::span<const uint8_t> payload);
std::optional<DepacketizedPayload> Depacketize(VideoCodecType codec, std::span<const uint8_t> payload);

// The frame's bytes from its packets' parts in sequence order; none when AV1 elements do not join up.
std::optional<std::vector<uint8_t>> AssembleFrame(VideoCodecType codec,
                                                  const std::vector<const DepacketizedPayload*>& parts);

}  // namespace lumeric
