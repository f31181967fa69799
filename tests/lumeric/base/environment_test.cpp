#include "lumeric/base/environment.h"

#include <gtest/gtest.h>

#include <regex>

#include "lumeric/base/crypto_random.h"

namespace lumeric {
namespace {

class OneTrial : public FieldTrialsView {
 public:
  OneTrial(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  std::string Lookup(std::string_view key) const override { return key == key_ ? value_ : ""; }
  std::unique_ptr<FieldTrialsView> Copy() const override {
    return std::make_unique<OneTrial>(key_, value_);
  }

 private:
  std::string key_, value_;
};

TEST(EnvironmentTest, FieldTrialsComeOnlyFromTheInstalledView) {
  auto env = CreateEnvironment(std::make_unique<OneTrial>("WebRTC-ForcePlayoutDelay", "min_ms:0,max_ms:0"));
  EXPECT_EQ(env.field_trials().Lookup("WebRTC-ForcePlayoutDelay"), "min_ms:0,max_ms:0");
  EXPECT_EQ(env.field_trials().Lookup("webrtc-forceplayoutdelay"), "");
  auto d = ForcedPlayoutDelay(env.field_trials());
  EXPECT_TRUE(d.valid());
  EXPECT_EQ(d.min_ms, 0);
  EXPECT_EQ(d.max_ms, 0);
  EXPECT_FALSE(ForcedPlayoutDelay(CreateEnvironment().field_trials()).valid());
  EXPECT_GT(env.clock().TimeInMicroseconds(), 0);
  EXPECT_GT(env.clock().WallTimeInMicroseconds(), 1'600'000'000'000'000);
}

TEST(EnvironmentTest, MalformedPlayoutDelaysAreIgnored) {
  for (const char* value : {"", "min_ms:5", "min_ms:10,max_ms:5", "min_ms:x,max_ms:0", "max_ms:0,foo:1"}) {
    OneTrial trials("WebRTC-ForcePlayoutDelay", value);
    EXPECT_FALSE(ForcedPlayoutDelay(trials).valid()) << value;
  }
  OneTrial ok("WebRTC-ForcePlayoutDelay", "min_ms:20,max_ms:100");
  EXPECT_EQ(ForcedPlayoutDelay(ok).max_ms, 100);
}

TEST(RandomTest, UuidsAndIceStringsHaveTheirForms) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = CreateRandomUuid();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, CreateRandomUuid());
  auto pwd = CreateRandomIceString(24);
  EXPECT_EQ(pwd.size(), 24u);
  EXPECT_TRUE(std::regex_match(pwd, std::regex("[A-Za-z0-9+/]{24}")));
  EXPECT_NE(CreateRandomNonZeroId(), 0u);
  EXPECT_TRUE(InitializeSSL());
  EXPECT_TRUE(CleanupSSL());
}

}  // namespace
}  // namespace lumeric
