// The signalling WebSocket: a connector that opens it (directly, or through an HTTP CONNECT tunnel named
// by the environment) and the open connection, which carries binary messages only.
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

using Bytes = std::vector<std::uint8_t>;
using SendResult = velmora::runtime::Outcome<void, TransportError>;
// A present vector is one binary message (possibly empty); the absent value means the connection closed.
using ReceiveResult = velmora::runtime::Outcome<std::optional<Bytes>, TransportError>;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // One binary message, handed to the socket before this completes. Fails after `close`.
  virtual velmora::runtime::Task<SendResult> send(Bytes bytes) = 0;
  // The next binary message; text messages, pings and pongs are handled here and never returned. After
  // the end or a failure every further call gives the absent value.
  virtual velmora::runtime::Task<ReceiveResult> receive() = 0;
  // Sends a close frame without code or reason and does not wait for the server's; never fails.
  virtual velmora::runtime::Task<void> close() = 0;
};

using ConnectResult = velmora::runtime::Outcome<std::shared_ptr<WebSocketConnection>, TransportError>;

class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;
  virtual velmora::runtime::Task<ConnectResult> connect(std::string url, HeaderList headers,
                                                        std::uint64_t timeout_ms) = 0;
};

class NativeWebSocketConnector final : public WebSocketConnector {
 public:
  explicit NativeWebSocketConnector(TransportOptions options = {});
  ~NativeWebSocketConnector() override;
  velmora::runtime::Task<ConnectResult> connect(std::string url, HeaderList headers,
                                                std::uint64_t timeout_ms) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide connector, created on first use.
std::shared_ptr<WebSocketConnector> process_websocket_connector();

}  // namespace velmora_api
