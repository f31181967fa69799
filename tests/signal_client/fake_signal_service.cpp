#include "fake_signal_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>
#include <thread>

#include "join_request_reader.h"

namespace velmora_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace sresp = velmora_protocol::signal_response;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::uint8_t> encode(sresp::Message message) {
  velmora_protocol::SignalResponse response{std::move(message)};
  return velmora_protocol::encode_to_vec(response);
}

// One accepted WebSocket; its writes (messages and the close) go out one at a time on the service thread.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<std::optional<std::vector<std::uint8_t>>> pending;  // none: the close frame
  bool writing = false;

  void enqueue(std::optional<std::vector<std::uint8_t>> item) {
    pending.push_back(std::move(item));
    pump();
  }
  void pump() {
    if (writing || pending.empty()) return;
    writing = true;
    auto self = shared_from_this();
    if (!pending.front()) {
      ws.async_close(websocket::close_code::normal, [self](beast::error_code) {
        self->pending.pop_front();
        self->writing = false;
      });
      return;
    }
    ws.binary(true);
    ws.async_write(asio::buffer(*pending.front()), [self](beast::error_code, std::size_t) {
      self->pending.pop_front();
      self->writing = false;
      self->pump();
    });
  }
};

}  // namespace

struct FakeSignalService::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ServiceScript s) : script(std::move(s)) {}
  ServiceScript script;
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<Request> requests;
  std::optional<velmora_protocol::JoinRequest> last_v1_join;
  std::vector<Received> received;
  std::size_t open_sockets = 0;
  std::vector<std::shared_ptr<Connection>> connections;  // service thread only

  void record(Request r) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }

  asio::awaitable<void> answer_http(tcp::socket& socket, int status, std::string body, std::string cache_control) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.body() = std::move(body);
    if (!cache_control.empty()) res.set(http::field::cache_control, cache_control);
    res.prepare_payload();
    (void)co_await http::async_write(socket, res, kTuple);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, kTuple);
    (void)n;
    if (ec) co_return;
    Request r;
    r.target = std::string(req.target());
    r.host = std::string(req[http::field::host]);
    r.host = r.host.substr(0, r.host.find(':'));
    r.authorization = std::string(req[http::field::authorization]);
    r.upgrade = websocket::is_upgrade(req);
    record(r);
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (!r.upgrade) {
      if (ends_with(path, "/validate")) {
        co_await answer_http(socket, script.validate_status, script.validate_body, "");
      } else if (path == "/settings/regions") {
        std::string body = script.regions_body;
        const std::string port_mark = "{port}";
        for (std::size_t at; (at = body.find(port_mark)) != std::string::npos;) {
          body.replace(at, port_mark.size(), std::to_string(acceptor.local_endpoint().port()));
        }
        co_await answer_http(socket, 200, body, script.cache_control);
      } else {
        co_await answer_http(socket, 404, "no such path", "");
      }
      co_return;
    }
    bool reconnect = r.target.find("reconnect=1") != std::string::npos;
    int status = 404;
    if (script.refused_hosts.count(r.host)) {
      status = 503;
    } else if (ends_with(path, "/rtc/v1")) {
      status = script.v1_status;
      if (status == 0) {
        V1Join v = decode_v1(r.target);
        reconnect = v.join.reconnect;
        std::lock_guard lock(mutex);
        last_v1_join = v.join;
      }
    } else if (ends_with(path, "/rtc")) {
      status = script.v0_status;
    }
    if (status != 0) {
      co_await answer_http(socket, status, "refused", "");
      co_return;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto [aec] = co_await conn->ws.async_accept(req, kTuple);
    if (aec) co_return;
    sresp::Message greeting;
    if (reconnect) {
      greeting = sresp::Reconnect{velmora_protocol::ReconnectResponse{}};
    } else {
      velmora_protocol::JoinResponse join;
      join.ping_interval = script.ping_interval;
      join.ping_timeout = script.ping_timeout;
      join.room.emplace();
      join.room->name = "loopback room";
      join.participant.emplace();
      join.participant->sid = script.participant_sid;
      greeting = sresp::Join{std::move(join)};
    }
    connections.push_back(conn);
    conn->enqueue(encode(std::move(greeting)));
    if (script.after == ServiceScript::After::Silent) co_return;  // kept open, never read
    {
      std::lock_guard lock(mutex);
      ++open_sockets;
    }
    for (;;) {
      beast::flat_buffer in;
      auto [rec, m] = co_await conn->ws.async_read(in, kTuple);
      (void)m;
      if (rec) break;
      auto data = in.cdata();
      auto* p = static_cast<const std::uint8_t*>(data.data());
      std::lock_guard lock(mutex);
      received.push_back({std::vector<std::uint8_t>(p, p + data.size()), std::chrono::steady_clock::now()});
    }
    std::lock_guard lock(mutex);
    --open_sockets;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(ctx, session(std::move(socket)), asio::detached);
    }
  }
};

FakeSignalService::FakeSignalService(ServiceScript script) : impl_(std::make_shared<Impl>(std::move(script))) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ctx.run(); });
}

FakeSignalService::~FakeSignalService() {
  impl_->ctx.stop();
  impl_->thread.join();
}

std::uint16_t FakeSignalService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<FakeSignalService::Request> FakeSignalService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::optional<velmora_protocol::JoinRequest> FakeSignalService::last_v1_join() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_v1_join;
}

std::vector<FakeSignalService::Received> FakeSignalService::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t FakeSignalService::open_sockets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_sockets;
}

void FakeSignalService::push(sresp::Message message) {
  asio::post(impl_->ctx, [impl = impl_.get(), bytes = encode(std::move(message))]() mutable {
    if (!impl->connections.empty()) impl->connections.back()->enqueue(std::move(bytes));
  });
}

void FakeSignalService::close_current() {
  asio::post(impl_->ctx, [impl = impl_.get()] {
    if (!impl->connections.empty()) impl->connections.back()->enqueue(std::nullopt);
  });
}

}  // namespace velmora_test
