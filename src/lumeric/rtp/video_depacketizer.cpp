#include "lumeric/rtp/video_depacketizer.h"

#include "lumeric/rtp/av1_packetizer.h"

namespace lumeric {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr int kNalIdr = 5, kNalSps = 7, kNalAud = 9, kNalStapA = 24, kNalFuA = 28;

// Whether a NAL unit surely begins an access unit: a delimiter or a sequence parameter set. A slice
// does not tell (parameter sets may come before it), nor do a PPS or SEI (a frame's may follow its SPS).
bool BeginsAccessUnit(int type) { return type == kNalAud || type == kNalSps; }

void AddNal(DepacketizedPayload& out, std::span<const uint8_t> nal, bool& first) {
  const int type = nal[0] & 0x1F;
  if (first) out.frame_start = BeginsAccessUnit(type);
  first = false;
  if (type == kNalIdr || type == kNalSps) out.key_frame = true;
  out.bytes.insert(out.bytes.end(), std::begin(kStartCode), std::end(kStartCode));
  out.bytes.insert(out.bytes.end(), nal.begin(), nal.end());
}

// The picture id of a VP8 or VP9 descriptor at `pos`: 7 bits in one byte, or 15 in two when the first
// byte's top bit is set. Moves `pos` past it; false when the payload ends before it does.
bool ReadPictureId(std::span<const uint8_t> p, size_t& pos, DepacketizedPayload& out) {
  if (pos >= p.size()) return false;
  if (p[pos] & 0x80) {
    if (pos + 1 >= p.size()) return false;
    out.picture_id = static_cast<uint16_t>((p[pos] & 0x7F) << 8 | p[pos + 1]);
    out.picture_id_bits = 15;
    pos += 2;
  } else {
    out.picture_id = p[pos++] & 0x7F;
    out.picture_id_bits = 7;
  }
  return true;
}

}  // namespace

