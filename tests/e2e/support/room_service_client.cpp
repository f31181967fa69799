/*
 * Runs the room service as a node child process and talks to it over its standard output and a
 * local HTTP port. start() makes a secret, waits for the ready line and takes the URL and control
 * port from it; the constructor then hands the output to a thread that keeps the latest lines.
 * token() runs a separate script with the same secret, which is why the service accepts its
 * tokens, and control() opens a new connection for each call. The mutex guards only the kept
 * lines, the one member that changes while the service runs.
 */
#include "room_service_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

namespace velmora::e2e {
namespace {

constexpr size_t kKeptLines = 200;

// 32 bytes become 64 hex digits. The width in "%02x" keeps leading zeros, so byte 10 gives "0a",
// and `two` has room for the terminating null.
std::string random_secret() {
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  unsigned char bytes[32];
  if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) throw RoomServiceError("cannot read /dev/urandom");
  std::string hex;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string script(const char* name) { return std::string(VELMORA_ROOM_SERVICE_DIR) + "/bin/" + name; }

}  // namespace

std::unique_ptr<RoomService> RoomService::start(const Options& options, std::chrono::milliseconds timeout) {
  std::string secret = random_secret();
  std::vector<std::string> argv = {"node", script("room-service.js"), "--exit-with-stdin", "--quiet"};
  if (!options.viewer_folder.empty()) {
    argv.push_back("--viewer");
    argv.push_back(options.viewer_folder);
  }
  ChildProcess child;
  try {
    child = spawn_child(argv, {{"ROOM_SERVICE_SECRET", secret}});
  } catch (const std::runtime_error& e) {
    throw RoomServiceError(e.what());
  }
  std::string out;
  static const std::regex ready("ROOM_SERVICE_READY url=(ws://127\\.0\\.0\\.1:\\d+) control=http://127\\.0\\.0\\.1:(\\d+)\n");
  const std::smatch m = read_until(child.stdout_fd, ready, timeout, out);
  if (m.empty()) {
    end_child(child);
    throw RoomServiceError("the room service did not become ready in time");
  }
  // The match points into `out`, so its parts are copied. Text read past the ready line goes to
  // the drainer, as it can no longer be read from the pipe.
  std::string url = m[1].str();
  const int control_port = std::stoi(m[2].str());
  std::string rest = m.suffix().str();
  return std::unique_ptr<RoomService>(new RoomService(child, std::move(secret), std::move(url), control_port, std::move(rest)));
}

// `drainer_` is declared last in the class, so the mutex and the line queue exist before its
// thread starts using them. Keep it last.
RoomService::RoomService(ChildProcess child, std::string secret, std::string url, int control_port, std::string early_output)
    : child_(child), secret_(std::move(secret)), url_(std::move(url)), control_port_(control_port),
      drainer_([this, early = std::move(early_output)]() mutable { drain(std::move(early)); }) {}

RoomService::~RoomService() {
  ::close(child_.stdin_fd);  // the service ends; its output then ends too
  // Stops end_child from closing the same number again. The output stays open until after the
  // join, because the drainer is still reading from it.
  child_.stdin_fd = -1;
  drainer_.join();
  end_child(child_);
}

// Keeps reading the service's output, so that it never blocks on a full pipe.
void RoomService::drain(std::string pending) {
  char buf[4096];
  for (;;) {
    size_t nl;
    // Complete lines move to the queue, and a partial one waits in `pending` for its rest. The
    // lock is taken per line and not held during read, so output() does not wait for the service
    // to write.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, nl));
      // The 201st line pushes out the first.
      if (lines_.size() > kKeptLines) lines_.pop_front();
      pending.erase(0, nl + 1);
    }
    const ssize_t n = ::read(child_.stdout_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::deque<std::string> RoomService::output() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string RoomService::token(std::string_view room, std::string_view identity, int ttl_seconds) const {
  std::string out;
  const int status = run_command({"node", script("token.js"), "--room", std::string(room), "--identity", std::string(identity),
                                  "--ttl", std::to_string(ttl_seconds)},
                                 {{"ROOM_SERVICE_SECRET", secret_}}, out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (status != 0 || out.empty()) throw RoomServiceError("token.js failed");
  return out;
}

boost::json::value RoomService::control(std::string_view op, const boost::json::object& args) const {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw RoomServiceError(std::string("socket: ") + std::strerror(errno));
  // The limit applies to each send or receive call, not to the whole exchange.
  timeval limit{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    throw RoomServiceError(std::string("connect to the control interface: ") + std::strerror(errno));
  }
  const std::string body = boost::json::serialize(args);
  // "Connection: close" matters because the receive loop below reads until the service closes the
  // connection.
  const std::string request = "POST /" + std::string(op) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the service into an error; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(s);
      throw RoomServiceError("control request not sent");
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(s);
      throw RoomServiceError("control request got no answer in time");
    }
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  // The service answers with a Content-Length body and closes the connection.
  static const std::regex status_line("^HTTP/1\\.1 (\\d{3})");
  std::smatch m;
  const size_t head_end = response.find("\r\n\r\n");
  if (!std::regex_search(response, m, status_line) || head_end == std::string::npos) {
    throw RoomServiceError("malformed control answer");
  }
  const int status = std::stoi(m[1].str());
  boost::system::error_code ec;
  // With `ec`, a parse failure is reported here instead of thrown as another exception type. The
  // body is parsed before the status is looked at, so an error answer must be JSON too.
  boost::json::value value = boost::json::parse(std::string_view(response).substr(head_end + 4), ec);
  if (ec) throw RoomServiceError("control answer is not JSON");
  if (status != 200) {
    // Status 400 with {"error": "no room"} becomes "400: no room"; without a text member "error"
    // it becomes "400: error".
    const auto* error = value.is_object() ? value.as_object().if_contains("error") : nullptr;
    throw RoomServiceError(std::to_string(status) + ": " +
                           (error && error->is_string() ? std::string(error->as_string()) : std::string("error")));
  }
  return value;
}

}  // namespace velmora::e2e
