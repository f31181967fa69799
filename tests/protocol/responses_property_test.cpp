// Random records of every message the service sends: the reader gives back the record the writer
// wrote, as a nested record and, for the three whole units, through their top-level readers.
#include <gtest/gtest.h>

#include "response_walk.h"

namespace velmora_protocol::testing {
namespace {

template <class M>
void check_round_trip(Random& r) {
  for (int i = 0; i < 200; ++i) {
    const M m = random_record<M>(r);
    const Buffer body = encode_to_vec(m);
    Buffer framed;
    encode_varint(body.size(), framed);
    framed.insert(framed.end(), body.begin(), body.end());
    DecodeInput in(framed.data(), framed.size());
    M back{};
    DecodeStatus s = back.merge(WireType::LengthDelimited, in, kTopLevelBudget);
    ASSERT_TRUE(s.ok()) << Table<M>::name << ": " << s.error().to_string();
    ASSERT_TRUE(in.empty());
    ASSERT_TRUE(equal(m, back)) << Table<M>::name << ": " << to_json(m) << " read back as " << to_json(back);
  }
}

template <class... M>
void check_all(TypeList<M...>, Random& r) {
  (check_round_trip<M>(r), ...);
}

TEST(ResponseProperty, ReadersReadBackWhatWasWritten) {
  Random r(0x7e57);
  check_all(ResponseRecords{}, r);
}

template <class M, class Decode>
void check_top_level(Random& r, Decode decode) {
  for (int i = 0; i < 500; ++i) {
    const M m = random_record<M>(r);
    const Buffer bytes = encode_to_vec(m);
    auto back = decode(bytes);
    ASSERT_TRUE(back.ok()) << Table<M>::name << ": " << back.error().to_string();
    ASSERT_TRUE(equal(m, back.value())) << to_json(m) << " read back as " << to_json(back.value());
  }
}

TEST(ResponseProperty, TopLevelReadersReadBackWhatWasWritten) {
  Random r(0xda7a);
  check_top_level<SignalResponse>(r,
                                  [](const Buffer& b) { return SignalResponse::decode(b.data(), b.size()); });
  // The data-channel units both from bytes and from a shared run (whose payloads are slices of it).
  check_top_level<DataPacket>(r, [](const Buffer& b) { return decode_data_packet(b.data(), b.size()); });
  check_top_level<DataPacket>(r, [](const Buffer& b) { return decode_data_packet(SharedBytes(b)); });
  check_top_level<EncryptedPacketPayload>(
      r, [](const Buffer& b) { return decode_encrypted_packet_payload(b.data(), b.size()); });
  check_top_level<EncryptedPacketPayload>(
      r, [](const Buffer& b) { return decode_encrypted_packet_payload(SharedBytes(b)); });
}

}  // namespace
}  // namespace velmora_protocol::testing
