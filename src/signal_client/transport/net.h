// Shared insides of the WebSocket and HTTP clients (Asio and OpenSSL); included by their sources only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/thread_safety.h"
#include "runtime/time.h"
#include "signal_client/transport/options.h"
#include "signal_client/transport/transport_error.h"

namespace velmora_api::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// The executor of one attempt's task: a strand of its own, on which every operation of its sockets runs.
using Strand = asio::any_io_executor;

// A client TLS context trusting the built-in roots and `extra_root_pem`, verifying the peer.
std::shared_ptr<asio::ssl::context> make_tls_context(const std::string& extra_root_pem);
// Server name indication and host-name (or IP address) verification for one connection.
std::optional<std::string> prepare_tls(SSL* ssl, const std::string& host);

// Resolves and connects to the first address that accepts; the error text of the last failure otherwise.
velmora::runtime::Task<std::optional<std::string>> connect_tcp(Resolver& resolver, tcp::socket& socket,
                                                               std::string host, std::uint16_t port);

// Closes what an abandoned attempt had opened, on the attempt's strand.
class Aborter {
 public:
  void add(std::function<void()> closer) {
    velmora::runtime::BlockingLock lock(mutex_);
    closers_.push_back(std::move(closer));
  }
  void disarm() {
    velmora::runtime::BlockingLock lock(mutex_);
    closers_.clear();
  }
  void fire() {
    std::vector<std::function<void()>> closers;
    {
      velmora::runtime::BlockingLock lock(mutex_);
      closers.swap(closers_);
    }
    for (auto& c : closers) c();
  }

 private:
  // The attempt adds and disarms, the deadline (or the dropped caller) fires.
  velmora::runtime::BlockingMutex mutex_;
  std::vector<std::function<void()>> closers_ VX_GUARDED_BY(mutex_);
};

// Runs `body` as a task of its own (on the task's strand, which it is given) and waits for it until
// `deadline` (none: no limit). At the deadline, or when the waiting caller is dropped, the task is
// aborted and its sockets closed; the caller does not wait for the task to notice, so a name lookup that
// never returns cannot hold it.
template <class T, class Body>
velmora::runtime::Task<velmora::runtime::Outcome<T, TransportError>> run_with_deadline(
    std::optional<velmora::runtime::Instant> deadline, Body body) {
  namespace rt = velmora::runtime;
  using Result = rt::Outcome<T, TransportError>;
  auto aborter = std::make_shared<Aborter>();
  auto attempt = [](Body b, std::shared_ptr<Aborter> ab) -> rt::Task<Result> {
    Strand strand = co_await asio::this_coro::executor;
    try {
      co_return co_await b(strand, *ab);
    } catch (const std::exception& e) {
      co_return Result::failure(TransportError::connection(e.what()));
    }
  };
  rt::JoinHandle<Result> task = rt::spawn(attempt(std::move(body), aborter));
  struct Guard {
    rt::JoinHandle<Result>& task;
    std::shared_ptr<Aborter> aborter;
    ~Guard() {
      task.abort();  // a task that has ended keeps its result
      aborter->fire();
    }
  } guard{task, aborter};
  std::optional<rt::JoinResult<Result>> ended;
  rt::Task<rt::JoinResult<Result>> joining = task.join();
  if (!deadline) {
    ended.emplace(co_await std::move(joining));
  } else {
    rt::Task<rt::TimeoutResult<rt::JoinResult<Result>>> timed_join = rt::timeout_at(*deadline, std::move(joining));
    auto timed = co_await std::move(timed_join);
    if (!timed) co_return Result::failure(TransportError::timeout());
    ended.emplace(std::move(timed.value()));
  }
  if (!ended->ok()) co_return Result::failure(TransportError::connection("the connection attempt was abandoned"));
  co_return std::move(ended->value());
}

// now + ms, or none when that does not fit the clock.
std::optional<velmora::runtime::Instant> deadline_after_ms(std::uint64_t ms);

}  // namespace velmora_api::net
