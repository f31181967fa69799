// Every whole-system test binary of this folder runs in a network namespace of its own with only
// loopback up, entered before any test starts a thread or a child process.
#include "harness_client.h"

#include <gtest/gtest.h>

namespace {

class LoopbackNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(velmora::e2e::enter_loopback_namespace(), ""); }
};

const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new LoopbackNamespace);

}  // namespace
