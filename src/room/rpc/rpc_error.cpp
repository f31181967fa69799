/*
 * Builds the errors and packets that both sides of a call exchange, and turns the text attributes
 * of a version 2 request into typed values. Both error factories end in truncated, so message and
 * data are within their limits before to_proto copies them into the protocol's form. Attributes
 * that are absent or do not parse become defaults rather than failures, and the server judges the
 * result.
 */
#include "room/rpc/rpc_error.h"

namespace velmora::room::rpc {

std::string truncate_to_byte_len(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    // The width comes from the UTF-8 lead byte, and a stray continuation byte counts as one so
    // that the loop still advances. With max_bytes 4, "abc" followed by a two-byte character stops
    // at 3, because 3 + 2 exceeds 4.
    const std::size_t width = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (end + width > max_bytes) break;
    end += width;
  }
  return std::string(text.substr(0, end));
}

RpcError RpcError::truncated(uint32_t code, std::string message, std::optional<std::string> data) {
  RpcError e;
  e.code = code;
  e.message = truncate_to_byte_len(message, kMaxMessageBytes);
  if (data) e.data = truncate_to_byte_len(*data, kMaxDataBytes);
  return e;
}

RpcError RpcError::built_in(BuiltInCode code, std::optional<std::string> data) {
  const char* message = "";
  switch (code) {
    case kMethodNotSupported: message = "Method not supported at destination"; break;
    case kUnsupportedVersion: message = "Unsupported RPC version"; break;
    case kApplicationError: message = "Application error in method handler"; break;
    case kResponsePayloadTooLarge: message = "Response payload too large"; break;
    case kSendFailed: message = "Failed to send"; break;
  }
  return truncated(code, message, std::move(data));
}

vp::RpcError RpcError::to_proto() const {
  vp::RpcError p;
  p.code = code;
  p.message = message;
  // Absent and empty data become the same here.
  p.data = data.value_or("");
  return p;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Also refuses a lone "+"; a second sign, as in "++5", fails the digit test below.
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<uint32_t> parse_decimal_u32(std::string_view v) {
  auto n = parse_decimal_u64(v);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

StreamRequestAttributes StreamRequestAttributes::read(const data_stream::Attributes& a) {
  StreamRequestAttributes r;
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = a.find(key);
    if (it == a.end()) return std::nullopt;
    return it->second;
  };
  r.request_id = get(kAttrRequestId).value_or("");
  r.method = get(kAttrMethod).value_or("");
  if (auto t = get(kAttrResponseTimeoutMs)) {
    // An unusable value keeps the default of 15 seconds, but "0" parses and gives a time-out of
    // zero.
    if (auto ms = parse_decimal_u64(*t)) {
      // Whole milliseconds, saturated to what a duration holds.
      const uint64_t cap = static_cast<uint64_t>(runtime::Duration::max().count() / 1000000);
      // The cap is applied while the value is still unsigned, so a huge number cannot turn
      // negative in the cast.
      r.response_timeout = std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, cap)));
    }
  }
  // Absent or unusable, the version is 0, which the server refuses as unsupported.
  if (auto v = get(kAttrVersion)) r.version = parse_decimal_u32(*v).value_or(0);
  return r;
}

vp::DataPacket rpc_packet(vp::data_packet::Value value, std::string destination_identity) {
  vp::DataPacket p;
  p.value = std::move(value);
  p.destination_identities.push_back(std::move(destination_identity));
  return p;
}

}  // namespace velmora::room::rpc
