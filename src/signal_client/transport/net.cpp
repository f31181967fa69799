/*
 * Takes a host name to a connected socket and readies TLS for it. connect_tcp asks a Resolver for
 * addresses and tries them one after another; make_tls_context builds the context for sessions,
 * and prepare_tls ties one session to one host, which must happen before its handshake. Both
 * connect_tcp and prepare_tls return an error text, so an empty optional means success.
 */
#include "signal_client/transport/net.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace velmora_api {
namespace embedded {
extern const char kRootCertificates[];
}

namespace net {
namespace {

using velmora::runtime::Task;

// Reads certificates one after another until a read fails, which is also how the normal end of the
// text shows. That last failure stays in OpenSSL's per-thread error queue and could be taken for
// an error of a later TLS call, so it is cleared.
void add_pem(X509_STORE* store, const std::string& pem) {
  if (pem.empty()) return;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class SystemResolver final : public Resolver {
 public:
  Task<ResolveResult> resolve(std::string host, std::uint16_t port) override {
    // getaddrinfo runs on a thread of its own and answers through a one-shot channel, so a waiting
    // caller can give up at its deadline even while the lookup is still blocked.
    auto [tx, rx] = velmora::runtime::oneshot::channel<ResolveResult>();
    // The thread is detached and may outlast the waiting caller, so it owns copies of its inputs
    // and the sending end.
    std::thread([host, port, tx = std::move(tx)]() mutable {
      asio::io_context ctx;
      tcp::resolver r(ctx);
      boost::system::error_code ec;
      auto results = r.resolve(host, std::to_string(port), ec);
      if (ec) {
        tx.send(ResolveResult::failure(ec.message()));
        return;
      }
      std::vector<ResolvedAddress> out;
      for (const auto& e : results) out.push_back({e.endpoint().address().to_string(), e.endpoint().port()});
      tx.send(ResolveResult::success(std::move(out)));
    }).detach();
    auto v = co_await rx.recv();
    if (!v) co_return ResolveResult::failure("name resolution ended without an answer");
    co_return std::move(*v);
  }
};

}  // namespace

std::shared_ptr<Resolver> default_resolver() { return std::make_shared<SystemResolver>(); }

std::shared_ptr<asio::ssl::context> make_tls_context(const std::string& extra_root_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  add_pem(store, embedded::kRootCertificates);
  add_pem(store, extra_root_pem);
  return ctx;
}

// "[::1]" becomes "::1" first, as OpenSSL takes addresses without brackets. An address is checked
// against the certificate's IP entries and sends no server name, which TLS allows for DNS names
// only. For a name, the first call tells the server which host is wanted and the second makes
// verification compare it.
std::optional<std::string> prepare_tls(SSL* ssl, const std::string& host) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) return "bad IP address for TLS";
  } else {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return "cannot set the TLS server name";
    if (SSL_set1_host(ssl, name.c_str()) != 1) return "cannot set the TLS host name";
  }
  return std::nullopt;
}

Task<std::optional<std::string>> connect_tcp(Resolver& resolver, tcp::socket& socket, std::string host,
                                             std::uint16_t port) {
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto addrs = co_await resolver.resolve(host, port);
  if (!addrs) co_return addrs.error();
  // Stays the answer when the resolver succeeds with an empty list.
  std::string last = "no address to connect to";
  for (const auto& a : addrs.value()) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(a.ip, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    // A failed attempt leaves the socket open for its own address family. Closing it lets
    // async_connect reopen it for the next address, so IPv4 can follow IPv6.
    if (socket.is_open()) socket.close(ec);
    auto [err] = co_await socket.async_connect(tcp::endpoint(address, a.port),
                                               asio::as_tuple(asio::use_awaitable));
    if (!err) co_return std::nullopt;
    last = err.message();
  }
  co_return last;
}

// Compares with the room left on the clock before adding, so a huge ms gives none, which
// run_with_deadline takes as no limit, instead of overflowing into the past.
std::optional<velmora::runtime::Instant> deadline_after_ms(std::uint64_t ms) {
  using namespace std::chrono;
  auto now = velmora::runtime::Instant::now();
  auto room = velmora::runtime::Instant::TimePoint::max() - now.time_point();
  if (ms >= static_cast<std::uint64_t>(duration_cast<milliseconds>(room).count())) return std::nullopt;
  return now + milliseconds(ms);
}

}  // namespace net

std::shared_ptr<Resolver> system_resolver() { return net::default_resolver(); }

}  // namespace velmora_api
