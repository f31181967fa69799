// The HTTP CONNECT tunnel's plain parts: choosing the proxy from the environment, checking the proxy and
// target URLs, the CONNECT request bytes and the reading of the proxy's reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/outcome.h"
#include "signal_client/transport/transport_error.h"
#include "signal_client/transport/url.h"

namespace velmora_api {

// The log target of the proxy's lines, from choosing it to the CONNECT exchange.
inline constexpr const char* kProxyTarget = "velmora_net::native::proxy";

// Reads one environment variable: nothing when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// "wss" reads HTTPS_PROXY, then https_proxy; every other scheme HTTP_PROXY, then http_proxy. A variable
// set to the empty text counts as set and means no proxy.
std::optional<std::string> proxy_from_env(std::string_view target_scheme, const EnvReader& env);

// The URL without user name, password, query and fragment, for log lines.
std::string url_for_log(const Url& url);

struct ProxyPlan {
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::string target_address;  // host:port, an IPv6 host in brackets
  std::string connect_request;  // the exact bytes of the CONNECT request
};
using PlanResult = velmora::runtime::Outcome<ProxyPlan, TransportError>;

// Checks the proxy URL text and the target and builds the request; never waits. A proxy URL with the
// scheme "https" is refused: the link to the proxy would be plain TCP although the URL asks for TLS, and
// the proxy credentials would travel in the clear.
PlanResult plan_proxy(const Url& target, std::string_view proxy_text);

// The largest reply head of a proxy read (a real one is a status line and a few headers); a longer
// one fails the connection with "Proxy response head longer than 16384 bytes".
inline constexpr std::size_t kProxyHeadLimit = 16 * 1024;

// The index just past the first CR LF CR LF in `buffer`, if there is one; the bytes before `searched`
// are known to hold none (the search starts three bytes before it, where a CR LF CR LF could begin).
std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t searched = 0);
// The status line of a reply head (up to the first LF, one CR before it dropped), invalid UTF-8 replaced.
std::string proxy_status_line(std::string_view head);
// The tunnel is open only when the status code of the status line is 200.
bool proxy_accepted(std::string_view status_line);

std::string base64_encode(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace velmora_api
