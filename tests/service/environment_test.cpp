/*
 * Checks that text passes as UTF-8 only when well formed, and that reading a variable gives its
 * value, or nullopt both for malformed bytes and for a variable that is not set.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/environment.h"

namespace velmora::service {
namespace {

TEST(Environment, ValuesThatAreNotUtf8CountAsMissing) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case c : {Case{"", true}, Case{"wss://room.example/rtc", true}, Case{"gr\xC3\xBC\xC3\x9F", true},
                       Case{"\xF0\x9F\x98\x80", true}, Case{"\xFF", false}, Case{"\xC3", false},
                       Case{"\xC0\xAF", false} /* overlong */, Case{"\xED\xA0\x80", false} /* surrogate */,
                       Case{"\xF4\x90\x80\x80", false} /* past U+10FFFF */}) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  }
  setenv("VELMORA_TEST_VALUE", "ok", 1);
  EXPECT_EQ(read_env("VELMORA_TEST_VALUE"), "ok");
  // Overwrites the variable while it stays set, so the nullopt below comes from the 0xFF byte and
  // not from absence.
  setenv("VELMORA_TEST_VALUE", "\xFFok", 1);
  EXPECT_EQ(read_env("VELMORA_TEST_VALUE"), std::nullopt);
  unsetenv("VELMORA_TEST_VALUE");
  EXPECT_EQ(read_env("VELMORA_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace velmora::service
