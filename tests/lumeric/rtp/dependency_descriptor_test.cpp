/*
 * Checks the dependency structure of temporal layers, then its way through the descriptor writer
 * and parser. A key frame's descriptor carries the structure and parses with no prior knowledge,
 * while later ones name only a template and need the structure passed in. The remaining tests
 * cover input that must be refused and pseudo-random bytes, where a structure that was read and
 * can be written must read back equal.
 */
#include "lumeric/rtp/dependency_descriptor.h"

#include <gtest/gtest.h>

#include "lumeric/api/video/temporal_layers.h"

namespace lumeric {
namespace {

using DTI = DecodeTargetIndication;

TEST(DependencyDescriptor, TheL1T3StructureDescribesThePattern) {
  const FrameDependencyStructure s = TemporalLayersStructure(3);
  EXPECT_EQ(s.num_decode_targets, 3);
  EXPECT_EQ(s.num_chains, 1);
  ASSERT_EQ(s.templates.size(), 5u);
  // Templates are ordered by temporal layer, not by place in the pattern. Both diffs count frames
  // backwards: the second layer 2 frame, at place 3, refers to place 2 (frame diff 1), while the
  // last base frame on the chain is at place 0 (chain diff 3).
  struct Expected {
    int temporal_id;
    std::vector<DTI> dtis;
    std::vector<int> frame_diffs;
    int chain_diff;
  } expected[] = {
      {0, {DTI::kSwitch, DTI::kSwitch, DTI::kSwitch}, {}, 0},                        // key frame
      {0, {DTI::kSwitch, DTI::kSwitch, DTI::kSwitch}, {4}, 4},                       // base
      {1, {DTI::kNotPresent, DTI::kDiscardable, DTI::kSwitch}, {2}, 2},              // layer 1
      {2, {DTI::kNotPresent, DTI::kNotPresent, DTI::kDiscardable}, {1}, 1},          // first layer 2
      {2, {DTI::kNotPresent, DTI::kNotPresent, DTI::kDiscardable}, {1}, 3},          // second layer 2
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.templates[i].temporal_id, expected[i].temporal_id);
    EXPECT_EQ(s.templates[i].dtis, expected[i].dtis);
    EXPECT_EQ(s.templates[i].frame_diffs, expected[i].frame_diffs);
    EXPECT_EQ(s.templates[i].chain_diffs, std::vector<int>{expected[i].chain_diff});
  }
  // Pattern places 0, 1, 2, 3 use templates 1, 3, 2, 4; a key frame template 0.
  EXPECT_EQ(TemplateIndexForFrame(3, 0, true), 0);
  for (int place = 0; place < 4; ++place)
    EXPECT_EQ(TemplateIndexForFrame(3, place, false), (std::vector<int>{1, 3, 2, 4})[static_cast<size_t>(place)]);
}

TEST(DependencyDescriptor, WrittenDescriptorsParseBack) {
  for (int layers : {1, 2, 3}) {
    SCOPED_TRACE(layers);
    FrameDependencyStructure s = TemporalLayersStructure(layers);
    // With three layers the five templates get ids 60, 61, 62, 63 and 0, so the parser has to undo
    // the wrap to find template 4.
    s.template_id_offset = 60;  // template ids wrap past 63
    const std::vector<uint8_t> key = WriteDependencyDescriptor(s, {true, false, 0xFFFE, 0, true});
    // The structure of up to three temporal layers fits the one-byte header extension form.
    EXPECT_LE(key.size(), 16u);
    auto parsed = ParseDependencyDescriptor(key, nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->start_of_frame);
    EXPECT_FALSE(parsed->end_of_frame);
    EXPECT_EQ(parsed->frame_number, 0xFFFE);
    ASSERT_TRUE(parsed->attached_structure);
    EXPECT_EQ(*parsed->attached_structure, s);
    EXPECT_EQ(parsed->frame, s.templates[0]);

    for (int place = 0; place < TemporalPatternLength(layers); ++place) {
      const int index = TemplateIndexForFrame(layers, place, false);
      const std::vector<uint8_t> delta = WriteDependencyDescriptor(s, {false, true, 7, index, false});
      // Three bytes hold just the mandatory fields: start and end flags, a 6-bit template id and a
      // 16-bit frame number.
      EXPECT_EQ(delta.size(), 3u);
      auto p = ParseDependencyDescriptor(delta, &s);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->frame, s.templates[static_cast<size_t>(index)]);
      EXPECT_EQ(p->frame.temporal_id, TemporalPatternAt(layers, place).temporal_idx);
      EXPECT_FALSE(ParseDependencyDescriptor(delta, nullptr)) << "no structure known";
    }
  }
}

