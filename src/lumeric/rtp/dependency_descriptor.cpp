/*
 * Writes and parses dependency descriptors bit by bit, and builds the template structure for
 * temporal layer patterns. WriteDependencyDescriptor checks the structure with Writable, writes
 * the three mandatory bytes and, if asked, appends the structure through WriteStructure.
 * ReadStructure mirrors WriteStructure field by field, so a change of order or width in one needs
 * the same change in the other. A reader keeps the structure it got attached and passes it as
 * `known` for later descriptors that carry none. TemporalLayersStructure and TemplateIndexForFrame
 * both number templates by PlacesByLayer, which keeps the index and the structure in step.
 */
#include "lumeric/rtp/dependency_descriptor.h"

#include <algorithm>
#include <numeric>

#include "lumeric/api/video/temporal_layers.h"

namespace lumeric {

namespace {

// Packs bits with the most significant first. A zero byte is appended whenever a new one is begun,
// so the unused bits of the last byte stay zero as padding.
class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (bit_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bit_ % 8));
      ++bit_;
    }
  }
  // Non-symmetric: a value below n in as few bits as that allows.
  void NonSymmetric(uint32_t value, uint32_t n) {
    int w = 0;
    for (uint32_t x = n; x != 0; x >>= 1) ++w;
    // The first m values save a bit. For n = 5, w is 3 and m is 3: values 0 to 2 take two bits,
    // while 3 is written as 110 and 4 as 111. For n = 1 nothing is written at all.
    const uint32_t m = (1u << w) - n;
    if (value < m) {
      Bits(value, w - 1);
    } else {
      Bits((value + m) >> 1, w - 1);
      Bits((value + m) & 1, 1);
    }
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t bit_ = 0;
};

// Reads what BitWriter packs. Running past the end sets a flag that stays set and yields 0, so
// callers can make a run of reads and check failed() once afterwards, but loops driven by read
// values must check it themselves.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint32_t Bits(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      if (bit_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      v = v << 1 | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1);
      ++bit_;
    }
    return v;
  }
  uint32_t NonSymmetric(uint32_t n) {
    int w = 0;
    for (uint32_t x = n; x != 0; x >>= 1) ++w;
    const uint32_t m = (1u << w) - n;
    const uint32_t v = Bits(w - 1);
    if (v < m) return v;
    // Undoes the long form: for n = 5 the prefix 11 gives v = 3, and 6 - 3 plus the next bit gives
    // 3 or 4.
    return (v << 1) - m + Bits(1);
  }
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t bit_ = 0;
  bool failed_ = false;
};

// Checks that each value fits the bits WriteStructure gives it. BitWriter drops higher bits
// silently, so an unchecked value would come out as a different one.
bool Writable(const FrameDependencyStructure& s) {
  const size_t dts = static_cast<size_t>(s.num_decode_targets);
  if (s.template_id_offset < 0 || s.template_id_offset > 63 || dts < 1 || dts > 32 || s.templates.empty() ||
      s.templates.size() > 64 || s.num_chains < 0 || s.num_chains > s.num_decode_targets)
    return false;
  if (s.num_chains > 0 && s.decode_target_protected_by_chain.size() != dts) return false;
  // Without chains the list is not written, so zeros in it are let through.
  for (int c : s.decode_target_protected_by_chain)
    if (c < 0 || c >= std::max(1, s.num_chains)) return false;
  for (size_t i = 0; i < s.templates.size(); ++i) {
    const FrameDependencyTemplate& t = s.templates[i];
    if (t.dtis.size() != dts || t.chain_diffs.size() != static_cast<size_t>(s.num_chains)) return false;
    // Written as d - 1 in four bits, hence 1 to 16; chain diffs are written as they are, hence 0
    // to 15.
    for (int d : t.frame_diffs)
      if (d < 1 || d > 16) return false;
    for (int d : t.chain_diffs)
      if (d < 0 || d > 15) return false;
    // Layer ids are not written, only the step from one template to the next. The reader starts at
    // layer 0/0, so the first template must be there, and each later one must stay, go up one
    // temporal layer, or open the next spatial layer at temporal 0.
    if (i == 0) {
      if (t.spatial_id != 0 || t.temporal_id != 0) return false;
      continue;
    }
    const FrameDependencyTemplate& p = s.templates[i - 1];
    const bool same = t.spatial_id == p.spatial_id && t.temporal_id == p.temporal_id;
    const bool next_temporal = t.spatial_id == p.spatial_id && t.temporal_id == p.temporal_id + 1;
    const bool next_spatial = t.spatial_id == p.spatial_id + 1 && t.temporal_id == 0;
    if (!same && !next_temporal && !next_spatial) return false;
  }
  return true;
}

