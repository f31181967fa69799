// The strongest frequency in a second of 48 kHz samples, for tests that check which tone arrived.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumeric::testing {

// The frequency (1 Hz steps, 100-2000 Hz) with the most energy in the 48,000 samples from `from`.
inline double PeakFrequency(const std::vector<int16_t>& s, size_t from) {
  double best = 0, best_f = 0;
  for (int f = 100; f <= 2000; ++f) {
    double re = 0, im = 0;
    const double w = 2 * M_PI * f / 48000.0;
    for (size_t i = 0; i < 48000; ++i) {
      re += s[from + i] * std::cos(w * static_cast<double>(i));
      im += s[from + i] * std::sin(w * static_cast<double>(i));
    }
    const double p = re * re + im * im;
    if (p > best) best = p, best_f = f;
  }
  return best_f;
}

}  // namespace lumeric::testing
