// A test fixture whose SetUp starts the browser harness with its peer connection "chromium" made.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "chromium_side.h"

namespace velmora::e2e {

template <class Base = ::testing::Test>
class WithChromium : public Base {
 protected:
  void SetUp() override { h = start_chromium(); }

  std::unique_ptr<BrowserHarness> h;
};

}  // namespace velmora::e2e
