#include "lumeric/rtp/vpx_packetizer.h"

#include <algorithm>

#include "lumeric/api/video/temporal_layers.h"

namespace lumeric {

namespace {

// Cuts the frame into pieces that fill each payload after its descriptor (one for the first, one for
// the others); the end bit goes into the last descriptor.
std::vector<std::vector<uint8_t>> Split(std::span<const uint8_t> frame, size_t max_payload,
                                        const std::vector<uint8_t>& first, const std::vector<uint8_t>& rest,
                                        uint8_t end_bit) {
  std::vector<std::vector<uint8_t>> out;
  const size_t room_first = max_payload > first.size() ? max_payload - first.size() : 0;
  const size_t room = max_payload > rest.size() ? max_payload - rest.size() : 0;
  if (frame.empty() || room_first == 0 || room == 0) return out;
  size_t off = 0;
  while (off < frame.size()) {
    const std::vector<uint8_t>& d = off == 0 ? first : rest;
    const size_t len = std::min(off == 0 ? room_first : room, frame.size() - off);
    std::vector<uint8_t> p = d;
    p.insert(p.end(), frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + len));
    off += len;
    if (off == frame.size()) p[0] |= end_bit;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> PacketizeVp8(std::span<const uint8_t> frame, size_t max_payload,
                                               uint16_t picture_id, bool non_reference,
                                               std::optional<VpxTemporalInfo> temporal) {
  // X, N, S (start of partition 0), then I with a 15-bit picture id; with layers also L and T:
  // TL0PICIDX, then TID, Y (layer sync) and an unused key index.
  const uint8_t x_n = static_cast<uint8_t>(0x80 | (non_reference ? 0x20 : 0));
  const uint8_t id_hi = static_cast<uint8_t>(0x80 | ((picture_id >> 8) & 0x7F));
  const uint8_t id_lo = static_cast<uint8_t>(picture_id);
  std::vector<uint8_t> rest = {x_n, 0x80, id_hi, id_lo};
  if (temporal && temporal->num_layers > 1) {
    const TemporalPatternFrame f = TemporalPatternAt(temporal->num_layers, temporal->index_in_pattern);
    rest[1] = 0xE0;
    rest.insert(rest.end(), {temporal->tl0_pic_idx,
                             static_cast<uint8_t>(f.temporal_idx << 6 | (f.temporal_idx > 0 && f.up_switch ? 0x20 : 0))});
  }
  std::vector<uint8_t> first = rest;
  first[0] |= 0x10;
  return Split(frame, max_payload, first, rest, 0);
}

std::vector<std::span<const uint8_t>> SplitVp9Superframe(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const uint8_t marker = data.back();
  if ((marker & 0xE0) != 0xC0) return {data};
  const size_t frames = (marker & 0x07) + 1;
  const size_t magnitude = ((marker >> 3) & 0x03) + 1;
  const size_t index = 2 + magnitude * frames;
  if (data.size() < index || data[data.size() - index] != marker) return {data};
  std::vector<std::span<const uint8_t>> out;
  const size_t payload = data.size() - index;
  size_t offset = 0;
  for (size_t f = 0; f < frames; ++f) {
    size_t size = 0;
    for (size_t b = 0; b < magnitude; ++b) size |= size_t{data[payload + 1 + f * magnitude + b]} << (8 * b);
    if (size == 0 || size > payload - offset) return {};
    out.push_back(data.subspan(offset, size));
    offset += size;
  }
  return out;
}

std::vector<std::vector<uint8_t>> PacketizeVp9(std::span<const uint8_t> frame, size_t max_payload,
                                               const Vp9PictureInfo& info) {
  const int spatial = std::max(1, info.num_spatial_layers);
  const std::vector<std::span<const uint8_t>> layer_frames =
      spatial > 1 ? SplitVp9Superframe(frame) : std::vector<std::span<const uint8_t>>{frame};
  if (layer_frames.empty() || layer_frames.size() > static_cast<size_t>(spatial)) return {};
  // I | P | L | F | B | E | V | Z
  const uint8_t base = static_cast<uint8_t>(0x80 | (info.key ? 0 : 0x40));
  const uint8_t id_hi = static_cast<uint8_t>(0x80 | ((info.picture_id >> 8) & 0x7F));
  const uint8_t id_lo = static_cast<uint8_t>(info.picture_id);
  const bool layered = (info.temporal && info.temporal->num_layers > 1) || spatial > 1;
  std::vector<std::vector<uint8_t>> out;
  for (size_t sid = 0; sid < layer_frames.size(); ++sid) {
    std::vector<uint8_t> rest = {base, id_hi, id_lo};
    if (layered) {
      // L: TID, U, SID, D (predicted from the layer below), then TL0PICIDX (non-flexible mode).
      const int temporal_layers = info.temporal ? info.temporal->num_layers : 1;
      const TemporalPatternFrame f =
          TemporalPatternAt(temporal_layers, info.temporal ? info.temporal->index_in_pattern : 0);
      const bool inter_layer = sid > 0 && info.inter_layer_predicted;
      rest[0] |= 0x20;
      rest.insert(rest.end(), {static_cast<uint8_t>(f.temporal_idx << 5 | (!info.key && f.up_switch ? 0x10 : 0) |
                                                    sid << 1 | (inter_layer ? 1 : 0)),
                               info.temporal ? info.temporal->tl0_pic_idx : uint8_t{0}});
    }
    std::vector<uint8_t> first = rest;
    first[0] |= 0x08;
    if (info.key && sid == 0) {
      first[0] |= 0x02;
      // N_S (spatial layers - 1), Y (sizes follow, each layer twice the one below), G (a group of
      // pictures follows): the pictures of the temporal pattern, each with TID, U, R = 1 and the
      // distance to the picture it predicts from.
      first.push_back(static_cast<uint8_t>((spatial - 1) << 5 | 0x18));
      for (int l = 0; l < spatial; ++l) {
        const int w = info.width >> (spatial - 1 - l), h = info.height >> (spatial - 1 - l);
        first.insert(first.end(), {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), static_cast<uint8_t>(h >> 8),
                                   static_cast<uint8_t>(h)});
      }
      const int layers = info.temporal ? info.temporal->num_layers : 1;
      const int n = TemporalPatternLength(layers);
      first.push_back(static_cast<uint8_t>(n));
      for (int i = 0; i < n; ++i) {
        const TemporalPatternFrame f = TemporalPatternAt(layers, i);
        const bool up = f.up_switch || n == 1;  // a single layer can always switch up
        first.insert(first.end(), {static_cast<uint8_t>(f.temporal_idx << 5 | (up ? 0x10 : 0) | 0x04),
                                   static_cast<uint8_t>(f.reference_distance)});
      }
    }
    std::vector<std::vector<uint8_t>> packets = Split(layer_frames[sid], max_payload, first, rest, 0x04);
    if (packets.empty()) return {};
    for (auto& p : packets) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace lumeric
