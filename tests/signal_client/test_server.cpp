/*
 * Plays the server side of the transport tests with blocking Boost.Asio and Beast calls. The
 * constructor opens a listener and starts one accept thread, which hands each accepted socket to a
 * worker thread. A worker first answers a CONNECT head if asked to, then does the TLS handshake if
 * there is a certificate, then runs the HTTP or WebSocket script that the request path picks. What
 * the workers see is stored under one mutex and read back through the const accessors while the
 * sessions may still be running. The destructor has to stop the accept thread before it joins the
 * workers, since that thread adds to their list.
 */
#include "test_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Copies the file through its stream buffer, so line ends stay as they are. A file that cannot be
// opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

struct TestServer::Impl {
  ServerOptions options;
  // Never run: the calls here are blocking, and the context only serves to construct the acceptor
  // and sockets. It is declared before the acceptor, which is initialised from it.
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  // Null means plain TCP. It is set before the accept thread starts and not changed later, so
  // sessions read it without the lock.
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Guards connect_head, pongs, headers and connections, which session threads or the accept
  // thread write while a test reads them.
  mutable std::mutex mutex;
  std::string connect_head;
  std::vector<std::string> pongs;
  std::map<std::string, std::string> headers;
  int connections = 0;
  // Needs no lock: the accept thread alone adds to it, and the destructor reads it after joining
  // that thread.
  std::vector<std::thread> workers;

  // Replaces the headers of the request before. Names keep the spelling the client sent, and when
  // the same spelling comes twice the later value stays.
  void record(const http::request<http::string_body>& req) {
    std::lock_guard lock(mutex);
    headers.clear();
    for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
  }

