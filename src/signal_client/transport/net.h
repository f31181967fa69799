// Shared insides of the WebSocket and HTTP clients (Asio and OpenSSL); included by their sources only.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/time.h"
#include "signal_client/transport/options.h"
#include "signal_client/transport/transport_error.h"

namespace velmora_api::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// A client TLS context trusting the built-in roots and `extra_root_pem`, verifying the peer.
std::shared_ptr<asio::ssl::context> make_tls_context(const std::string& extra_root_pem);
// Server name indication and host-name (or IP address) verification for one connection.
std::optional<std::string> prepare_tls(SSL* ssl, const std::string& host);

// Resolves and connects to the first address that accepts; the error text of the last failure otherwise.
asio::awaitable<std::optional<std::string>> connect_tcp(Resolver& resolver, tcp::socket& socket, std::string host,
                                                        std::uint16_t port);

// Closes what an abandoned attempt had opened, on the attempt's strand.
class Aborter {
 public:
  void add(std::function<void()> closer) {
    std::lock_guard lock(mutex_);
    closers_.push_back(std::move(closer));
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    closers_.clear();
  }
  void fire() {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(mutex_);
      closers.swap(closers_);
    }
    for (auto& c : closers) c();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> closers_;
};

// Runs `body` on a strand of its own and waits for it until `deadline` (none: no limit). At the deadline,
// or when the waiting caller is dropped, the body is cancelled and its sockets closed; the caller does not
// wait for the body to notice, so a name lookup that never returns cannot hold it.
template <class T, class Body>
asio::awaitable<velmora::runtime::Outcome<T, TransportError>> run_with_deadline(
    std::optional<velmora::runtime::Instant> deadline, Body body) {
  using Result = velmora::runtime::Outcome<T, TransportError>;
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;
    Aborter aborter;
  };
  auto shared = std::make_shared<Shared>(asio::make_strand(ex));
  auto [tx, rx] = velmora::runtime::oneshot::channel<Result>();
  asio::co_spawn(
      shared->strand,
      [](std::shared_ptr<Shared> sh, Body b, velmora::runtime::oneshot::Sender<Result> out) -> asio::awaitable<void> {
        std::optional<Result> r;
        try {
          r.emplace(co_await b(sh->strand, sh->aborter));
        } catch (const std::exception& e) {
          r.emplace(Result::failure(TransportError::connection(e.what())));
        }
        out.send(std::move(*r));
      }(shared, std::move(body), std::move(tx)),
      asio::bind_cancellation_slot(shared->signal.slot(), asio::detached));
  struct Guard {
    std::shared_ptr<Shared> sh;
    ~Guard() {
      asio::post(sh->strand, [s = sh] {
        s->signal.emit(asio::cancellation_type::terminal);
        s->aborter.fire();
      });
    }
  } guard{shared};
  std::optional<Result> got;
  if (!deadline) {
    auto v = co_await rx.recv();
    if (v) got.emplace(std::move(*v));
  } else {
    auto v = co_await velmora::runtime::timeout_at(*deadline, rx.recv());
    if (!v) co_return Result::failure(TransportError::timeout());
    if (v.value()) got.emplace(std::move(*v.value()));
  }
  if (!got) co_return Result::failure(TransportError::connection("the connection attempt was abandoned"));
  co_return std::move(*got);
}

// now + ms, or none when that does not fit the clock.
std::optional<velmora::runtime::Instant> deadline_after_ms(std::uint64_t ms);

}  // namespace velmora_api::net
