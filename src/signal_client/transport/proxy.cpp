/*
 * Works out how to reach a target through an HTTP proxy, without any network traffic of its own.
 * proxy_from_env picks the proxy's URL, and plan_proxy turns it into the address to dial and the
 * CONNECT request to send. For the reply, find_head_end finds where the head is complete,
 * proxy_status_line takes its first line and proxy_accepted judges that line. No state is kept
 * between calls.
 */
#include "signal_client/transport/proxy.h"

#include <cstdlib>

#include "runtime/log.h"

namespace velmora_api {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a lone continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by length, the smallest code point that needs it. The bytes C0 AF decode to 0x2F,
    // below 0x80, and are refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Each bad byte is replaced by itself and scanning resumes at the next one, so valid text after it
// survives: E2 82 41 gives two replacement characters and then "A". The output can be up to three
// times as long as the input.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n != 0 && i + n <= s.size() && valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}


EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A value that is not valid UTF-8 counts as unset, so proxy_from_env goes on to the next name.
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> proxy_from_env(std::string_view target_scheme, const EnvReader& env) {
  const bool secure = target_scheme == "wss";
  auto v = env(secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  // The lower-case name is asked only when the upper-case one is unset. An upper-case variable set
  // to an empty string therefore means no proxy, whatever the other holds.
  if (!v) v = env(secure ? "https_proxy" : "http_proxy");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Works on a copy, so the caller's URL keeps the credentials that plan_proxy still needs after
// logging.
std::string url_for_log(const Url& url) {
  Url copy = url;
  copy.set_username("");
  copy.set_password("");
  copy.set_query(std::nullopt);
  copy.set_fragment(std::nullopt);
  return copy.href();
}

PlanResult plan_proxy(const Url& target, std::string_view proxy_text) {
  auto refused = [](std::string text) { return PlanResult::failure(TransportError::connection(std::move(text))); };
  std::string error;
  auto proxy = Url::parse(proxy_text, &error);
  if (!proxy) return refused("Invalid proxy URL: " + error);
  VX_INFO(kProxyTarget, "Using proxy: " + url_for_log(*proxy));
  if (!target.has_host() || target.hostname().empty()) return refused("Target URL has no host");
  auto target_port = target.port_or_known_default();
  if (!target_port) return refused("Target URL has no port and no default for scheme");
  if (!proxy->has_host() || proxy->hostname().empty()) return refused("Proxy URL has no host");
  if (proxy->scheme() == "https") {
    return refused("proxy URLs with the scheme https are not supported (the link to the proxy would not be "
                   "encrypted)");
  }
  ProxyPlan plan;
  plan.proxy_host = proxy->hostname();
  // The brackets of an IPv6 proxy address are dropped for dialling, while target_address keeps the
  // target's own, since "[::1]:443" needs them to set off the port.
  if (plan.proxy_host.size() > 2 && plan.proxy_host.front() == '[') {
    plan.proxy_host = plan.proxy_host.substr(1, plan.proxy_host.size() - 2);
  }
  plan.proxy_port = proxy->port_or_known_default().value_or(80);
  plan.target_address = target.hostname() + ":" + std::to_string(*target_port);
  std::string& r = plan.connect_request;
  r = "CONNECT " + plan.target_address + " HTTP/1.1\r\nHost: " + plan.target_address + "\r\n";
  // A user name without a password sends no credentials.
  if (proxy->password_given()) {
    r += "Proxy-Authorization: Basic " + base64_encode(proxy->username() + ":" + proxy->password()) + "\r\n";
  }
  r += "\r\n";
  return PlanResult::success(std::move(plan));
}

// `searched` is how much of the buffer earlier calls covered. The search backs up three bytes
// because the terminator can straddle two reads: with searched 10 and the terminator at 8 to 11,
// it starts at 7 and returns 12, the first byte after the head.
std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t searched) {
  if (buffer.size() < 4) return std::nullopt;
  auto pos = buffer.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos + 4;
}

std::string proxy_status_line(std::string_view head) {
  std::string text = lossy_utf8(head);
  auto lf = text.find('\n');
  if (lf != std::string::npos) text.resize(lf);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// "HTTP/1.1 200" and "HTTP/1.1 200 OK" pass; "HTTP/1.1 2000" fails on its fourth digit, and other
// 2xx codes are refused too.
bool proxy_accepted(std::string_view line) {
  // HTTP/1.x SP 200 [SP reason]
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(0, 5) != "HTTP/") return false;
  auto code = line.substr(sp + 1);
  return code.substr(0, 3) == "200" && (code.size() == 3 || code[3] == ' ');
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One or two bytes left over are padded with zero bits and "=" to four characters: "M" gives
  // "TQ==", "Ma" gives "TWE=".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace velmora_api
