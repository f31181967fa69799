// The WebSocket client over Beast: the connector (direct, TLS, or through a CONNECT tunnel) and the
// connection with its two halves.
#include "signal_client/transport/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

#include "runtime/log.h"
#include "runtime/mutex.h"
#include "signal_client/transport/byte_stream.h"
#include "signal_client/transport/net.h"
#include "signal_client/transport/proxy.h"
#include "signal_client/transport/url.h"

namespace velmora_api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::tcp;
using velmora::runtime::AsyncMutex;
using velmora::runtime::Task;

constexpr std::chrono::seconds kClosingHandshakeLimit{2};

using net::beast_close_socket;
using net::ByteStream;
using net::PlainLayers;
using net::TlsLayers;

using WsStream = websocket::stream<ByteStream>;

struct Target {
  Url url;
  std::string host_header;  // host, plus ":port" when not the default
  std::string path_and_query;
  std::string host;  // without port, IPv6 in brackets
  std::uint16_t port = 0;
  bool secure = false;
};

struct Unlock {
  AsyncMutex& m;
  ~Unlock() { m.unlock(); }
};

// Every operation on the Beast stream runs on the connection's strand: one read and one write may be
// outstanding at once, as Beast allows.
class NativeWebSocketConnection final : public WebSocketConnection,
                                        public std::enable_shared_from_this<NativeWebSocketConnection> {
 public:
  NativeWebSocketConnection(net::Strand strand, std::shared_ptr<WsStream> ws)
      : strand_(std::move(strand)), ws_(std::move(ws)) {}

  ~NativeWebSocketConnection() override {
    // The last reference is gone: release the socket on the strand.
    asio::post(strand_, [ws = std::move(ws_)]() mutable { beast_close_socket(ws->next_layer()); });
  }

  Task<SendResult> send(Bytes bytes) override {
    co_await write_half_.lock();
    Unlock unlock{write_half_};
    if (closed_) co_return SendResult::failure(TransportError::connection("the WebSocket has been closed"));
    auto self = this->shared_from_this();
    auto ec = co_await asio::co_spawn(
        strand_,
        // The coroutine takes its state as parameters: a lambda's captures would die with the lambda.
        [](std::shared_ptr<NativeWebSocketConnection> self, Bytes bytes) -> asio::awaitable<beast::error_code> {
          self->ws_->binary(true);
          auto [e, n] = co_await self->ws_->async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
          (void)n;
          co_return e;
        }(self, std::move(bytes)),
        asio::use_awaitable);
    if (ec) co_return SendResult::failure(TransportError::connection(ec.message()));
    co_return SendResult::success();
  }

  Task<ReceiveResult> receive() override {
    co_await read_half_.lock();
    Unlock unlock{read_half_};
    for (;;) {
      if (ended_) co_return ReceiveResult::success(std::nullopt);
      auto self = this->shared_from_this();
      // Beast answers pings by itself with a pong of the same payload; pongs never surface here.
      auto [ec, text, payload] = co_await asio::co_spawn(
          strand_,
          [](std::shared_ptr<NativeWebSocketConnection> self)
              -> asio::awaitable<std::tuple<beast::error_code, bool, Bytes>> {
            beast::flat_buffer buffer;
            auto [e, n] = co_await self->ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            (void)n;
            Bytes out;
            if (!e) {
              auto data = buffer.cdata();
              auto p = static_cast<const std::uint8_t*>(data.data());
              out.assign(p, p + data.size());
            }
            co_return std::tuple<beast::error_code, bool, Bytes>{e, self->ws_->got_text(), std::move(out)};
          }(self),
          asio::use_awaitable);
      if (!ec) {
        if (text) continue;
        co_return ReceiveResult::success(std::move(payload));
      }
      // Either way the stream is over: the library's stream is never read again after a failure.
      ended_ = true;
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
          ec == asio::error::operation_aborted) {
        co_return ReceiveResult::success(std::nullopt);
      }
      co_return ReceiveResult::failure(TransportError::connection(ec.message()));
    }
  }

  Task<void> close() override {
    co_await write_half_.lock();
    Unlock unlock{write_half_};
    if (closed_) co_return;
    closed_ = true;
    // The close frame goes out behind the sends already queued; its completion (the server's reply, or
    // the closing-handshake limit) is not waited for.
    asio::co_spawn(
        strand_,
        [](std::shared_ptr<NativeWebSocketConnection> self) -> asio::awaitable<void> {
          co_await self->ws_->async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
        }(this->shared_from_this()),
        asio::detached);
  }

 private:
  net::Strand strand_;
  std::shared_ptr<WsStream> ws_;
  AsyncMutex read_half_;
  AsyncMutex write_half_;
  bool closed_ = false;            // guarded by write_half_
  std::atomic<bool> ended_{false};  // set by receive
};

