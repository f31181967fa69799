/*
 * Runs the browser harness as a child Node process and talks to it over a loopback TCP socket, one
 * JSON object per line. A reader thread splits the stream into lines and files each message as an
 * event or as the reply to a numbered request. Callers send from their own thread and then wait on
 * the shared condition variable until their reply, a matching event or the end of the connection
 * shows up. The mutex guards the replies, the events, the next id and the closed flag. A separate
 * helper moves the calling thread into a network namespace that has only loopback.
 */
#include "harness_client.h"

#include "process.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/src.hpp>  // Boost.JSON is used header-only; this is its one translation unit.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to run before another system call can overwrite it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string enter_loopback_namespace() {
  // Returns an empty string on success and the failed step otherwise. Linux moves only the calling
  // thread, and threads and processes it creates later inherit the namespace, so call this before
  // starting them.
  if (::unshare(CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNET)");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    error = errno_text("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) error = errno_text("SIOCSIFFLAGS lo");
  }
  ::close(s);
  return error;
}

bool has_text(const boost::json::object& o, std::string_view key, std::string_view value) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && v->as_string() == value;
}

std::unique_ptr<BrowserHarness> BrowserHarness::start(std::chrono::milliseconds timeout) {
  ChildProcess child;
  try {
    child = spawn_child({"node", VELMORA_BROWSER_HARNESS_JS});
  } catch (const std::runtime_error& e) {
    throw HarnessError(e.what());
  }
  std::string out;
  static const std::regex ready("HARNESS_READY port=(\\d+)\n");
  const std::smatch m = read_until(child.stdout_fd, ready, timeout, out);
  // No match, through a timeout or an early exit of the child, leaves port 0, which is rejected
  // below.
  const int port = m.empty() ? 0 : std::stoi(m[1].str());
  // The harness writes nothing after its ready line; it ends when its standard input closes.
  ::close(child.stdout_fd);
  child.stdout_fd = -1;
  // Ends the child before the exception leaves, since no BrowserHarness exists yet whose
  // destructor would do it.
  const auto fail = [&](const std::string& why) {
    end_child(child);
    return HarnessError(why);
  };
  if (port <= 0) throw fail("the browser harness did not become ready in time");
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw fail(errno_text("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is built before `close`, which could change errno.
    const std::string why = errno_text("connect to the browser harness");
    ::close(s);
    throw fail(why);
  }
  return std::unique_ptr<BrowserHarness>(new BrowserHarness(child, s));
}

BrowserHarness::BrowserHarness(ChildProcess child, int socket_fd)
    : child_(child), socket_fd_(socket_fd), reader_([this] { read_loop(); }) {}

BrowserHarness::~BrowserHarness() {
  ::shutdown(socket_fd_, SHUT_RDWR);
  // The shutdown above wakes the reader from its blocking recv. The descriptor is closed only
  // after the join, so the reader cannot touch a number that has been reused.
  reader_.join();
  ::close(socket_fd_);
  end_child(child_);
}

void BrowserHarness::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(socket_fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // One recv may bring several lines or part of one. Whole lines are handled here, and the erase
    // after the loop keeps the unfinished rest for the next chunk.
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(std::string_view(buffer).substr(start, nl - start), ec);
      if (ec || !v.is_object()) continue;
      boost::json::object& o = v.as_object();
      std::lock_guard lock(mutex_);
      if (o.contains("event")) {
        events_.push_back(std::move(o));
      } else if (const auto* id = o.if_contains("id"); id && id->is_int64()) {
        replies_[id->as_int64()] = std::move(o);
      }
      changed_.notify_all();
    }
    buffer.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  // Set under the mutex and then announced, so callers still waiting wake up at once instead of
  // running into their timeouts.
  closed_ = true;
  changed_.notify_all();
}

boost::json::value BrowserHarness::call(std::string_view op, boost::json::object params, std::chrono::milliseconds timeout) {
  long long id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  // The id ties the reply to this call; `id` and `op` overwrite members of the same name in
  // `params`.
  params["id"] = id;
  params["op"] = op;
  const std::string line = boost::json::serialize(params) + "\n";
  for (size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the
    // test process. A short write is continued by the loop.
    const ssize_t n = ::send(socket_fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw HarnessError(errno_text("send to the browser harness"));
    sent += static_cast<size_t>(n);
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return closed_ || replies_.count(id) > 0; })) {
    throw HarnessError(std::string(op) + " got no reply in time");
  }
  const auto it = replies_.find(id);
  // The reply is looked up before the closed state counts, so one that arrived just before the
  // connection ended is still delivered.
  if (it == replies_.end()) throw HarnessError("the browser harness closed the connection");
  boost::json::object reply = std::move(it->second);
  replies_.erase(it);
  if (const auto* ok = reply.if_contains("ok"); ok && ok->is_bool() && ok->as_bool()) {
    const auto* result = reply.if_contains("result");
    return result ? *result : boost::json::value();
  }
  const auto* error = reply.if_contains("error");
  throw HarnessError(error && error->is_string() ? std::string(error->as_string()) : std::string("request failed"));
}

// Takes the oldest matching event out of the queue and leaves the others in order. `match` runs
// with the mutex held, so keep it short.
std::optional<BrowserHarness::Event> BrowserHarness::wait_event(const std::function<bool(const Event&)>& match,
                                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (bool last = false;;) {
    // Scanned afresh after every wake-up: another caller may have taken events meanwhile.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (match(*it)) {
        Event e = std::move(*it);
        events_.erase(it);
        return e;
      }
    }
    if (closed_ || last) return std::nullopt;
    // After a timeout the loop scans once more before it gives up, so an event that came in at the
    // deadline is not lost. A zero timeout therefore still looks at what is queued.
    last = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

std::optional<BrowserHarness::Event> BrowserHarness::wait_event(std::string_view event, std::string_view pc,
                                                                std::chrono::milliseconds timeout) {
  return wait_event(
      [&](const Event& e) { return has_text(e, "event", event) && has_text(e, "pc", pc); },
      timeout);
}

}  // namespace velmora::e2e
