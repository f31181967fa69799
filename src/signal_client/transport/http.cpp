// Plain HTTP requests over Beast, one connection per request; TLS as for the WebSocket.
#include "signal_client/transport/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "signal_client/transport/byte_stream.h"
#include "signal_client/transport/net.h"
#include "signal_client/transport/proxy.h"
#include "signal_client/transport/url.h"

namespace velmora_api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::tcp;
using velmora::runtime::Task;

using Request = http::request<http::vector_body<std::uint8_t>>;

// Stricter than valid_header_value, which lets bytes from 0x80 up through in requests: here a
// value with one such byte is refused whole, and exchange then leaves that field out of the
// response.
bool visible_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged. exchange compares
// field names in this form, so "Set-Cookie" and "set-cookie" count as one name.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Used for everything up to and including the response head: connecting, TLS, writing and reading
// the header. Later failures go through body_failure, which differs in text and in the error's
// kind.
HttpResult failed_send(const std::string& cause) {
  return HttpResult::failure(TransportError::connection("error sending request: " + cause));
}

HttpResult body_failure(const beast::error_code& ec) {
  return HttpResult::failure(TransportError::other("error reading the response body: " + ec.message()));
}

// Writes the request and reads the whole response; any status is a success.
Task<HttpResult> exchange(net::ByteStream& stream, Request& req) {
  // Repeats the stream's partial writes until the whole request is out, so a head of more buffers
  // than one write takes still arrives complete. The stream and the request are held by reference
  // and must outlive this coroutine.
  auto [wec, n] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) co_return failed_send(wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // The parser's own bound on the head (8 KiB) stays; the body is bounded here, chunked or not.
  parser.body_limit(std::uint64_t{kHttpBodyLimit});
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  // An announced length over the limit already fails while the head is read. It is reported as a
  // body failure, so the caller sees the same kind of error whether the size was announced or only
  // found out while reading.
  if (hec == http::error::body_limit) co_return body_failure(hec);  // from the announced length
  if (hec) co_return failed_send(hec.message());
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)bn;
  // An end_of_stream is let through as the end of the response; any other error discards what was
  // read, status included.
  if (bec && bec != http::error::end_of_stream) co_return body_failure(bec);
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  // Beast keeps the fields in the order received; all values of one name are listed together, at the
  // place of the first.
  std::vector<std::string> names;
  for (const auto& f : res) {
    std::string name = lower(f.name_string());
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Fields "A: 1", "B: 2", "a: 3" give the names a, b and so the list a=1, a=3, b=2. Values of one
  // name keep their order of arrival and are not joined.
  for (const auto& name : names) {
    for (const auto& f : res) {
      if (lower(f.name_string()) == name && visible_value(f.value())) out.headers.emplace_back(name, std::string(f.value()));
    }
  }
  out.body = std::move(res.body());
  co_return HttpResult::success(std::move(out));
}

}  // namespace

Task<HttpResult> HttpRequester::get(std::string url, HeaderList headers) {
  return request(HttpMethod::Get, std::move(url), std::move(headers), std::nullopt);
}

// Held through a shared pointer so that a running attempt keeps the context and the resolver alive
// even if the requester is destroyed meanwhile.
struct NativeHttpRequester::Impl {
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<Resolver> resolver;
};

NativeHttpRequester::NativeHttpRequester(TransportOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->tls = net::make_tls_context(options.extra_root_pem);
  impl_->resolver = options.resolver ? options.resolver : system_resolver();
}

NativeHttpRequester::~NativeHttpRequester() = default;

