// The benches' percentile: the value at `p` (0..1) of the sorted figures, 0 when there are none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmora::bench {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace velmora::bench
