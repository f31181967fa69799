/*
 * Works out each frame's place in the repeating temporal pattern and the split of the rate,
 * folding any layer count outside 1 to 3 into a single layer first.
 */
#include "lumeric/api/video/temporal_layers.h"

#include <cstddef>

namespace lumeric {

namespace {

int Layers(int n) { return n == 2 || n == 3 ? n : 1; }

}  // namespace

bool IsTemporalLayersMode(ScalabilityMode mode) {
  return mode == ScalabilityMode::kL1T1 || mode == ScalabilityMode::kL1T2 || mode == ScalabilityMode::kL1T3;
}

int TemporalPatternLength(int num_temporal_layers) {
  const int n = Layers(num_temporal_layers);
  return n == 3 ? 4 : n;
}

TemporalPatternFrame TemporalPatternAt(int num_temporal_layers, int index) {
  const int n = Layers(num_temporal_layers);
  const int length = TemporalPatternLength(n);
  // The C++ remainder keeps the dividend's sign, so the second step brings a negative index into
  // range: with length 4, -1 stays -1 and then becomes 3.
  index = ((index % length) + length) % length;
  if (index == 0) return {0, length, false, 0, 0};
  if (n == 2) return {1, 1, true, 0, -1};
  switch (index) {
    case 1: return {2, 1, true, 0, -1};
    case 2: return {1, 2, true, 0, 1};
    default: return {2, 1, false, 1, -1};
  }
}

std::vector<uint32_t> SplitTemporalRate(int num_temporal_layers, uint32_t total_bps) {
  const int n = Layers(num_temporal_layers);
  // Shares of the whole: the base gets the most, as every other frame leans on it.
  static const std::vector<double> kShares[] = {{1.0}, {0.6, 0.4}, {0.4, 0.2, 0.4}};
  const std::vector<double>& shares = kShares[n - 1];
  std::vector<uint32_t> out;
  uint32_t given = 0;
  for (size_t i = 0; i < shares.size(); ++i) {
    // The last layer takes what is left, so truncation loses no bits: 1001 bps over three layers
    // gives 400, 200 and 401.
    const uint32_t part = i + 1 == shares.size() ? total_bps - given : static_cast<uint32_t>(total_bps * shares[i]);
    out.push_back(part);
    given += part;
  }
  return out;
}

}  // namespace lumeric