void configure(WsStream& ws, const HeaderList& headers) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);  // the connect has its own, shorter limit
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // The library's own bound on a received message (16 MiB) stays: a larger one fails the connection
  // from its frame header on, before anything of its size is allocated.
  ws.auto_fragment(false);
}

Task<ConnectResult> handshake(net::Strand strand, std::shared_ptr<WsStream> ws, const Target& t,
                              const HeaderList& headers, net::Aborter& aborter) {
  // Closing the lowest layer abandons the attempt; the closer holds no ownership.
  aborter.add([weak = std::weak_ptr<WsStream>(ws), strand] {
    asio::post(strand, [weak] {
      if (auto w = weak.lock()) beast_close_socket(w->next_layer());
    });
  });
  configure(*ws, headers);
  websocket::response_type response;
  auto [ec] = co_await ws->async_handshake(response, t.host_header, t.path_and_query,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined) {
    co_return ConnectResult::failure(TransportError::http(static_cast<std::uint16_t>(response.result_int())));
  }
  if (ec) co_return ConnectResult::failure(TransportError::connection(ec.message()));
  // From now on the limit bounds the closing handshake only: a peer that has gone silent gets its socket
  // shut this long after our close frame, so a close never waits on TCP's own time-outs.
  websocket::stream_base::timeout closing{};
  closing.handshake_timeout = kClosingHandshakeLimit;
  closing.idle_timeout = websocket::stream_base::none();
  closing.keep_alive_pings = false;
  ws->set_option(closing);
  aborter.disarm();
  co_return ConnectResult::success(std::make_shared<NativeWebSocketConnection>(strand, std::move(ws)));
}

}  // namespace

struct NativeWebSocketConnector::Impl {
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<Resolver> resolver;
  EnvReader env;
};

NativeWebSocketConnector::NativeWebSocketConnector(TransportOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->tls = net::make_tls_context(options.extra_root_pem);
  impl_->resolver = options.resolver ? options.resolver : system_resolver();
  impl_->env = options.env ? options.env : process_env();
}

NativeWebSocketConnector::~NativeWebSocketConnector() = default;

