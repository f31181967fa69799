// The WebSocket connector and connection against loopback servers: plain, TLS with a test CA, and
// through a fake CONNECT proxy.
#include <gtest/gtest.h>

#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "signal_client/transport/proxy.h"
#include "signal_client/transport/websocket.h"
#include "test_server.h"
#include "threaded.h"

using namespace velmora_api;
using velmora::runtime::Runtime;
using velmora::runtime::Task;
using velmora_test::ServerOptions;
using velmora_test::TestPki;
using velmora_test::TestServer;
using velmora_test::run;

namespace {

// The connect limit for tests that are not about timing.
constexpr std::uint64_t kLimitMs = 10000;

// The reader keeps its own copy of the map, so it can outlive the argument. Names that are not in
// the map read as unset.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Options with an empty environment, so a proxy set on the machine cannot divert the loopback
// connections. `root` is the PEM text of an extra trusted root.
TransportOptions no_env(std::string root = {}) {
  TransportOptions o;
  o.extra_root_pem = std::move(root);
  o.env = env_of({});
  return o;
}

// The server pings once with "pp", and a pong has to carry the payload of its ping.
std::vector<std::string> pong_payloads() { return {"pp"}; }

// Runs the server's script and checks what a user of the connection sees.
Task<void> exercise(std::shared_ptr<WebSocketConnection> c, const TestServer& server) {
  // The steps below have to keep the order of the server's script, because each side waits for the
  // other.
  auto first = co_await c->receive();  // the text message before it is skipped
  EXPECT_TRUE(first.ok() && first.value() && *first.value() == (Bytes{1, 2, 3}));
  auto empty = co_await c->receive();
  // An empty message is a value holding no bytes; the end of the connection, checked further down,
  // is no value at all.
  EXPECT_TRUE(empty.ok() && empty.value().has_value() && empty.value()->empty());
  // The message is 9, 8, 7, so its echo cannot be mistaken for the server's own 1, 2, 3.
  Bytes message(3, 9);
  message[1] = 8;
  message[2] = 7;
  EXPECT_TRUE((co_await c->send(message)).ok());
  auto echo = co_await c->receive();
  EXPECT_TRUE(echo.ok() && echo.value() && *echo.value() == message);
  // The server reads one more message after the echo and closes only then; without this send both
  // sides would wait.
  EXPECT_TRUE((co_await c->send(message)).ok());
  for (int i = 0; i < 3; ++i) {  // the server's close: the end, now and on every later call
    auto end = co_await c->receive();
    EXPECT_TRUE(end.ok() && !end.value().has_value());
  }
  // Checked after the end was seen, because by then the server has read the pong.
  EXPECT_EQ(server.pongs(), pong_payloads());
  co_await c->close();
  // The second close checks that closing again does no harm. A send after it has to give an error
  // of the Connection kind.
  co_await c->close();
  auto late = co_await c->send(Bytes(1, 1));
  EXPECT_FALSE(late.ok());
  if (!late.ok()) {
      EXPECT_EQ(late.error().kind(), TransportError::Kind::Connection);
    }
}

TEST(WebSocket, PlainRoundTrip) {
  // Declared outside run(), so the client's connection is gone before the server's destructor
  // waits for its sessions.
  TestServer server({});
  // The same header in two spellings: the later one should win with its own spelling. The server's
  // lookup is case-sensitive, so finding "authorization" checks both.
  const HeaderList headers{{"Authorization", "Bearer one"}, {"authorization", "Bearer two"}};
  run([&]() -> Task<void> {
    NativeWebSocketConnector connector(no_env());
    auto c = co_await connector.connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/rtc?a=1#frag",
                                        headers, kLimitMs);
    // A failed connect is reported and left with co_return, since the ASSERT macros use a plain
    // return, which a coroutine does not allow.
    if (!c.ok()) {
      ADD_FAILURE() << c.error().fmt();
      co_return;
    }
    EXPECT_EQ(server.header("authorization"), "Bearer two");
    co_await exercise(c.value(), server);
  });
}

