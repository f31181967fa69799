// Linked into every fuzz target (cmake/VelmoraTargets.cmake): handles -write_seeds=DIR before
// libFuzzer reads its flags.
#include "seeds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr std::string_view kFlag = "-write_seeds=";
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg((*argv)[i]);
    if (arg.substr(0, kFlag.size()) != kFlag) continue;
    const std::string dir(arg.substr(kFlag.size()));
    const std::vector<velmora_fuzz::Seed> all = velmora_fuzz::seeds();
    for (size_t n = 0; n < all.size(); ++n) {
      const std::string path = dir + "/seed-" + std::to_string(n);
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(all[n].data(), 1, all[n].size(), f) != all[n].size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
      }
    }
    std::printf("%zu seeds written to %s\n", all.size(), dir.c_str());
    std::exit(0);
  }
  return 0;
}
