// The device probe over fake system calls and a fake /sys tree, and the operating-system facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/device/device_info.h"

namespace velmora::platform {
namespace {

struct FakeApi final : WindowsDeviceApi {
  bool open_ok = true;
  bool size_ok = true;
  bool is_sz = true;
  std::u16string stored = u"Surface Book\0";  // as the registry holds it, NULs included
  std::int64_t size_override = -1;
  bool read_ok = true;
  std::u16string host = u"desk-7";
  std::uint32_t host_size = 7;  // with room for the NUL
  bool host_ok = true;
  bool power_ok = true;
  std::uint8_t flag = 0;
  int opens = 0, closes = 0, power_calls = 0;

  bool open_bios_key() override { return open_ok && ++opens > 0; }
  void close_bios_key() override { ++closes; }
  bool query_product_name_size(bool& sz, std::uint32_t& bytes) override {
    sz = is_sz;
    bytes = size_override >= 0 ? static_cast<std::uint32_t>(size_override)
                               : static_cast<std::uint32_t>(stored.size() * 2);
    return size_ok;
  }
  bool read_product_name(std::u16string& units) override {
    for (std::size_t i = 0; i < units.size() && i < stored.size(); ++i) units[i] = stored[i];
    return read_ok;
  }
  std::uint32_t host_name_size() override { return host_size; }
  bool read_host_name(std::u16string& units, std::uint32_t& length) override {
    for (std::size_t i = 0; i < units.size() && i < host.size(); ++i) units[i] = host[i];
    length = static_cast<std::uint32_t>(host.size());
    return host_ok;
  }
  bool battery_flag(std::uint8_t& f) override {
    ++power_calls;
    f = flag;
    return power_ok;
  }
};

std::string error_of(const DeviceProbeResult& r) {
  return r.ok() ? std::string() : r.error();
}

TEST(WindowsDeviceProbe, EveryFailingStepHasItsTextAndClosesTheKey) {
  struct Case {
    void (*setup)(FakeApi&);
    std::string text;
    int closes;
  };
  const std::vector<Case> cases = {
      {[](FakeApi& a) { a.open_ok = false; }, "failed to open BIOS registry key", 0},
      {[](FakeApi& a) { a.size_ok = false; }, "failed to query SystemProductName size", 1},
      {[](FakeApi& a) { a.is_sz = false; }, "failed to query SystemProductName size", 1},
      {[](FakeApi& a) { a.size_override = 0; }, "failed to query SystemProductName size", 1},
      {[](FakeApi& a) { a.read_ok = false; }, "failed to read SystemProductName", 1},
      {[](FakeApi& a) { a.host_size = 0; }, "GetComputerNameExW returned zero size", 1},
      {[](FakeApi& a) { a.host_ok = false; }, "GetComputerNameExW failed", 1},
  };
  for (const Case& c : cases) {
    FakeApi api;
    c.setup(api);
    EXPECT_EQ(error_of(probe_windows_device(api)), c.text);
    EXPECT_EQ(api.closes, c.closes) << c.text;
  }
}

TEST(WindowsDeviceProbe, ProductNameLosesExactlyOneTrailingNul) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {std::u16string(u"Surface Book\0", 13), "Surface Book"},
      {u"Surface Book", "Surface Book"},
      {std::u16string(u"Box\0\0", 5), std::string("Box\0", 4)},
      {std::u16string(u"caf\u00e9 \xD800x", 7), "caf\xC3\xA9 \xEF\xBF\xBDx"},  // unpaired surrogate
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [stored, want] : cases) {
    FakeApi api;
    api.stored = stored;
    const auto r = probe_windows_device(api);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r.value().product_name, want);
    EXPECT_EQ(r.value().host_name, "desk-7");
  }
  // An odd last byte of the stored size is ignored.
  FakeApi api;
  api.stored = u"AB";
  api.size_override = 3;
  EXPECT_EQ(probe_windows_device(api).value().product_name, "A");
}

TEST(WindowsDeviceProbe, DeviceKindFromNameAndBattery) {
  struct Case {
    std::u16string name;
    bool power_ok;
    std::uint8_t flag;
    std::uint8_t kind;
  };
  const std::vector<Case> cases = {
      {u"HoLoLeNs 2", true, 128, 4}, {u"hololens", false, 0, 4}, {u"Laptop", true, 0, 1},
      {u"Laptop", true, 8, 1},       {u"Desktop", true, 128, 0}, {u"Desktop", true, 255, 0},
      {u"Desktop", false, 1, 0},
  };
  for (const Case& c : cases) {
    FakeApi api;
    api.stored = c.name;
    api.power_ok = c.power_ok;
    api.flag = c.flag;
    const auto info = probe_windows_device(api).value();
    EXPECT_EQ(info.device_kind, c.kind) << int(c.flag);
    EXPECT_EQ(info.product_name, utf16_to_utf8_lossy(c.name));  // as stored, not lower-cased
  }
}

class SysTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("velmora-sys-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::filesystem::path root_;
};

TEST_F(SysTree, LinuxProbeReadsProductNameAndBattery) {
  EXPECT_EQ(error_of(probe_linux_device(root_.string(), "h")), "failed to read the DMI product name");

  put("class/dmi/id/product_name", "ThinkPad X1\n");
  put("class/power_supply/AC/type", "Mains\n");
  put("class/power_supply/hid-mouse/type", "Battery\n");
  put("class/power_supply/hid-mouse/scope", "Device\n");
  auto info = probe_linux_device(root_.string(), "box").value();
  EXPECT_EQ(info, (DeviceInfo{"ThinkPad X1", "box", 0}));

  put("class/power_supply/BAT0/type", "Battery\n");
  EXPECT_EQ(probe_linux_device(root_.string(), "box").value().device_kind, 1);
  put("class/dmi/id/product_name", "HoloLens-ish\n");
  EXPECT_EQ(probe_linux_device(root_.string(), "box").value().device_kind, 4);
}

TEST(OsFacts, OsReleaseFirstThenUname) {
  EXPECT_EQ(os_info_from("ID=debian\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Linux", "6.1").name,
            "Debian GNU/Linux");
  EXPECT_EQ(os_info_from("NAME='Arch'\nVERSION_ID=2024.1", "Linux", "6.1").version, "2024.1");
  const OsInfo fallback = os_info_from("", "Linux", "6.1.0-18-amd64");
  EXPECT_EQ(fallback.name, "Linux");
  EXPECT_EQ(fallback.version, "6.1.0-18-amd64");
  EXPECT_EQ(os_info_from("PRETTY_NAME=x\nNAME=Alpine\n", "Linux", "6.6").version, "6.6");
  // The real lookup always names the system.
  EXPECT_FALSE(os_info().name.empty());
}

}  // namespace
}  // namespace velmora::platform
