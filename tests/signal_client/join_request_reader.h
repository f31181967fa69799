// Reads the "join_request" pair of a v1 signalling URL back into its records, as the service does:
// percent-decoding of the padding, base64url, the wrapper, gunzip when it says so, the join request.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "protocol/messages/join_request.h"

namespace velmora_test {

using velmora_protocol::Bytes;

inline Bytes base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : c == '_' ? 63 : -1;
  };
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

inline Bytes gunzip(const Bytes& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  Bytes out(1 << 16);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

template <class M>
M read_record(const Bytes& content) {
  velmora_protocol::Buffer framed;
  velmora_protocol::encode_varint(content.size(), framed);
  framed.insert(framed.end(), content.begin(), content.end());
  velmora_protocol::DecodeInput in(framed.data(), framed.size());
  M m;
  velmora_protocol::DecodeStatus s =
      m.merge(velmora_protocol::WireType::LengthDelimited, in, velmora_protocol::kTopLevelBudget);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return m;
}

// The wrapper of the "join_request" pair of a v1 URL, and the join request inside it.
struct V1Join {
  velmora_protocol::JoinRequestWrapper wrapper;
  Bytes plain;
  velmora_protocol::JoinRequest join;
};

// `href` is a URL or a request target whose last query pair is "join_request".
inline V1Join decode_v1(const std::string& href) {
  const std::string key = "join_request=";
  std::string value = href.substr(href.find(key) + key.size());
  for (std::size_t p; (p = value.find("%3D")) != std::string::npos;) value.replace(p, 3, "=");
  V1Join out;
  out.wrapper = read_record<velmora_protocol::JoinRequestWrapper>(base64url_decode(value));
  out.plain = out.wrapper.compression == 1 ? gunzip(out.wrapper.join_request) : out.wrapper.join_request;
  out.join = read_record<velmora_protocol::JoinRequest>(out.plain);
  return out;
}

}  // namespace velmora_test