TEST(WebSocket, TlsRoundTripWithTheTestRoot) {
  const auto& pki = TestPki::get();
  TestServer server({.cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
  run([&]() -> Task<void> {
    // The test CA is in no system store, so it has to be given as an extra root for the server's
    // certificate to verify.
    NativeWebSocketConnector connector(no_env(pki.ca_pem));
    // Connects by name, which the certificate lists next to 127.0.0.1.
    auto c = co_await connector.connect("wss://localhost:" + std::to_string(server.port()) + "/rtc", {}, kLimitMs);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().fmt();
      co_return;
    }
    co_await exercise(c.value(), server);
  });
}

TEST(WebSocket, UntrustedOrMismatchedCertificateFails) {
  const auto& pki = TestPki::get();
  TestServer server({.cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
  run([&]() -> Task<void> {
    // The address is one the certificate holds, but without the test root its issuer is unknown.
    NativeWebSocketConnector untrusting(no_env());
    auto c = co_await untrusting.connect("wss://127.0.0.1:" + std::to_string(server.port()) + "/", {}, kLimitMs);
    EXPECT_FALSE(c.ok());
    if (!c.ok()) {
      EXPECT_EQ(c.error().kind(), TransportError::Kind::Connection) << c.error().fmt();
    }
    // A trusted root but a name the certificate does not hold.
    NativeWebSocketConnector trusting(no_env(pki.ca_pem));
    auto d = co_await trusting.connect("wss://127.0.0.2:" + std::to_string(server.port()) + "/", {}, kLimitMs);
    EXPECT_FALSE(d.ok());
  });
}

TEST(WebSocket, DeclinedUpgradeGivesItsStatus) {
  TestServer server({});
  run([&]() -> Task<void> {
    NativeWebSocketConnector connector(no_env());
    auto c = co_await connector.connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/404", {}, kLimitMs);
    EXPECT_FALSE(c.ok());
    if (!c.ok()) {
      // Comparing whole errors checks the status as well as the kind: an answered upgrade is an
      // http error and not a connection error.
      EXPECT_EQ(c.error(), TransportError::http(404));
    }
  });
}

// A message above 16 MiB is refused from its header on: the connection ends with a transport error,
// nothing of the announced size is allocated and nothing waits for the payload.
TEST(WebSocket, MessageAboveTheSizeLimitEndsTheConnection) {
  TestServer server({});
  run([&]() -> Task<void> {
    NativeWebSocketConnector connector(no_env());
    // The first path goes over the limit with a single header, the second only once its fragments
    // are added up.
    for (const char* path : {"/oversized", "/oversized-fragments"}) {
      auto c = co_await connector.connect("ws://127.0.0.1:" + std::to_string(server.port()) + path, {}, kLimitMs);
      if (!c.ok()) {
        ADD_FAILURE() << path << ": " << c.error().fmt();
        continue;
      }
      // Two results are nested here: the outer one says whether the receive finished within 10
      // seconds, the inner one what it gave. The timeout turns a hang into a failure.
      auto got = co_await velmora::runtime::timeout(std::chrono::seconds(10), c.value()->receive());
      if (!got.ok()) {
        ADD_FAILURE() << path << ": the receive waited for the payload";
        continue;
      }
      EXPECT_FALSE(got.value().ok()) << path;
      if (!got.value().ok()) {
        EXPECT_EQ(got.value().error().kind(), TransportError::Kind::Connection) << path;
      }
      // The connection is over: a further receive gives its end at once.
      auto again = co_await velmora::runtime::timeout(std::chrono::seconds(10), c.value()->receive());
      // The error is reported once; after it a receive succeeds with no value, the same as after a
      // normal close.
      EXPECT_TRUE(again.ok() && again.value().ok() && !again.value().value()) << path;
      co_await c.value()->close();
    }
  });
}

TEST(WebSocket, LimitsAndEarlyErrors) {
  TestServer server({});
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/hold";
  const HeaderList bad_value{{"Authorization", "Bearer x\r\nEvil: 1"}};
  const HeaderList bad_name{{"Bad:Name", "v"}};
  TransportOptions proxied_options;
  // Without a scheme this proxy address does not parse as a URL, so the connect fails before a
  // connection is made.
  proxied_options.env = env_of({{"HTTP_PROXY", "127.0.0.1:3128"}});
  run([&]() -> Task<void> {
    NativeWebSocketConnector connector(no_env());
    // Errors found before the first wait beat even a 0 ms limit, and nothing is sent.
    // They run first: a timed-out attempt below may still reach the server later.
    int before = server.connections();
    // With a limit of 0 a wait before these checks would show up as a timeout in place of the
    // expected error.
    auto h = co_await connector.connect(url, bad_value, 0);
    EXPECT_TRUE(!h.ok() && h.error() == TransportError::other("bad header value"));
    auto n = co_await connector.connect(url, bad_name, 0);
    EXPECT_TRUE(!n.ok() && n.error() == TransportError::other("bad header name"));
    auto u = co_await connector.connect("not a url", {}, 0);
    EXPECT_TRUE(!u.ok() && u.error().kind() == TransportError::Kind::Connection);
    NativeWebSocketConnector proxied(proxied_options);
    auto p = co_await proxied.connect(url, {}, 0);
    EXPECT_TRUE(!p.ok() && p.error().fmt().find("Invalid proxy URL: ") != std::string::npos);
    // An unchanged count shows that none of the four attempts reached the server.
    EXPECT_EQ(server.connections(), before);
    // A listener that never accepts: the kernel completes the TCP handshake, the upgrade is never
    // answered, so only the limit can end the attempt (against the test server a busy machine could let
    // the whole handshake finish before the 0 ms limit is first looked at).
    const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address holds port 0, so the kernel picks a port; getsockname below reads it back
    // for the URL.
    EXPECT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(mute, 4), 0);
    EXPECT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto t = co_await connector.connect("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, 0);
    ::close(mute);
    EXPECT_TRUE(!t.ok() && t.error() == TransportError::timeout()) << (t.ok() ? "connected" : t.error().fmt());
    // A limit too large for the clock acts as none.
    auto big = co_await connector.connect(url, {}, ~std::uint64_t{0});
    // The limit is 18446744073709551615 ms, the largest 64-bit value, which would overflow if
    // simply added to the current time.
    EXPECT_TRUE(big.ok());
    // The /hold session waits for the client, so this close lets the server's destructor finish
    // joining.
    if (big.ok()) co_await big.value()->close();
  });
}

// A resolver that never answers, as a stuck DNS server would.
class SilentResolver final : public Resolver {
 public:
  velmora::runtime::Task<ResolveResult> resolve(std::string, std::uint16_t) override {
    // Nothing notifies never_, so the lookup stays pending and only the connect limit can end the
    // attempt.
    co_await never_.wait();
    co_return ResolveResult::failure("unreachable");
  }
  velmora::runtime::Notify never_;
};

TEST(WebSocket, DeadlineCoversNameResolution) {
  // Uses its own runtime in place of run(), which is on the wall clock. A clock that starts paused
  // makes the exact comparison with 3000 ms possible.
  auto rt = Runtime::Builder::current_thread().start_paused(true).build();
  rt.runtime->block_on([]() -> Task<void> {
    auto resolver = std::make_shared<SilentResolver>();
    TransportOptions o = no_env();
    o.resolver = resolver;
    NativeWebSocketConnector connector(o);
    auto start = velmora::runtime::Instant::now();
    auto c = co_await connector.connect("ws://signal.example/rtc", {}, 3000);
    // The lookup has to count against the limit: if the limit began with the TCP connect, this
    // attempt would never end.
    EXPECT_TRUE(!c.ok() && c.error() == TransportError::timeout());
    EXPECT_EQ(velmora::runtime::Instant::now() - start, std::chrono::milliseconds(3000));
  }());
}

TEST(WebSocketProxy, TunnelWithAndWithoutCredentials) {
  // Runs four cases: the reply in one piece or byte by byte, each with and without credentials.
  for (bool one_byte : {false, true}) {
    for (std::string creds : {"", "user:p%40ss@"}) {
      TestServer proxy({.proxy = true, .proxy_one_byte_writes = one_byte});
      TransportOptions options;
      options.env = env_of({{"HTTP_PROXY", "http://" + creds + "127.0.0.1:" + std::to_string(proxy.port())}});
      std::string expected = "CONNECT target.example:80 HTTP/1.1\r\nHost: target.example:80\r\n";
      // This is the Base64 form of "user:p%40ss": the escape is sent as written and not decoded to
      // "@".
      if (!creds.empty()) expected += "Proxy-Authorization: Basic dXNlcjpwJTQwc3M=\r\n";
      expected += "\r\n";
      run([&]() -> Task<void> {
        NativeWebSocketConnector connector(options);
        // The target's name goes to the proxy inside the CONNECT request, so it does not have to
        // resolve on this machine.
        auto c = co_await connector.connect("ws://target.example/rtc", {}, kLimitMs);
        if (!c.ok()) {
          ADD_FAILURE() << c.error().fmt();
          co_return;
        }
        EXPECT_EQ(proxy.connect_head(), expected);
        // The same script then runs over the socket that carried the CONNECT, so no byte after the
        // proxy's reply may be lost.
        co_await exercise(c.value(), proxy);
      });
    }
  }
}

// A proxy's reply head is read up to 16 KiB: one that does not end by then fails the connection.
TEST(WebSocketProxy, TheReplyHeadIsBounded) {
  const std::string status = "HTTP/1.1 200 Connection established\r\nX-Pad: ";
  // Pads the head to exactly `size` bytes, counting the 4 of the closing line ends. With a 44-byte
  // start, 16384 needs 16336 letters. A size below 48 would wrap around.
  auto head_of = [&](std::size_t size) { return status + std::string(size - status.size() - 4, 'a') + "\r\n\r\n"; };
  const auto too_long = TransportError::connection("Proxy response head longer than 16384 bytes");
  struct Case {
    std::string reply;
    bool accepted;
  };
  // The limit itself is still accepted and one byte more is not. The last reply has no blank line,
  // so a client without a bound would go on waiting for one.
  const Case cases[] = {
      {head_of(kProxyHeadLimit), true},
      {head_of(kProxyHeadLimit + 1), false},
      {status + std::string(100000, 'a'), false},  // no end at all
  };
  for (const Case& c : cases) {
    // The long replies still say 200, so it is their length and not their status that makes the
    // client give up.
    TestServer proxy({.proxy = true, .proxy_reply = c.reply});
    TransportOptions options;
    options.env = env_of({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
    run([&]() -> Task<void> {
      NativeWebSocketConnector connector(options);
      auto r = co_await connector.connect("ws://target.example/rtc", {}, kLimitMs);
      if (c.accepted) {
        EXPECT_TRUE(r.ok()) << r.error().fmt();
        if (r.ok()) co_await exercise(r.value(), proxy);
      } else {
        // The reply can be huge, so a failure prints its size and not its text.
        EXPECT_TRUE(!r.ok() && r.error() == too_long) << c.reply.size() << ": " << (r.ok() ? "ok" : r.error().fmt());
      }
    });
  }
}

TEST(WebSocketProxy, RefusalsAndSecureTargets) {
  // The fake proxy finds no " 200 " in this reply and does not go on to a WebSocket session.
  TestServer refusing({.proxy = true, .proxy_reply = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"});
  TestServer accepting({.proxy = true});
  TransportOptions ao, bo;
  // The plain target is looked up under the lower-case name here, the secure one under
  // HTTPS_PROXY.
  ao.env = env_of({{"http_proxy", "http://127.0.0.1:" + std::to_string(refusing.port())}});
  bo.env = env_of({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(accepting.port())}});
  // The error quotes the proxy's status line without its line ends.
  const auto refused = TransportError::connection("Proxy connection failed: HTTP/1.1 407 Proxy Authentication Required");
  const std::string secure_head = "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n\r\n";
  run([&]() -> Task<void> {
    NativeWebSocketConnector a(ao);
    auto r = co_await a.connect("ws://target.example/", {}, kLimitMs);
    EXPECT_TRUE(!r.ok() && r.error() == refused);
    NativeWebSocketConnector b(bo);
    // The proxy grants this tunnel, yet the connect has to fail, with an error that mentions the
    // proxy.
    auto s = co_await b.connect("wss://target.example/", {}, kLimitMs);
    EXPECT_FALSE(s.ok());
    if (!s.ok()) {
      EXPECT_NE(s.error().text().find("proxy"), std::string::npos) << s.error().fmt();
    }
    // The recorded head shows that the request for port 443 did go out before the attempt failed.
    EXPECT_EQ(accepting.connect_head(), secure_head);
  });
}

}  // namespace
