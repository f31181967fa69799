// gtest's ASSERT_ returns, which a coroutine cannot; these end the coroutine instead.
#pragma once

#include <gtest/gtest.h>

// Both arguments are evaluated again after the EXPECT, so pass expressions without side effects.
// The bare co_return fits only a coroutine without a result value, and it ends just that
// coroutine, not its caller.
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (false)
#define CO_ASSERT_LT(a, b)       \
  do {                           \
    EXPECT_LT(a, b);             \
    if (!((a) < (b))) co_return; \
  } while (false)
#define CO_ASSERT_TRUE(a) \
  do {                    \
    EXPECT_TRUE(a);       \
    if (!(a)) co_return;  \
  } while (false)
#define CO_ASSERT_FALSE(a) \
  do {                     \
    EXPECT_FALSE(a);       \
    if (a) co_return;      \
  } while (false)
