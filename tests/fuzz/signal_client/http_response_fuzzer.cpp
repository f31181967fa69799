// Feeds arbitrary bytes, as a loopback server's replies, to the native HTTP requester and the WebSocket
// connector: an HTTP reply; or a CONNECT proxy's reply, then the WebSocket handshake's reply (with its
// Sec-WebSocket-Accept filled in where it says "{accept}") and the frames that follow, which are
// received until the connection ends. Nothing may crash or hang, and every failure has its text.
//
// Input: a mode byte (0: HTTP; 1: WebSocket through the proxy; 2: WebSocket directly), the proxy's reply
// and the handshake's reply each after its length (two bytes, big-endian), then the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "seeds.h"
#include "signal_client/transport/http.h"
#include "signal_client/transport/proxy.h"
#include "signal_client/transport/websocket.h"

namespace {

using namespace velmora_api;
using velmora::runtime::Task;

struct Script {
  int mode = 0;
  std::string proxy_reply;
  std::string handshake_reply;
  std::string rest;
};

Script Read(const uint8_t* data, size_t size) {
  Script s;
  size_t pos = 1;
  s.mode = data[0] % 3;
  auto part = [&](std::string& out) {
    if (pos + 2 > size) return;
    size_t len = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    out.assign(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  };
  part(s.proxy_reply);
  part(s.handshake_reply);
  if (pos < size) s.rest.assign(reinterpret_cast<const char*>(data + pos), size - pos);
  return s;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The request head, up to its blank line; empty when the client stopped first.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return {};
}

std::string AcceptFor(const std::string& head) {
  constexpr std::string_view kName = "Sec-WebSocket-Key: ";
  const size_t at = head.find(kName);
  if (at == std::string::npos) return {};
  const size_t start = at + kName.size();
  const std::string key = head.substr(start, head.find("\r\n", start) - start) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// One connection a run: the script's replies, then the end of our side, and the client's end awaited.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }
  uint16_t port() const { return port_; }

  void Expect(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    served_ = false;
  }
  // After the client is done: the server has finished the connection, if one came.
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return served_ || !accepted_; });
    accepted_ = false;
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      Script script;
      {
        std::lock_guard lock(mutex_);
        script = script_;
        accepted_ = true;
      }
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      Handle(fd, script);
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      served_ = true;
      changed_.notify_all();
    }
  }

  static void Handle(int fd, const Script& s) {
    if (ReadHead(fd).empty()) return;
    if (s.mode == 0) {
      SendAll(fd, s.proxy_reply + s.handshake_reply + s.rest);
      return;
    }
    std::string head;
    if (s.mode == 1) {
      // A reply without its blank line leaves the client reading: our end tells it there is no more.
      if (!SendAll(fd, s.proxy_reply) || s.proxy_reply.find("\r\n\r\n") == std::string::npos) return;
      head = ReadHead(fd);  // the upgrade, when the tunnel was taken as open
      if (head.empty()) return;
    }
    std::string reply = s.handshake_reply;
    const size_t at = reply.find("{accept}");
    if (at != std::string::npos) reply.replace(at, 8, AcceptFor(head));
    SendAll(fd, reply + s.rest);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  bool accepted_ = false;
  bool served_ = false;
};

class LoopbackResolver final : public Resolver {
 public:
  explicit LoopbackResolver(uint16_t port) : port_(port) {}
  Task<ResolveResult> resolve(std::string, std::uint16_t) override {
    co_return ResolveResult::success({ResolvedAddress{"127.0.0.1", port_}});
  }

 private:
  uint16_t port_;
};

struct Setup {
  Setup() {
    TransportOptions direct;
    direct.resolver = std::make_shared<LoopbackResolver>(server.port());
    direct.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    TransportOptions proxied = direct;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    proxied.env = [proxy](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "HTTP_PROXY" ? std::optional<std::string>(proxy) : std::nullopt;
    };
    http = std::make_unique<NativeHttpRequester>(direct);
    websocket = std::make_unique<NativeWebSocketConnector>(direct);
    websocket_proxied = std::make_unique<NativeWebSocketConnector>(proxied);
    // A worker runs what the connections post (a dropped socket's close) while no input is driven.
    runtime = velmora::runtime::Runtime::Builder::multi_thread().worker_threads(1).build().runtime;
    if (!runtime) std::abort();
  }
  Server server;
  std::unique_ptr<NativeHttpRequester> http;
  std::unique_ptr<NativeWebSocketConnector> websocket;
  std::unique_ptr<NativeWebSocketConnector> websocket_proxied;
  std::unique_ptr<velmora::runtime::Runtime> runtime;
};

Task<void> Exchange(Setup& setup, int mode) {
  if (mode == 0) {
    HttpResult r = co_await setup.http->get("http://service.example/rtc/validate", {{"Authorization", "Bearer t"}});
    if (!r.ok() && r.error().fmt().empty()) std::abort();
    co_return;
  }
  NativeWebSocketConnector& connector = mode == 1 ? *setup.websocket_proxied : *setup.websocket;
  ConnectResult c = co_await connector.connect("ws://service.example/rtc?access_token=t", {}, 5000);
  if (!c.ok()) {
    if (c.error().fmt().empty()) std::abort();
    co_return;
  }
  auto connection = c.value();
  for (int i = 0; i < 64; ++i) {
    ReceiveResult m = co_await connection->receive();
    if (!m.ok() || !m.value()) break;
  }
  co_await connection->close();
}

std::string Frame(uint8_t opcode, std::string_view payload) {
  std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())};
  return f + std::string(payload);
}

velmora_fuzz::Seed Input(int mode, std::string_view proxy, std::string_view handshake, std::string_view rest) {
  std::string s{static_cast<char>(mode)};
  for (std::string_view part : {proxy, handshake}) {
    s += static_cast<char>(part.size() >> 8);
    s += static_cast<char>(part.size());
    s += part;
  }
  return velmora_fuzz::seed_of(s + std::string(rest));
}

}  // namespace

// The replies of the transport tests' loopback server: HTTP statuses with bodies (plain, chunked, to
// the end of the connection), the proxy's answers, and the handshake followed by the frames of the
// WebSocket script (a text, binary messages, a ping, a close).
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  const std::string upgrade =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\n\r\n";
  const std::string script = Frame(1, "skip me") + Frame(2, "\x01\x02\x03") + Frame(2, "") + Frame(9, "pp") +
                             Frame(2, "echo") + Frame(8, "");
  return {
      Input(0, "", "",
            "HTTP/1.1 404 Not Found\r\nX-Mixed: one\r\nContent-Type: text/plain\r\nx-mixed: two\r\n"
            "Content-Length: 8\r\n\r\nnot here"),
      Input(0, "", "", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n"),
      Input(0, "", "",
            "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ninval\r\n8\r\nid token\r\n0\r\n\r\n"),
      Input(0, "", "", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"regions\":[{\"url\":\"u\"}]}"),
      Input(1, "HTTP/1.1 200 Connection established\r\n\r\n", upgrade, script),
      Input(1, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "", ""),
      Input(2, "", upgrade, script),
      Input(2, "", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied", ""),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  Script script = Read(data, size);
  const int mode = script.mode;
  setup.server.Expect(std::move(script));
  setup.runtime->block_on(Exchange(setup, mode));
  setup.server.Wait();
  return 0;
}
