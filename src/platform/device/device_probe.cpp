#include "platform/device/device_info.h"

#include <algorithm>

namespace velmora::platform {

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool names_hololens(std::string_view product_name) {
  // ASCII lower-casing is enough here: no other character lower-cases to a letter of "hololens".
  std::string lower(product_name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return lower.find("hololens") != std::string::npos;
}

std::uint8_t classify_device(std::string_view product_name, bool battery_known, std::uint8_t battery_flag) {
  if (names_hololens(product_name)) return 4;
  if (battery_known && battery_flag != 255 && battery_flag != 128) return 1;
  return 0;
}

DeviceProbeResult probe_windows_device(WindowsDeviceApi& api) {
  if (!api.open_bios_key()) return DeviceProbeResult::failure("failed to open BIOS registry key");
  bool is_sz = false;
  std::uint32_t size = 0;
  if (!api.query_product_name_size(is_sz, size) || !is_sz || size == 0) {
    api.close_bios_key();
    return DeviceProbeResult::failure("failed to query SystemProductName size");
  }
  std::u16string units(size / 2, u'\0');
  const bool read = api.read_product_name(units);
  api.close_bios_key();
  if (!read) return DeviceProbeResult::failure("failed to read SystemProductName");
  units.resize(size / 2);
  if (!units.empty() && units.back() == u'\0') units.pop_back();

  DeviceInfo info;
  info.product_name = utf16_to_utf8_lossy(units);

  const std::uint32_t host_size = api.host_name_size();
  if (host_size == 0) return DeviceProbeResult::failure("GetComputerNameExW returned zero size");
  std::u16string host(host_size, u'\0');
  std::uint32_t length = 0;
  if (!api.read_host_name(host, length)) return DeviceProbeResult::failure("GetComputerNameExW failed");
  host.resize(std::min<std::size_t>(length, host.size()));
  info.host_name = utf16_to_utf8_lossy(host);

  if (names_hololens(info.product_name)) {
    info.device_kind = 4;
  } else {
    std::uint8_t flag = 0;
    const bool known = api.battery_flag(flag);
    info.device_kind = classify_device(info.product_name, known, flag);
  }
  return DeviceProbeResult::success(std::move(info));
}

}  // namespace velmora::platform
