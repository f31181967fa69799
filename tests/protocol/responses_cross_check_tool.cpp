// The C++ half of the cross-check for the messages the service sends (the same script drives it):
//   write DIR   random records of every response message: NAME.I.bin (our bytes) and NAME.I.json
//   verify DIR  reads every NAME.I.py.bin, written by the other implementation from the JSON form,
//               with our readers (the envelope through its top-level reader) and compares records
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "response_walk.h"

namespace velmora_protocol::testing {
namespace {

constexpr int kCases = 40;

template <class M>
DecodeStatus read_back(const Buffer& body, M& back) {
  if constexpr (std::is_same_v<M, SignalResponse>) {
    auto r = SignalResponse::decode(body.data(), body.size());
    if (!r.ok()) return DecodeError(r.error());
    back = std::move(r).value();
    return {};
  } else {
    Buffer framed;
    encode_varint(body.size(), framed);
    framed.insert(framed.end(), body.begin(), body.end());
    DecodeInput in(framed.data(), framed.size());
    return back.merge(WireType::LengthDelimited, in, kTopLevelBudget);
  }
}

template <class M>
bool run(bool write, const std::string& dir, Random& r) {
  bool ok = true;
  for (int i = 0; i < kCases; ++i) {
    const M m = random_record<M>(r);
    const std::string base = dir + "/" + Table<M>::name + "." + std::to_string(i);
    if (write) {
      const Buffer bytes = encode_to_vec(m);
      const std::string json = to_json(m);
      std::ofstream(base + ".bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
      std::ofstream(base + ".json", std::ios::binary) << json;
      continue;
    }
    std::ifstream f(base + ".py.bin", std::ios::binary);
    const Buffer body{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    M back{};
    DecodeStatus s = read_back(body, back);
    if (!f || !s.ok() || !equal(m, back)) {
      std::cerr << base << ": " << (!f ? "missing" : s.ok() ? "read back as " + to_json(back) : s.error().to_string())
                << "\n  expected " << to_json(m) << "\n";
      ok = false;
    }
  }
  return ok;
}

template <class... M>
bool run_all(TypeList<M...>, bool write, const std::string& dir) {
  Random r(0x2e5b0);
  return (run<M>(write, dir, r) & ...);
}

}  // namespace
}  // namespace velmora_protocol::testing

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "write" && command != "verify") {
    std::cerr << "usage: " << argv[0] << " write|verify DIR\n";
    return 2;
  }
  using namespace velmora_protocol::testing;
  return run_all(ResponseRecords{}, command == "write", argv[2]) ? 0 : 1;
}
