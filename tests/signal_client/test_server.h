// A loopback server for the transport tests: WebSocket (plain or TLS), an optional CONNECT proxy in
// front of it on the same socket, and plain HTTP. Each connection runs on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora_test {

struct ServerOptions {
  enum class Mode { WebSocket, Http };
  Mode mode = Mode::WebSocket;
  std::string cert_pem, key_pem;  // TLS when set
  // Proxy mode: read a CONNECT head first and answer it with `proxy_reply`; when the reply has the
  // status 200 the WebSocket follows on the same socket.
  bool proxy = false;
  std::string proxy_reply = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool proxy_one_byte_writes = false;
};

// WebSocket paths: "/404" answers the upgrade with 404; "/hold" accepts and waits for the client's
// close; "/oversized" sends the header of a 17 MiB binary frame, "/oversized-fragments" a 1 MiB fragment
// and the header of a 15 MiB + 1 byte continuation (neither sends the payload it announced), and both
// then wait for the client's close; every other path runs the script: text "skip me", binary 01 02 03,
// an empty binary message, a ping "pp", then echoes one client message back as binary, reads one more
// and sends a close frame.
// HTTP paths: "/404" answers 404 with the body "not here" and mixed headers; "/redirect" answers 302;
// "/bytes/N" answers 401 with a body of N bytes; "/endless" answers 401 with a chunked body that never
// ends.
class TestServer {
 public:
  explicit TestServer(ServerOptions options);
  ~TestServer();
  std::uint16_t port() const;

  std::string connect_head() const;      // the last CONNECT request received, byte for byte
  std::vector<std::string> pongs() const;  // pong payloads received
  std::string header(const std::string& name) const;  // of the last handshake or HTTP request
  int connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A test-only certificate authority and a server certificate for 127.0.0.1 and localhost, made with
// the openssl tool in a temporary folder.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  static const TestPki& get();
};

}  // namespace velmora_test
