/*
 * Runs Xvfb as a forked child and learns its display number through a pipe, whose write end the
 * child passes on with -displayfd. start() collects the digits up to the newline under one overall
 * deadline, and kills and reaps the child if they do not arrive. On success the object owns the
 * pid until stop() or the destructor ends it.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace velmora::testing_support {
namespace {

bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const std::string& screen, std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this copy closed, the child's exit shows as end of file, so a missing Xvfb fails at once
  // instead of using up the limit.
  close(fds[1]);
  std::string number;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      close(fds[0]);
      return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
    }
    number.push_back(c);
  }
  close(fds[0]);
  kill(pid, SIGKILL);
  reaped_within(pid, std::chrono::seconds(2));
  return nullptr;
}

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!reaped_within(pid_, std::chrono::seconds(2))) {
    kill(pid_, SIGKILL);
    reaped_within(pid_, std::chrono::seconds(2));
  }
  // Turns a later call, such as the destructor's, into a no-op that cannot signal a reused pid.
  pid_ = -1;
}

XvfbServer::~XvfbServer() { stop(); }

}  // namespace velmora::testing_support