void WriteStructure(const FrameDependencyStructure& s, BitWriter& w) {
  w.Bits(static_cast<uint32_t>(s.template_id_offset), 6);
  w.Bits(static_cast<uint32_t>(s.num_decode_targets - 1), 5);
  for (size_t i = 0; i < s.templates.size(); ++i) {
    // Templates on temporal layers 0, 0 and 1 give the codes 0, 1, 3.
    uint32_t next = 3;  // no more templates
    if (i + 1 < s.templates.size()) {
      const FrameDependencyTemplate& a = s.templates[i];
      const FrameDependencyTemplate& b = s.templates[i + 1];
      next = b.spatial_id == a.spatial_id ? (b.temporal_id == a.temporal_id ? 0 : 1) : 2;
    }
    w.Bits(next, 2);
  }
  for (const FrameDependencyTemplate& t : s.templates)
    for (DecodeTargetIndication d : t.dtis) w.Bits(static_cast<uint32_t>(d), 2);
  for (const FrameDependencyTemplate& t : s.templates) {
    // Each diff is announced by a 1 bit and a 0 bit ends the list: a diff of 4 is 1 then 0011.
    for (int d : t.frame_diffs) {
      w.Bits(1, 1);
      w.Bits(static_cast<uint32_t>(d - 1), 4);
    }
    w.Bits(0, 1);
  }
  // The count may be anything from 0 to the number of decode targets, so there is one more
  // possible value than there are targets.
  w.NonSymmetric(static_cast<uint32_t>(s.num_chains), static_cast<uint32_t>(s.num_decode_targets + 1));
  if (s.num_chains > 0) {
    for (int c : s.decode_target_protected_by_chain)
      w.NonSymmetric(static_cast<uint32_t>(c), static_cast<uint32_t>(s.num_chains));
    for (const FrameDependencyTemplate& t : s.templates)
      for (int d : t.chain_diffs) w.Bits(static_cast<uint32_t>(d), 4);
  }
  w.Bits(0, 1);  // no render resolutions: the bit stream carries the frame size
}

std::optional<FrameDependencyStructure> ReadStructure(BitReader& r) {
  FrameDependencyStructure s;
  s.template_id_offset = static_cast<int>(r.Bits(6));
  s.num_decode_targets = static_cast<int>(r.Bits(5)) + 1;
  int spatial = 0, temporal = 0;
  for (;;) {
    // The failure check is needed here because a failed read returns 0, which also means "another
    // template on the same layer".
    if (r.failed() || s.templates.size() >= 64) return std::nullopt;
    FrameDependencyTemplate t;
    t.spatial_id = spatial;
    t.temporal_id = temporal;
    s.templates.push_back(t);
    const uint32_t next = r.Bits(2);
    if (next == 3) break;
    if (next == 1) ++temporal;
    if (next == 2) {
      temporal = 0;
      ++spatial;
    }
  }
  for (FrameDependencyTemplate& t : s.templates)
    for (int i = 0; i < s.num_decode_targets; ++i) t.dtis.push_back(static_cast<DecodeTargetIndication>(r.Bits(2)));
  // Past the end the flag reads as 0, which ends the list.
  for (FrameDependencyTemplate& t : s.templates) {
    while (r.Bits(1) && !r.failed()) t.frame_diffs.push_back(static_cast<int>(r.Bits(4)) + 1);
  }
  s.num_chains = static_cast<int>(r.NonSymmetric(static_cast<uint32_t>(s.num_decode_targets + 1)));
  if (s.num_chains > 0) {
    for (int i = 0; i < s.num_decode_targets; ++i)
      s.decode_target_protected_by_chain.push_back(static_cast<int>(r.NonSymmetric(static_cast<uint32_t>(s.num_chains))));
    for (FrameDependencyTemplate& t : s.templates)
      for (int i = 0; i < s.num_chains; ++i) t.chain_diffs.push_back(static_cast<int>(r.Bits(4)));
  }
  if (r.Bits(1)) {  // render resolutions, one per spatial layer: read past them
    // `spatial` still holds the last template's layer, the highest, as ids never go down. Each
    // layer takes 32 bits.
    for (int i = 0; i <= spatial; ++i) r.Bits(32);
  }
  if (r.failed()) return std::nullopt;
  return s;
}

}  // namespace

