// Plain HTTP requests beside the WebSocket. Any status is a success; no redirect is followed, so a 3xx
// goes back to the caller and a bearer token never reaches another host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "signal_client/transport/headers.h"
#include "signal_client/transport/options.h"
#include "signal_client/transport/transport_error.h"

namespace velmora_api {

enum class HttpMethod : std::uint8_t { Get = 0, Post = 1 };

// The largest response body read (the replies asked for are a short text or a region list of a few
// kilobytes); a longer one fails the request with "error reading the response body: body limit
// exceeded".
inline constexpr std::size_t kHttpBodyLimit = 1024 * 1024;
// How much of a reply's body an error text carries; a longer body is cut there and ends in "...".
inline constexpr std::size_t kBodyTextLimit = 1024;

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // names in lower case; values with bytes outside tab and 32..126 left out
  std::vector<std::uint8_t> body;
};
using HttpResult = velmora::runtime::Outcome<HttpResponse, TransportError>;

class HttpRequester {
 public:
  virtual ~HttpRequester() = default;
  virtual velmora::runtime::Task<HttpResult> request(HttpMethod method, std::string url, HeaderList headers,
                                                     std::optional<std::vector<std::uint8_t>> body) = 0;
  velmora::runtime::Task<HttpResult> get(std::string url, HeaderList headers);
};

class NativeHttpRequester final : public HttpRequester {
 public:
  explicit NativeHttpRequester(TransportOptions options = {});
  ~NativeHttpRequester() override;
  velmora::runtime::Task<HttpResult> request(HttpMethod method, std::string url, HeaderList headers,
                                             std::optional<std::vector<std::uint8_t>> body) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide requester, created on first use.
std::shared_ptr<HttpRequester> process_http_requester();

// A reply's body as the text of an error: invalid UTF-8 replaced, cut after kBodyTextLimit bytes.
std::string reply_body_text(const std::vector<std::uint8_t>& body);

}  // namespace velmora_api
