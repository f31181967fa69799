// What the client reports about its machine: the firmware's product name, the host name and the kind of
// device, and the operating system's name and version. Every call asks the system again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/outcome.h"

namespace velmora::platform {

struct DeviceInfo {
  std::string product_name;
  std::string host_name;
  std::uint8_t device_kind = 0;  // 0 any other device, 1 a device with a system battery, 4 a HoloLens
  bool operator==(const DeviceInfo&) const = default;
};

// The device, or the text of the step that failed.
using DeviceProbeResult = runtime::Outcome<DeviceInfo, std::string>;

struct OsInfo {
  std::string name;
  std::string version;
};

DeviceProbeResult probe_device_info();
OsInfo os_info();

// The system calls the Windows probe is made of, so that the probe runs over fakes in tests.
class WindowsDeviceApi {
 public:
  virtual ~WindowsDeviceApi() = default;
  // Opens the firmware key (read access); false on failure.
  virtual bool open_bios_key() = 0;
  virtual void close_bios_key() = 0;
  // The product-name value's type (`is_sz`: a plain string) and size in bytes, asked without a buffer.
  virtual bool query_product_name_size(bool& is_sz, std::uint32_t& size_bytes) = 0;
  // Reads the value into `units` (size_bytes / 2 zeroed UTF-16 units).
  virtual bool read_product_name(std::u16string& units) = 0;
  // The length in UTF-16 units the physical DNS host name needs (0 when it cannot tell).
  virtual std::uint32_t host_name_size() = 0;
  // Fills `units` (sized to host_name_size()) and sets `length` to the units written.
  virtual bool read_host_name(std::u16string& units, std::uint32_t& length) = 0;
  // The battery flag of the power status; false when the status cannot be read.
  virtual bool battery_flag(std::uint8_t& flag) = 0;
};

// The probe over the calls above; the key is closed on every path that opened it.
DeviceProbeResult probe_windows_device(WindowsDeviceApi& api);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// The Linux probe over a /sys tree rooted at `sys_root`: the DMI product name
// (class/dmi/id/product_name), the given host name, and kind 1 when class/power_supply lists a system
// battery. Fails when the product name cannot be read.
DeviceProbeResult probe_linux_device(const std::string& sys_root, const std::string& host_name);

// The name and version from an os-release text (NAME, VERSION_ID), else the uname system name and release.
OsInfo os_info_from(std::string_view os_release, std::string_view sysname, std::string_view release);

// True when the product name holds "hololens" in any letter case.
bool names_hololens(std::string_view product_name);

// The kind of a device from its product name and battery: 4 when the name holds "hololens" in any
// letter case, else 1 when a battery flag is known and is neither 128 (no battery) nor 255 (unknown), else 0.
std::uint8_t classify_device(std::string_view product_name, bool battery_known, std::uint8_t battery_flag);

}  // namespace velmora::platform
