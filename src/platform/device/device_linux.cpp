#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/device/device_info.h"

namespace velmora::platform {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool has_system_battery(const std::filesystem::path& power_supply) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(power_supply, ec)) {
    if (read_text(entry.path() / "type").value_or("") != "Battery") continue;
    // A battery with the scope "Device" powers a peripheral (a mouse, a headset), not the machine.
    if (read_text(entry.path() / "scope").value_or("") == "Device") continue;
    return true;
  }
  return false;
}

std::string os_release_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view value = line.substr(key.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

}  // namespace

DeviceProbeResult probe_linux_device(const std::string& sys_root, const std::string& host_name) {
  const std::filesystem::path root(sys_root);
  std::optional<std::string> product = read_text(root / "class/dmi/id/product_name");
  if (!product) return DeviceProbeResult::failure("failed to read the DMI product name");
  DeviceInfo info;
  info.product_name = std::move(*product);
  info.host_name = host_name;
  const bool battery = has_system_battery(root / "class/power_supply");
  info.device_kind = classify_device(info.product_name, battery, 0);
  return DeviceProbeResult::success(std::move(info));
}

OsInfo os_info_from(std::string_view os_release, std::string_view sysname, std::string_view release) {
  OsInfo info{os_release_value(os_release, "NAME"), os_release_value(os_release, "VERSION_ID")};
  if (info.name.empty()) info.name = std::string(sysname);
  if (info.version.empty()) info.version = std::string(release);
  return info;
}

DeviceProbeResult probe_device_info() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return DeviceProbeResult::failure("failed to read the host name");
  return probe_linux_device("/sys", host);
}

OsInfo os_info() {
  std::optional<std::string> text = read_text("/etc/os-release");
  if (!text) text = read_text("/usr/lib/os-release");
  struct utsname u {};
  const bool have_uname = uname(&u) == 0;
  return os_info_from(text.value_or(""), have_uname ? u.sysname : "Linux", have_uname ? u.release : "");
}

}  // namespace velmora::platform