std::vector<uint8_t> WriteDependencyDescriptor(const FrameDependencyStructure& structure,
                                               const DependencyDescriptorFields& fields) {
  if (fields.template_index < 0 || static_cast<size_t>(fields.template_index) >= structure.templates.size() ||
      !Writable(structure))
    return {};
  BitWriter w;
  w.Bits(fields.start_of_frame ? 1 : 0, 1);
  w.Bits(fields.end_of_frame ? 1 : 0, 1);
  // Ids wrap at 64: with an offset of 62, template 3 is sent as id 1.
  w.Bits(static_cast<uint32_t>((fields.template_index + structure.template_id_offset) % 64), 6);
  w.Bits(fields.frame_number, 16);
  if (fields.attach_structure) {
    // Structure present; no active decode target mask (all active), no custom indications, diffs or chains.
    w.Bits(0b10000, 5);
    WriteStructure(structure, w);
  }
  return w.Take();
}

std::optional<ParsedDependencyDescriptor> ParseDependencyDescriptor(std::span<const uint8_t> bytes,
                                                                    const FrameDependencyStructure* known) {
  if (bytes.size() < 3) return std::nullopt;
  BitReader r(bytes);
  ParsedDependencyDescriptor out;
  out.start_of_frame = r.Bits(1);
  out.end_of_frame = r.Bits(1);
  const int template_id = static_cast<int>(r.Bits(6));
  out.frame_number = static_cast<uint16_t>(r.Bits(16));
  bool custom_dtis = false, custom_fdiffs = false, custom_chains = false;
  // A descriptor of exactly three bytes has no flags, so its frame is the template unchanged.
  if (bytes.size() > 3) {
    const bool structure_present = r.Bits(1);
    const bool active_targets_present = r.Bits(1);
    custom_dtis = r.Bits(1);
    custom_fdiffs = r.Bits(1);
    custom_chains = r.Bits(1);
    if (structure_present) {
      out.attached_structure = ReadStructure(r);
      if (!out.attached_structure) return std::nullopt;
    }
    const FrameDependencyStructure* s = out.attached_structure ? &*out.attached_structure : known;
    if (active_targets_present) {
      if (!s) return std::nullopt;
      // The mask has one bit per decode target, so its width is unknown without a structure. It is
      // read only to reach the fields behind it.
      r.Bits(s->num_decode_targets);
    }
  }
  const FrameDependencyStructure* s = out.attached_structure ? &*out.attached_structure : known;
  if (!s) return std::nullopt;
  // Takes the offset off again; adding 64 keeps the value from going negative: id 1 with an offset
  // of 62 gives template 3.
  const int index = (template_id + 64 - s->template_id_offset) % 64;
  if (static_cast<size_t>(index) >= s->templates.size()) return std::nullopt;
  // Starts from a copy of the template; the custom fields below then replace parts of it, in the
  // order they stand in the descriptor.
  out.frame = s->templates[static_cast<size_t>(index)];
  if (custom_dtis) {
    for (auto& d : out.frame.dtis) d = static_cast<DecodeTargetIndication>(r.Bits(2));
  }
  if (custom_fdiffs) {
    out.frame.frame_diffs.clear();
    // The two-bit size counts groups of four bits and 0 ends the list. A size of 2 reads eight
    // bits, so custom diffs can exceed the 16 a template allows.
    for (uint32_t size = r.Bits(2); size != 0 && !r.failed(); size = r.Bits(2))
      out.frame.frame_diffs.push_back(static_cast<int>(r.Bits(static_cast<int>(4 * size))) + 1);
  }
  if (custom_chains) {
    for (auto& d : out.frame.chain_diffs) d = static_cast<int>(r.Bits(8));
  }
  if (r.failed()) return std::nullopt;
  return out;
}