TEST(DependencyDescriptor, RefusesWhatItCannotWriteOrRead) {
  FrameDependencyStructure s = TemporalLayersStructure(3);
  EXPECT_TRUE(WriteDependencyDescriptor(s, {true, true, 1, 5, false}).empty()) << "no such template";
  FrameDependencyStructure unordered = s;
  // The temporal ids now run 0, 0, 2, 1, 2. The format can only stay on a layer or step up to the
  // next, so it has no code for going from 2 back to 1.
  std::swap(unordered.templates[2], unordered.templates[3]);
  EXPECT_TRUE(WriteDependencyDescriptor(unordered, {true, true, 1, 0, true}).empty());
  FrameDependencyStructure far = s;
  // A template stores each frame diff minus one in four bits, so 16 is the largest that fits.
  far.templates[1].frame_diffs = {17};
  EXPECT_TRUE(WriteDependencyDescriptor(far, {true, true, 1, 0, true}).empty());

  const std::vector<uint8_t> key = WriteDependencyDescriptor(s, {true, true, 1, 0, true});
  // Every proper prefix must fail, the empty one included.
  for (size_t n = 0; n < key.size(); ++n) EXPECT_FALSE(ParseDependencyDescriptor(std::span(key).first(n), nullptr)) << n;
  FrameDependencyStructure small = TemporalLayersStructure(1);  // two templates
  // The descriptor names template 4 and brings no structure, so it is looked up among the two
  // templates of the small one.
  EXPECT_FALSE(ParseDependencyDescriptor(WriteDependencyDescriptor(s, {true, true, 1, 4, false}), &small));
}

// Arbitrary bytes (a descriptor from the network): read within bounds, and a structure read from them
// writes back to the same structure.
TEST(DependencyDescriptor, ArbitraryBytesReadSafelyAndStructuresWriteBack) {
  const FrameDependencyStructure known = TemporalLayersStructure(3);
  uint32_t seed = 12345;
  auto next = [&seed] {
    // A fixed seed and unsigned wrap-around give the same bytes on every run. The result is taken
    // from bit 16 up because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  int structures = 0;
  for (int round = 0; round < 5000; ++round) {
    std::vector<uint8_t> bytes(next() % 48);
    for (auto& b : bytes) b = next();
    // The top bit of the fourth byte, the first after the mandatory fields, announces an attached
    // structure.
    if (bytes.size() > 3 && round % 2) bytes[3] |= 0x80;  // often with a structure
    auto parsed = ParseDependencyDescriptor(bytes, round % 3 ? &known : nullptr);
    if (!parsed || !parsed->attached_structure) continue;
    const FrameDependencyStructure& s = *parsed->attached_structure;
    const std::vector<uint8_t> again = WriteDependencyDescriptor(s, {true, true, 1, 0, true});
    if (again.empty()) continue;  // chains or diffs it does not write
    ++structures;
    auto reread = ParseDependencyDescriptor(again, nullptr);
    ASSERT_TRUE(reread && reread->attached_structure);
    EXPECT_EQ(*reread->attached_structure, s);
  }
  // Without this the test would also pass if no round ever got as far as the comparison.
  EXPECT_GT(structures, 0);
}

}  // namespace
}  // namespace lumeric