// Checks the URL and the headers and builds the request before any network work starts, so a
// "builder error" means that nothing was sent. The rest runs as a separate task.
Task<HttpResult> NativeHttpRequester::request(HttpMethod method, std::string url_text, HeaderList headers,
                                              std::optional<std::vector<std::uint8_t>> body) {
  std::string error;
  auto url = Url::parse(url_text, &error);
  if (!url) co_return HttpResult::failure(TransportError::connection("builder error: " + error));
  if (url->scheme() != "http" && url->scheme() != "https") {
    co_return HttpResult::failure(TransportError::connection("builder error: URL scheme is not allowed"));
  }
  if (!url->has_host() || url->hostname().empty()) {
    co_return HttpResult::failure(TransportError::connection("builder error: URL has no host"));
  }
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) co_return HttpResult::failure(TransportError::connection("builder error: invalid HTTP header name"));
    if (!valid_header_value(value)) co_return HttpResult::failure(TransportError::connection("builder error: failed to parse header value"));
  }
  auto req = std::make_shared<Request>();
  req->method(method == HttpMethod::Get ? http::verb::get : http::verb::post);
  // Only path and query go on the request line, for example "/v1/list?x=1"; a fragment stays
  // behind.
  req->target(url->pathname() + (url->query() ? "?" + *url->query() : ""));
  req->version(11);
  req->set(http::field::host, url->hostname() + (url->port() ? ":" + std::to_string(*url->port()) : ""));
  // insert adds a field beside an existing one of the same name instead of replacing it, so
  // repeated entries are each sent.
  for (const auto& [name, value] : headers) req->insert(name, value);
  if (body) {
    req->body() = std::move(*body);
    // Sets the body's length field, so it has to follow the assignment of the body. Without a body
    // it is not called.
    req->prepare_payload();
  }
  const bool secure = url->scheme() == "https";
  std::string host = url->hostname();
  // Read without a check: this relies on the scheme test above, which lets only http and https
  // through.
  std::uint16_t port = *url->port_or_known_default();
  auto impl = impl_;
  // Everything is captured by value or shared pointer because the task can outlive the caller that
  // awaits it.
  auto run = [impl, req, secure, host, port](net::Strand strand, net::Aborter& aborter) -> Task<HttpResult> {
    // Plain TCP or TLS over it, one stream for both; the socket beneath is closed on abort.
    net::TlsLayers* tls = nullptr;
    std::unique_ptr<net::ByteStream::Layers> layers;
    if (secure) {
      auto tls_layers = std::make_unique<net::TlsLayers>(tcp::socket(strand), *impl->tls);
      // The base class has no access to the TLS layer, so the typed pointer is kept for the
      // handshake. It stays valid because only ownership moves, not the object.
      tls = tls_layers.get();
      layers = std::move(tls_layers);
    } else {
      layers = std::make_unique<net::PlainLayers>(tcp::socket(strand));
    }
    auto stream = std::make_shared<net::ByteStream>(strand, std::move(layers));
    // Registered before the first wait, so an abort during connecting finds a socket to close. The
    // closer can be fired from outside the strand, hence the post; its copy of the pointer keeps
    // the stream alive until then. Nothing disarms it here, so it also closes the connection after
    // a normal finish.
    aborter.add([stream, strand] {
      asio::post(strand, [stream] { stream->layers().close(); });
    });
    if (auto err = co_await net::connect_tcp(*impl->resolver, stream->layers().socket(), host, port)) {
      co_return failed_send(*err);
    }
    if (tls) {
      if (auto err = net::prepare_tls(net::tls_of(*tls).native_handle(), host)) co_return failed_send(*err);
      auto [ec] = co_await net::tls_of(*tls).async_handshake(asio::ssl::stream_base::client,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return failed_send(ec.message());
    }
    co_return co_await exchange(*stream, *req);
  };
  // No deadline is set: a request ends by finishing, by failing or when its caller is dropped.
  co_return co_await net::run_with_deadline<HttpResponse>(std::nullopt, std::move(run));
}

std::string reply_body_text(const std::vector<std::uint8_t>& body) {
  std::size_t size = body.size();
  const bool cut = size > kBodyTextLimit;
  if (cut) {
    // The byte at index size is the first one cut off. If a three-byte character fills 1023 to
    // 1025, body[1024] is a continuation byte, so size drops to 1023, the lead byte, and the whole
    // character is left out.
    size = kBodyTextLimit;
    while (size > 0 && (body[size] & 0xC0) == 0x80) --size;  // not inside a character
  }
  std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(body.data()), size));
  if (cut) text += "...";
  return text;
}

// The local static is initialised once even under concurrent first calls, and callers share that
// instance.
std::shared_ptr<HttpRequester> process_http_requester() {
  static std::shared_ptr<HttpRequester> instance = std::make_shared<NativeHttpRequester>();
  return instance;
}

}  // namespace velmora_api
