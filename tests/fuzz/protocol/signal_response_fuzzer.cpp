// Any bytes read as a signalling message give a record or a decode error, never a crash, and a
// record that was read writes out to bytes that read again to a record of the same size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/messages/responses.h"
#include "response_walk.h"
#include "seeds.h"

// Records of every kind the service sends, filled at random as the readers' property tests fill them.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  velmora_protocol::testing::Random r(0x5eed);
  std::vector<Seed> out;
  for (int i = 0; i < 150; ++i) {
    const auto m = velmora_protocol::testing::random_record<velmora_protocol::SignalResponse>(r);
    out.push_back(velmora_protocol::encode_to_vec(m));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora_protocol;
  auto first = SignalResponse::decode(data, size);
  if (!first.ok()) {
    if (first.error().to_string().empty()) std::abort();
    return 0;
  }
  const Buffer bytes = encode_to_vec(first.value());
  auto second = SignalResponse::decode(bytes.data(), bytes.size());
  if (!second.ok() || second.value().encoded_len() != bytes.size()) std::abort();
  return 0;
}