namespace {

// The pattern's places ordered by temporal layer (as templates must be), the first of each layer first.
std::vector<int> PlacesByLayer(int layers) {
  std::vector<int> places(static_cast<size_t>(TemporalPatternLength(layers)));
  std::iota(places.begin(), places.end(), 0);
  std::stable_sort(places.begin(), places.end(), [layers](int a, int b) {
    return TemporalPatternAt(layers, a).temporal_idx < TemporalPatternAt(layers, b).temporal_idx;
  });
  return places;
}

}  // namespace

FrameDependencyStructure TemporalLayersStructure(int num_temporal_layers) {
  const int length = TemporalPatternLength(num_temporal_layers);
  // A four-frame pattern has three layers; otherwise the length equals the layer count.
  const int layers = length == 4 ? 3 : length;
  FrameDependencyStructure s;
  s.num_decode_targets = layers;  // decode target d: temporal layers 0..d
  s.num_chains = 1;
  s.decode_target_protected_by_chain.assign(static_cast<size_t>(layers), 0);
  // The key frame's template has no frame diffs as it depends on no frame, and sits on layer 0, as
  // Writable demands of the first template.
  FrameDependencyTemplate key;
  key.dtis.assign(static_cast<size_t>(layers), DecodeTargetIndication::kSwitch);
  key.chain_diffs = {0};
  s.templates.push_back(key);
  for (int place : PlacesByLayer(layers)) {
    const TemporalPatternFrame f = TemporalPatternAt(layers, place);
    FrameDependencyTemplate t;
    t.temporal_id = f.temporal_idx;
    t.frame_diffs = {f.reference_distance};
    // In a pattern of four, places 1 to 3 lie that many frames after the base frame, while place 0
    // reaches back 4 to the previous one.
    t.chain_diffs = {place == 0 ? length : place};  // back to the base frame before it
    for (int dt = 0; dt < layers; ++dt) {
      if (f.temporal_idx > dt) {
        t.dtis.push_back(DecodeTargetIndication::kNotPresent);
        continue;
      }
      // Does a frame of this decode target predict from the slot this frame updates?
      bool referenced = false;
      // A negative update slot means the frame updates nothing, so the search is skipped and the
      // frame is discardable. Only users at layer dt or below count: a frame needed just by a
      // higher layer is still discardable for this target.
      for (int j = 0; j < length && f.update_slot >= 0; ++j) {
        const TemporalPatternFrame g = TemporalPatternAt(layers, j);
        referenced = referenced || (g.reference_slot == f.update_slot && g.temporal_idx <= dt);
      }
      t.dtis.push_back(!referenced ? DecodeTargetIndication::kDiscardable
                       : f.temporal_idx == 0 || f.up_switch ? DecodeTargetIndication::kSwitch
                                                            : DecodeTargetIndication::kRequired);
    }
    s.templates.push_back(std::move(t));
  }
  return s;
}

int TemplateIndexForFrame(int num_temporal_layers, int index_in_pattern, bool key_frame) {
  if (key_frame) return 0;
  const int length = TemporalPatternLength(num_temporal_layers);
  // The second modulo handles negative indexes: -1 in a pattern of four becomes place 3.
  const int place = ((index_in_pattern % length) + length) % length;
  const std::vector<int> places = PlacesByLayer(length == 4 ? 3 : length);
  // One is added because template 0 belongs to the key frame.
  return 1 + static_cast<int>(std::find(places.begin(), places.end(), place) - places.begin());
}

}  // namespace lumeric
