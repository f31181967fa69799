// Any bytes read as a data-channel message or as a decrypted payload give a record or a decode
// error, never a crash; a packet that was read writes out to bytes that read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/messages/responses.h"
#include "response_walk.h"
#include "seeds.h"

namespace {

template <class Record, class Decode>
void check(const uint8_t* data, size_t size, Decode decode) {
  auto first = decode(data, size);
  if (!first.ok()) {
    if (first.error().to_string().empty()) std::abort();
    return;
  }
  const velmora_protocol::Buffer bytes = velmora_protocol::encode_to_vec<Record>(first.value());
  auto second = decode(bytes.data(), bytes.size());
  if (!second.ok() || second.value().encoded_len() != bytes.size()) std::abort();
}

}  // namespace

// Data packets and decrypted payloads of every kind, filled at random as the readers' property tests
// fill them.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  using namespace velmora_protocol;
  testing::Random r(0x5eed);
  std::vector<Seed> out;
  for (int i = 0; i < 100; ++i) out.push_back(encode_to_vec(testing::random_record<DataPacket>(r)));
  for (int i = 0; i < 40; ++i) out.push_back(encode_to_vec(testing::random_record<EncryptedPacketPayload>(r)));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora_protocol;
  auto packet = [](const uint8_t* d, size_t n) { return decode_data_packet(d, n); };
  auto payload = [](const uint8_t* d, size_t n) { return decode_encrypted_packet_payload(d, n); };
  // As received: the bytes in a shared run of their own, which the payloads slice.
  auto shared_packet = [](const uint8_t* d, size_t n) {
    return decode_data_packet(SharedBytes::copy_of(d, n));
  };
  auto shared_payload = [](const uint8_t* d, size_t n) {
    return decode_encrypted_packet_payload(SharedBytes::copy_of(d, n));
  };
  check<DataPacket>(data, size, packet);
  check<DataPacket>(data, size, shared_packet);
  check<EncryptedPacketPayload>(data, size, payload);
  check<EncryptedPacketPayload>(data, size, shared_payload);
  return 0;
}