Task<ConnectResult> NativeWebSocketConnector::connect(std::string url_text, HeaderList headers,
                                                      std::uint64_t timeout_ms) {
  // Everything up to the deadline runs without waiting, so its errors beat even a 0 ms limit.
  std::string error;
  auto url = Url::parse(url_text, &error);
  if (!url) co_return ConnectResult::failure(TransportError::connection(error));
  if (url->scheme() != "ws" && url->scheme() != "wss") {
    co_return ConnectResult::failure(TransportError::connection("URL scheme not supported: " + url->scheme()));
  }
  if (!url->has_host() || url->hostname().empty()) {
    co_return ConnectResult::failure(TransportError::connection("URL has no host"));
  }
  Target t{*url, {}, {}, url->hostname(), *url->port_or_known_default(), url->scheme() == "wss"};
  t.host_header = t.host + (url->port() ? ":" + std::to_string(*url->port()) : "");
  t.path_and_query = url->pathname() + (url->query() ? "?" + *url->query() : "");
  HeadersResult checked = merge_headers(headers);
  if (!checked.ok()) co_return ConnectResult::failure(checked.error());
  HeaderList merged = std::move(checked.value());

  std::optional<ProxyPlan> plan;
  if (auto proxy_text = proxy_from_env(url->scheme(), impl_->env)) {
    PlanResult p = plan_proxy(*url, *proxy_text);
    if (!p.ok()) co_return ConnectResult::failure(p.error());
    plan = std::move(p.value());
  }

  auto impl = impl_;
  auto body = [impl, t = std::move(t), merged = std::move(merged), plan = std::move(plan)](
                  net::Strand strand, net::Aborter& aborter) -> Task<ConnectResult> {
    auto socket = std::make_shared<tcp::socket>(strand);
    aborter.add([socket, strand] {
      asio::post(strand, [socket] {
        beast::error_code ec;
        socket->close(ec);
      });
    });
    if (plan) {
      if (auto err = co_await net::connect_tcp(*impl->resolver, *socket, plan->proxy_host, plan->proxy_port)) {
        co_return ConnectResult::failure(TransportError::connection(*err));
      }
      VX_DEBUG(kProxyTarget, "Sending CONNECT request to proxy");
      auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(plan->connect_request),
                                                       asio::as_tuple(asio::use_awaitable));
      if (!wec && written == 0) wec = asio::error::broken_pipe;
      if (wec) co_return ConnectResult::failure(TransportError::connection(wec.message()));
      std::string reply;
      std::optional<std::size_t> end;
      while (!end) {
        char chunk[4096];
        auto [rec, n] = co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (rec == asio::error::eof || (!rec && n == 0)) {
          co_return ConnectResult::failure(TransportError::connection("Proxy connection closed while reading response"));
        }
        if (rec) co_return ConnectResult::failure(TransportError::connection(rec.message()));
        const std::size_t searched = reply.size();
        reply.append(chunk, n);
        end = find_head_end(reply, searched);
        if ((end ? *end : reply.size()) > kProxyHeadLimit) {
          co_return ConnectResult::failure(TransportError::connection("Proxy response head longer than " +
                                                                      std::to_string(kProxyHeadLimit) + " bytes"));
        }
      }
      std::string status = proxy_status_line(std::string_view(reply).substr(0, *end));
      if (!proxy_accepted(status)) {
        co_return ConnectResult::failure(TransportError::connection("Proxy connection failed: " + status));
      }
      VX_DEBUG(kProxyTarget, "Proxy connection established to " + plan->target_address);
      if (t.secure) {
        beast::error_code ec;
        socket->close(ec);
        co_return ConnectResult::failure(TransportError::connection(
            "secure WebSockets through a proxy are not supported by this build (no TLS inside the tunnel)"));
      }
    } else {
      if (auto err = co_await net::connect_tcp(*impl->resolver, *socket, t.host, t.port)) {
        co_return ConnectResult::failure(TransportError::connection(*err));
      }
    }
    if (!t.secure) {
      auto ws = std::make_shared<WsStream>(strand, std::make_unique<PlainLayers>(std::move(*socket)));
      co_return co_await handshake(strand, std::move(ws), t, merged, aborter);
    }
    auto layers = std::make_unique<TlsLayers>(std::move(*socket), *impl->tls);
    auto& tls = net::tls_of(*layers);  // owned by the WebSocket stream from here on
    auto ws = std::make_shared<WsStream>(strand, std::move(layers));
    if (auto err = net::prepare_tls(tls.native_handle(), t.host)) {
      co_return ConnectResult::failure(TransportError::connection(*err));
    }
    aborter.add([weak = std::weak_ptr<WsStream>(ws), strand] {
      asio::post(strand, [weak] {
        if (auto w = weak.lock()) beast_close_socket(w->next_layer());
      });
    });
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ConnectResult::failure(TransportError::connection(ec.message()));
    co_return co_await handshake(strand, std::move(ws), t, merged, aborter);
  };
  co_return co_await net::run_with_deadline<std::shared_ptr<WebSocketConnection>>(net::deadline_after_ms(timeout_ms),
                                                                                   std::move(body));
}

std::shared_ptr<WebSocketConnector> process_websocket_connector() {
  static std::shared_ptr<WebSocketConnector> instance = std::make_shared<NativeWebSocketConnector>();
  return instance;
}

}  // namespace velmora_api