std::optional<DepacketizedPayload> DepacketizeH264(std::span<const uint8_t> p) {
  if (p.empty() || (p[0] & 0x80)) return std::nullopt;
  DepacketizedPayload out;
  const int type = p[0] & 0x1F;
  bool first = true;
  if (type >= 1 && type <= 23) {
    AddNal(out, p, first);
  } else if (type == kNalStapA) {
    size_t pos = 1;
    while (pos < p.size()) {
      if (p.size() - pos < 2) return std::nullopt;
      const size_t size = size_t{p[pos]} << 8 | p[pos + 1];
      pos += 2;
      if (size == 0 || size > p.size() - pos) return std::nullopt;
      AddNal(out, p.subspan(pos, size), first);
      pos += size;
    }
    if (first) return std::nullopt;  // no NAL unit in it
  } else if (type == kNalFuA) {
    if (p.size() < 3) return std::nullopt;
    const bool start = p[1] & 0x80;
    const int nal_type = p[1] & 0x1F;
    if (start) {
      const uint8_t header = static_cast<uint8_t>((p[0] & 0xE0) | nal_type);
      out.frame_start = BeginsAccessUnit(nal_type);
      out.key_frame = nal_type == kNalIdr;
      out.bytes.insert(out.bytes.end(), std::begin(kStartCode), std::end(kStartCode));
      out.bytes.push_back(header);
    }
    out.bytes.insert(out.bytes.end(), p.begin() + 2, p.end());
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<DepacketizedPayload> DepacketizeVp8(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  DepacketizedPayload out;
  size_t pos = 1;
  const bool x = p[0] & 0x80, s = p[0] & 0x10;
  const int partition = p[0] & 0x07;
  if (x) {
    if (pos >= p.size()) return std::nullopt;
    const uint8_t ext = p[pos++];
    const bool i = ext & 0x80, l = ext & 0x40, t = ext & 0x20, k = ext & 0x10;
    if (i && !ReadPictureId(p, pos, out)) return std::nullopt;
    if (l) {
      if (pos >= p.size()) return std::nullopt;
      out.tl0_pic_idx = p[pos++];
    }
    if (t || k) {
      if (pos >= p.size()) return std::nullopt;
      if (t) {
        out.temporal_idx = p[pos] >> 6;
        out.layer_sync = p[pos] & 0x20;
      }
      ++pos;
    }
  }
  if (pos >= p.size()) return std::nullopt;  // no byte of the frame
  out.frame_start = s && partition == 0;
  const std::span<const uint8_t> data = p.subspan(pos);
  if (out.frame_start && !(data[0] & 0x01)) {
    // A key frame: the frame tag (3 bytes), the start code 9d 01 2a, 14-bit width and height.
    out.key_frame = true;
    if (data.size() >= 10 && data[3] == 0x9d && data[4] == 0x01 && data[5] == 0x2a) {
      out.width = (data[6] | data[7] << 8) & 0x3FFF;
      out.height = (data[8] | data[9] << 8) & 0x3FFF;
    }
  }
  out.bytes.assign(data.begin(), data.end());
  return out;
}

std::optional<DepacketizedPayload> DepacketizeVp9(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  DepacketizedPayload out;
  const uint8_t h = p[0];
  const bool i = h & 0x80, inter_pic = h & 0x40, l = h & 0x20, f = h & 0x10, b = h & 0x08, e = h & 0x04,
             v = h & 0x02;
  size_t pos = 1;
  auto need = [&](size_t n) { return p.size() - pos >= n; };
  if (i && !ReadPictureId(p, pos, out)) return std::nullopt;
  if (l) {
    if (!need(1)) return std::nullopt;
    out.temporal_idx = p[pos] >> 5;
    out.spatial_idx = (p[pos] >> 1) & 0x07;
    ++pos;
    if (!f) {
      if (!need(1)) return std::nullopt;
      out.tl0_pic_idx = p[pos++];
    }
  }
  out.flexible = f;
  if (f && inter_pic) {
    // Up to three reference differences (7 bits), each with N when another follows.
    for (int n = 0;; ++n) {
      if (n == 3 || !need(1)) return std::nullopt;
      const uint8_t r = p[pos++];
      out.reference_diffs.push_back(r >> 1);
      if (!(r & 0x01)) break;
    }
  }
  if (v) {
    if (!need(1)) return std::nullopt;
    const uint8_t ss = p[pos++];
    const int layers = (ss >> 5) + 1;
    const bool y = ss & 0x10, g = ss & 0x08;
    if (y) {
      if (!need(4 * static_cast<size_t>(layers))) return std::nullopt;
      for (int k = 0; k < layers; ++k, pos += 4) {
        // The largest layer's size is the picture's.
        out.width = p[pos] << 8 | p[pos + 1];
        out.height = p[pos + 2] << 8 | p[pos + 3];
      }
    }
    if (g) {
      if (!need(1)) return std::nullopt;
      const int pictures = p[pos++];
      std::vector<Vp9GroupPicture> group;
      for (int k = 0; k < pictures; ++k) {
        if (!need(1)) return std::nullopt;
        Vp9GroupPicture picture;
        picture.temporal_idx = p[pos] >> 5;
        const int refs = (p[pos++] >> 2) & 0x03;
        if (!need(static_cast<size_t>(refs))) return std::nullopt;
        for (int r = 0; r < refs; ++r) picture.reference_diffs.push_back(p[pos++]);
        group.push_back(std::move(picture));
      }
      out.group_of_frames = std::move(group);
    }
  }
  if (!need(1)) return std::nullopt;
  out.frame_start = b && out.spatial_idx == 0;
  out.key_frame = out.frame_start && !inter_pic;
  out.end_of_layer = e;
  out.bytes.assign(p.begin() + static_cast<long>(pos), p.end());
  return out;
}

std::optional<DepacketizedPayload> DepacketizeAv1(std::span<const uint8_t> p) {
  if (p.size() < 2) return std::nullopt;
  DepacketizedPayload out;
  // The aggregation header does not tell where a frame starts (a packet after the first may begin
  // with a whole OBU too), except N: a new coded video sequence starts with a key frame.
  out.key_frame = p[0] & 0x08;
  out.frame_start = out.key_frame;
  out.bytes.assign(p.begin(), p.end());
  return out;
}

std::optional<DepacketizedPayload> Depacketize(VideoCodecType codec, std::span<const uint8_t> payload) {
  switch (codec) {
    case VideoCodecType::kH264: return DepacketizeH264(payload);
    case VideoCodecType::kVP8: return DepacketizeVp8(payload);
    case VideoCodecType::kVP9: return DepacketizeVp9(payload);
    case VideoCodecType::kAV1: return DepacketizeAv1(payload);
    default: return std::nullopt;
  }
}

namespace {

// An OBU element (header, extension, payload without size) written back with its size field.
bool AppendObu(const std::vector<uint8_t>& element, std::vector<uint8_t>& out) {
  if (element.empty() || (element[0] & 0x80)) return false;
  const uint8_t header = element[0];
  const size_t header_size = (header & 0x04) ? 2 : 1;
  if (element.size() < header_size) return false;
  if (header & 0x02) {  // it kept its size field: take it as it is
    out.insert(out.end(), element.begin(), element.end());
    return true;
  }
  const int type = (header >> 3) & 0x0F;
  if (type == kAv1ObuTemporalDelimiter) return true;
  out.push_back(static_cast<uint8_t>(header | 0x02));
  if (header_size == 2) out.push_back(element[1]);
  WriteLeb128(element.size() - header_size, out);
  out.insert(out.end(), element.begin() + static_cast<long>(header_size), element.end());
  return true;
}

std::optional<std::vector<uint8_t>> AssembleAv1(const std::vector<const DepacketizedPayload*>& parts) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> element;  // the OBU being put together
  bool open = false;             // it goes on in the next packet
  for (const DepacketizedPayload* part : parts) {
    const std::vector<uint8_t>& p = part->bytes;
    if (p.empty()) return std::nullopt;
    const bool z = p[0] & 0x80, y = p[0] & 0x40;
    const int w = (p[0] >> 4) & 0x03;
    if (z != open) return std::nullopt;
    size_t pos = 1;
    for (int index = 0; pos < p.size(); ++index) {
      size_t size = p.size() - pos;
      const bool last_by_count = w != 0 && index == w - 1;
      if (!last_by_count) {
        auto leb = ReadLeb128(std::span(p).subspan(pos));
        if (!leb || leb->first > p.size() - pos - leb->second) return std::nullopt;
        pos += leb->second;
        size = static_cast<size_t>(leb->first);
      }
      element.insert(element.end(), p.begin() + static_cast<long>(pos), p.begin() + static_cast<long>(pos + size));
      pos += size;
      const bool continues = y && pos == p.size();
      if (!continues) {
        if (!element.empty() && !AppendObu(element, out)) return std::nullopt;
        element.clear();
      }
      if (last_by_count) break;
    }
    if (pos != p.size()) return std::nullopt;
    open = y;
  }
  if (open || out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> AssembleFrame(VideoCodecType codec,
                                                  const std::vector<const DepacketizedPayload*>& parts) {
  if (parts.empty()) return std::nullopt;
  if (codec == VideoCodecType::kAV1) return AssembleAv1(parts);
  std::vector<uint8_t> out;
  size_t total = 0;
  for (const auto* p : parts) total += p->bytes.size();
  out.reserve(total);
  for (const auto* p : parts) out.insert(out.end(), p->bytes.begin(), p->bytes.end());
  return out;
}

}  // namespace lumeric
