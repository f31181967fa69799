// Random records of every message: encoded_len equals the bytes written (the reserved buffer is
// exactly full), and every record with a reader reads back to an equal record.

#include <gtest/gtest.h>

#include "record_walk.h"

namespace velmora_protocol::testing {
namespace {

template <class M>
void check_record(Random& r) {
  for (int i = 0; i < 300; ++i) {
    const M m = random_record<M>(r);
    Buffer out;
    const uint64_t len = m.encoded_len();
    out.reserve(len);
    const size_t capacity = out.capacity();
    m.encode_raw(out);
    ASSERT_EQ(out.size(), len) << Table<M>::name << " case " << i << ": " << to_json(m);
    ASSERT_EQ(out.capacity(), capacity) << Table<M>::name;
    if constexpr (Readable<M>) {
      Buffer framed;
      encode_varint(out.size(), framed);
      framed.insert(framed.end(), out.begin(), out.end());
      DecodeInput in(framed.data(), framed.size());
      M back{};
      DecodeStatus s = back.merge(WireType::LengthDelimited, in, kTopLevelBudget);
      ASSERT_TRUE(s.ok()) << Table<M>::name << ": " << s.error().to_string();
      ASSERT_TRUE(equal(m, back)) << Table<M>::name << ": " << to_json(m) << " read back as "
                                  << to_json(back);
    }
  }
}

template <class... M>
void check_all(TypeList<M...>, Random& r) {
  (check_record<M>(r), ...);
}

TEST(RecordProperty, EncodedLenMatchesBytesWrittenAndReadersReadBack) {
  Random r(20261215);
  check_all(AllRecords{}, r);
}

}  // namespace
}  // namespace velmora_protocol::testing
