// The seeds of a fuzz target: each target defines `seeds()`, the inputs its tests send (built with the
// same encoders), and `<target> -write_seeds=DIR` writes them as files of DIR and exits. The build does
// so after linking, into the folder ctest hands the target with its corpus.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora_fuzz {

using Seed = std::vector<uint8_t>;

std::vector<Seed> seeds();

inline Seed seed_of(std::string_view text) { return Seed(text.begin(), text.end()); }

}  // namespace velmora_fuzz
