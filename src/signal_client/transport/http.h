// Plain HTTP requests beside the WebSocket. Any status is a success; no redirect is followed, so a 3xx
// goes back to the caller and a bearer token never reaches another host.
#pragma once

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

}  // namespace velmora_api
