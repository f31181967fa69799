// The device probe and the operating-system lookup on Windows: the registry, the computer name, the
// power status and the kernel's version numbers.
#include <windows.h>

#include <string>

#include "platform/device/device_info.h"

namespace velmora::platform {
namespace {

// The key path and value name carry their terminating NUL inside the text, as the registry calls want.
constexpr wchar_t kBiosKey[] = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr wchar_t kProductNameValue[] = L"SystemProductName";

class Win32DeviceApi final : public WindowsDeviceApi {
 public:
  bool open_bios_key() override {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBiosKey, 0, KEY_READ, &key_) == ERROR_SUCCESS;
  }
  void close_bios_key() override {
    RegCloseKey(key_);
    key_ = nullptr;
  }
  bool query_product_name_size(bool& is_sz, std::uint32_t& size_bytes) override {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key_, kProductNameValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    is_sz = type == REG_SZ;
    size_bytes = size;
    return true;
  }
  bool read_product_name(std::u16string& units) override {
    DWORD size = static_cast<DWORD>(units.size() * sizeof(char16_t));
    return RegQueryValueExW(key_, kProductNameValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(units.data()),
                            &size) == ERROR_SUCCESS;
  }
  std::uint32_t host_name_size() override {
    DWORD length = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &length);
    return length;
  }
  bool read_host_name(std::u16string& units, std::uint32_t& length) override {
    DWORD n = static_cast<DWORD>(units.size());
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, reinterpret_cast<LPWSTR>(units.data()), &n))
      return false;
    length = n;
    return true;
  }
  bool battery_flag(std::uint8_t& flag) override {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return false;
    flag = status.BatteryFlag;
    return true;
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

DeviceProbeResult probe_device_info() {
  Win32DeviceApi api;
  return probe_windows_device(api);
}

OsInfo os_info() {
  // The kernel's own numbers: GetVersionEx reports the version the program was manifested for.
  struct VersionInfo {
    ULONG size, major, minor, build, platform;
    WCHAR service_pack[128];
  } v{};
  v.size = sizeof v;
  using RtlGetVersionFn = LONG(WINAPI*)(VersionInfo*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  if (fn == nullptr || fn(&v) != 0) return OsInfo{"Windows", ""};
  return OsInfo{"Windows", std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build)};
}

}  // namespace velmora::platform
