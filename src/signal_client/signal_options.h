// The options of one signalling connection and the SDK identity it reports at join.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_api {

// The name this client library reports as its SDK; the SDK-kind table knows it.
inline constexpr std::string_view kSdkName = "velm";
inline constexpr std::string_view kSdkVersion = "0.8.3";

struct SignalSdkOptions {
  std::string sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> other_sdks;

  // This library's name, version "0.8.3", no other SDKs.
  static SignalSdkOptions default_options() {
    return SignalSdkOptions{std::string(kSdkName), std::string(kSdkVersion), std::nullopt};
  }
  bool operator==(const SignalSdkOptions&) const = default;
};

struct SignalOptions {
  SignalSdkOptions sdk_options = SignalSdkOptions::default_options();
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool single_pc_mode = true;
  bool client_protocol_v1 = false;  // announce client protocol 1 instead of 2

  SignalOptions clone() const { return *this; }
  bool operator==(const SignalOptions&) const = default;
};

// The service's number for an SDK name (exact, case-sensitive match), or 0 for a name it does not know.
std::int32_t sdk_kind(std::string_view sdk_name);

}  // namespace velmora_api
