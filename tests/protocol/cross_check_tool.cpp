// The C++ half of the cross-check with an independent Protocol Buffers implementation.
//   write DIR   writes random records of every message: NAME.I.bin (our bytes) and NAME.I.json
//   verify DIR  reads every NAME.I.py.bin (the same record written by the other implementation)
//               with our readers and compares it field by field with the record it came from
// Both commands regenerate the same records from one seed.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "record_walk.h"

namespace velmora_protocol::testing {
namespace {

constexpr int kCasesPerMessage = 40;
constexpr uint64_t kSeed = 0x5eed2026;

bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

template <class M>
bool run(const std::string& command, const std::string& dir, Random& r) {
  bool ok = true;
  for (int i = 0; i < kCasesPerMessage; ++i) {
    const M m = random_record<M>(r);
    const std::string base = dir + "/" + Table<M>::name + "." + std::to_string(i);
    if (command == "write") {
      const Buffer bytes = encode_to_vec(m);
      const std::string json = to_json(m);
      ok = write_file(base + ".bin", bytes.data(), bytes.size()) &&
           write_file(base + ".json", json.data(), json.size()) && ok;
    } else if constexpr (Readable<M>) {
      std::ifstream f(base + ".py.bin", std::ios::binary);
      if (!f) {
        std::cerr << base << ".py.bin: missing\n";
        ok = false;
        continue;
      }
      Buffer framed;
      const Buffer body{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      encode_varint(body.size(), framed);
      framed.insert(framed.end(), body.begin(), body.end());
      DecodeInput in(framed.data(), framed.size());
      M back{};
      DecodeStatus s = back.merge(WireType::LengthDelimited, in, kTopLevelBudget);
      if (!s.ok() || !equal(m, back)) {
        std::cerr << base << ": read back differs: " << (s.ok() ? to_json(back) : s.error().to_string())
                  << "\n  expected " << to_json(m) << "\n";
        ok = false;
      }
    }
  }
  return ok;
}

template <class... M>
bool run_all(TypeList<M...>, const std::string& command, const std::string& dir) {
  Random r(kSeed);
  bool ok = true;
  ((ok = run<M>(command, dir, r) && ok), ...);  // in list order, so both commands see the same records
  return ok;
}

}  // namespace
}  // namespace velmora_protocol::testing

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "write" && std::string(argv[1]) != "verify")) {
    std::cerr << "usage: " << argv[0] << " write|verify DIR\n";
    return 2;
  }
  using namespace velmora_protocol::testing;
  return run_all(AllRecords{}, argv[1], argv[2]) ? 0 : 1;
}
