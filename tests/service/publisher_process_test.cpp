// The program as its parent sees it: environment in, status lines and exit code out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "spawn_publisher.h"
#include "xvfb_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::string out, err;
  int exit_code = -1;  // -1: did not exit normally
  Clock::duration took{};
};

// Runs the program with exactly `env` as its environment, for at most `limit`.
Outcome run_publisher(const std::vector<std::string>& env, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto start = Clock::now();
  const velmora::service_test::SpawnedPublisher spawned = velmora::service_test::spawn_publisher(env);
  const pid_t pid = spawned.pid;

  Outcome result;
  pollfd fds[2] = {{spawned.out, POLLIN, 0}, {spawned.err, POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now()).count();
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[512];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (open_streams > 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  result.took = Clock::now() - start;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// A socket where an X server of display `:N` would listen; it tells whether anyone tried to connect.
class FakeXSocket {
 public:
  FakeXSocket() {
    for (int n = 6000 + getpid() % 2000; n < 9000 && fd_ < 0; n += 7) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
      std::copy(name.begin(), name.end(), addr.sun_path + 1);  // Xlib tries this abstract name first
      const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 4) == 0) {
        fd_ = fd;
        display_ = ":" + std::to_string(n);
      } else {
        close(fd);
      }
    }
  }
  ~FakeXSocket() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& display() const { return display_; }
  bool contacted() const {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::string display_;
};

TEST(PublisherProcess, ClosedGateStopsWithoutTouchingTheDesktop) {
  FakeXSocket x;
  ASSERT_FALSE(x.display().empty());
  const std::vector<std::optional<std::string>> gates = {std::nullopt, "", "0", "true", " 1", "11"};
  for (const auto& gate : gates) {
    SCOPED_TRACE(gate ? "\"" + *gate + "\"" : std::string("unset"));
    std::vector<std::string> env = {"DISPLAY=" + x.display(), "VELMORA_URL=ws://127.0.0.1:9", "VELMORA_TOKEN=t"};
    if (gate) env.push_back("TORVEL_FAST_PUBLISHER_ENABLE=" + *gate);
    const Outcome r = run_publisher(env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "TORVEL_FAST_STOPPED\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(x.contacted()) << "the capture was attempted";
  }
  // The probe itself: with the gate open the program does connect. The "server" never answers, and the
  // program gives up on it after 5 s like on any failed capture set-up.
  const Outcome probed = run_publisher({"TORVEL_FAST_PUBLISHER_ENABLE=1", "DISPLAY=" + x.display()});
  EXPECT_TRUE(x.contacted());
  EXPECT_EQ(probed.err, "TORVEL_FAST_STOPPED\n");
  EXPECT_EQ(probed.exit_code, 1);
  EXPECT_GE(probed.took, std::chrono::milliseconds(4900));
  EXPECT_LT(probed.took, std::chrono::seconds(8));
}

TEST(PublisherProcess, OpenGateWithoutUrlCapturesThenStopsWithinTwoSeconds) {
  auto server = velmora::testing_support::XvfbServer::start("1920x1080x24");
  ASSERT_TRUE(server);
  const Outcome r = run_publisher({"TORVEL_FAST_PUBLISHER_ENABLE=1", "DISPLAY=" + server->display()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "TORVEL_FAST_STOPPED\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(r.took, std::chrono::seconds(2));
}

TEST(PublisherProcess, EveryOtherEndingIsTheSameStoppedLine) {
  // No X server at all (capture set-up fails), and a URL whose room cannot be joined.
  const Outcome no_display = run_publisher({"TORVEL_FAST_PUBLISHER_ENABLE=1", "DISPLAY=:19999"});
  EXPECT_EQ(no_display.err, "TORVEL_FAST_STOPPED\n");
  EXPECT_EQ(no_display.exit_code, 1);
  auto server = velmora::testing_support::XvfbServer::start("1366x768x24");
  ASSERT_TRUE(server);
  const Outcome no_room = run_publisher({"TORVEL_FAST_PUBLISHER_ENABLE=1", "DISPLAY=" + server->display(),
                                         "VELMORA_URL=ws://127.0.0.1:9", "VELMORA_TOKEN=t"});
  EXPECT_EQ(no_room.out, "");
  EXPECT_EQ(no_room.err, "TORVEL_FAST_STOPPED\n");
  EXPECT_EQ(no_room.exit_code, 1);
}

}  // namespace