  template <class Next>
  void websocket_session(Next& next, beast::flat_buffer& buffer) {
    // The upgrade request is read here and not by the WebSocket stream, because its path picks the
    // script and its headers are recorded.
    http::request<http::string_body> req;
    http::read(next, buffer, req);
    record(req);
    if (req.target() == "/404") {
      http::response<http::string_body> res{http::status::not_found, 11};
      res.body() = "no such place";
      res.prepare_payload();
      http::write(next, res);
      return;
    }
    // Holds a reference to the stream beneath, so raw bytes can still be written to `next` under
    // the WebSocket layer.
    websocket::stream<Next&> ws(next);
    // Beast calls this from inside a read, so a pong is recorded only while the session is
    // reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard lock(mutex);
        pongs.emplace_back(payload);
      }
    });
    ws.accept(req);
    beast::flat_buffer in;
    if (req.target() == "/hold") {
      beast::error_code ec;
      // A close, a lost socket or a message from the client ends this single read, and with it the
      // session.
      ws.read(in, ec);
      return;
    }
    if (req.target() == "/oversized" || req.target() == "/oversized-fragments") {
      // Raw frames on the socket beneath: a header announcing more than the client takes, whose payload
      // never comes (or, in fragments, 1 MiB sent and then a header for the rest).
      auto header = [](std::uint8_t first, std::uint64_t length) {
        // The second byte 127 says that a 64-bit length follows; its clear top bit marks the frame
        // as unmasked, as server frames must be.
        std::string h{static_cast<char>(first), static_cast<char>(127)};
        // Highest byte first: 17 MiB is 0x1100000 and goes out as 00 00 00 00 01 10 00 00.
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
        return h;
      };
      constexpr std::uint64_t kMiB = 1024 * 1024;
      beast::error_code ec;
      if (req.target() == "/oversized") {
        asio::write(next, asio::buffer(header(0x82, 17 * kMiB)), ec);  // FIN, binary
      } else {
        asio::write(next, asio::buffer(header(0x02, kMiB)), ec);  // binary, more to come
        asio::write(next, asio::buffer(std::string(kMiB, 'x')), ec);
        // 1 MiB and 15 MiB + 1 make 16777217 bytes, one above 16 MiB. Neither frame is too long
        // alone, so the client has to add the fragments up.
        asio::write(next, asio::buffer(header(0x80, 15 * kMiB + 1)), ec);  // FIN, continuation
      }
      // The client's close frame (or the end of its socket) ends the session.
      ws.read(in, ec);
      return;
    }
    ws.text(true);
    ws.write(asio::buffer(std::string("skip me")));
    ws.binary(true);
    const std::uint8_t three[] = {1, 2, 3};
    ws.write(asio::buffer(three));
    // Zero bytes of the array make a message that is empty but still a message, unlike a close.
    ws.write(asio::buffer(three, 0));
    ws.ping(websocket::ping_data("pp"));
    ws.read(in);
    ws.binary(true);
    ws.write(in.data());
    // A read appends to the buffer, so the echoed message has to go first.
    in.clear();
    // Reading this far also takes in the pong, so it is recorded before the close frame goes out
    // and a client that has seen the end can check it.
    ws.read(in);  // the client's second message, behind its pong
    ws.close(websocket::close_code::normal);
    beast::error_code ec;
    for (;;) {
      in.clear();
      ws.read(in, ec);
      if (ec) break;
    }
  }

  // Answers one request and returns, which closes the connection.
  template <class Next>
  void http_session(Next& next, beast::flat_buffer& buffer) {
    http::request<http::string_body> req;
    http::read(next, buffer, req);
    record(req);
    if (req.target() == "/endless") {
      // A 401 whose chunked body never ends: chunks of 64 KiB until the client goes away.
      asio::write(next, asio::buffer(std::string("HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n")));
      // The chunk size is written in hexadecimal: 10000 is 65536, the number of x bytes that
      // follow.
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      // The loop has no exit of its own: once the client is gone the write throws, and session()
      // catches it.
      for (;;) asio::write(next, asio::buffer(chunk));
    }
    http::response<http::string_body> res;
    res.version(11);
    if (req.target().starts_with("/bytes/")) {
      // A 401 whose body is that many bytes.
      res.result(http::status::unauthorized);
      // The prefix is 7 characters long, so "/bytes/100" gives 100. Text that is not a number
      // throws and ends the connection without an answer.
      res.body() = std::string(std::stoul(std::string(req.target().substr(7))), 'x');
    } else if (req.target() == "/redirect") {
      res.result(http::status::found);
      res.set(http::field::location, "/elsewhere");
    } else if (req.target() == "/404") {
      res.result(http::status::not_found);
      // insert() keeps both spellings as separate fields where set() would replace the first, so
      // the client gets two fields whose names differ only in case.
      res.insert("X-Mixed", "one");
      res.insert("Content-Type", "text/plain");
      res.insert("x-mixed", "two");
      res.insert("X-Binary", "caf\xC3\xA9");
      res.body() = "not here";
    } else {
      res.result(http::status::ok);
      res.body() = req.body();
    }
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    http::write(next, res);
  }

  void session(tcp::socket socket) {
    // Exceptions have to stop here: one that left the thread function would end the whole test
    // process.
    try {
      beast::flat_buffer buffer;
      if (options.proxy) {
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n");
        std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        {
          // Stored before the reply is sent, so a test whose connect has returned finds it. The
          // block frees the lock before the slow writes.
          std::lock_guard lock(mutex);
          connect_head = text;
        }
        if (options.proxy_one_byte_writes) {
          // One byte per millisecond makes the client put the reply head together from many reads.
          for (char c : options.proxy_reply) {
            asio::write(socket, asio::buffer(&c, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        } else {
          asio::write(socket, asio::buffer(options.proxy_reply));
        }
        if (options.proxy_reply.find(" 200 ") == std::string::npos) {
          // After a refusal the socket stays open until the client sends a byte or goes away, so
          // the client can read the reply first.
          char c;
          beast::error_code ec;
          socket.read_some(asio::buffer(&c, 1), ec);
          return;
        }
      }
      if (tls) {
        // Wraps the socket by reference; the socket belongs to session() and outlives the stream.
        beast::ssl_stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(asio::ssl::stream_base::server);
        if (options.mode == ServerOptions::Mode::Http) http_session(stream, buffer);
        else websocket_session(stream, buffer);
      } else {
        if (options.mode == ServerOptions::Mode::Http) http_session(socket, buffer);
        else websocket_session(socket, buffer);
      }
    } catch (const std::exception&) {
      // The client went away or failed its handshake; the test looks at what the client saw.
    }
  }

  void run() {
    while (!stopping) {
      tcp::socket socket(ctx);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // The destructor's own connection ends up here with `stopping` set, so it is neither counted
      // nor given a worker.
      if (ec || stopping) break;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      // The lambda is mutable because it moves its captured socket on. `this` stays valid since
      // the destructor joins the workers.
      workers.emplace_back([this, s = std::move(socket)]() mutable { session(std::move(s)); });
    }
  }
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_pem.empty()) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free one, which port() reads back, so several servers can run at
  // once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns.
  impl_->acceptor.listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TestServer::~TestServer() {
  // Set before the wake-up connection, or the accept loop would take that connection for a client
  // and go back to waiting.
  impl_->stopping = true;
  {
    // Wake the blocking accept.
    asio::io_context c;
    tcp::socket s(c);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  }
  impl_->thread.join();
  // Blocks while a client still holds its connection open, so clients have to be gone before the
  // server is destroyed.
  for (auto& w : impl_->workers) w.join();  // sessions end when their client goes
}

std::uint16_t TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TestServer::connect_head() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connect_head;
}
std::vector<std::string> TestServer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}
// The lookup is case-sensitive, and a missing header gives the same empty string as an empty
// value.
std::string TestServer::header(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->headers.find(name);
  return it == impl_->headers.end() ? "" : it->second;
}
int TestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

const TestPki& TestPki::get() {
  // Made once per process on first use and then shared. If making it throws, the next call tries
  // again.
  static const TestPki pki = [] {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char dir_template[] = "/tmp/velmora-pki-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    std::string d = dir;
    // The steps are joined with && so that the first one to fail gives the whole script a non-zero
    // status.
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=velmora-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed to make the test CA");
    TestPki p{read_file(d + "/ca.pem"), read_file(d + "/server.pem"), read_file(d + "/server.key")};
    if (std::system(("rm -rf " + d).c_str()) != 0) {
      // Left behind in /tmp; harmless.
    }
    return p;
  }();
  return pki;
}

}  // namespace velmora_test
