/*
 * Starts child processes with pipes on their standard input and output, reads their output against
 * a deadline, and collects their exit status so that none is left as a zombie. A long-lived child
 * goes from spawn_child through read_until to end_child, while run_command covers the whole life
 * of a short one. Closing the input is the request to end, and SIGKILL follows only if the child
 * is still there about 10 s later. The caller owns the descriptors in ChildProcess, which closes
 * nothing itself.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated file that
// had been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children. One that inherited the write end would
  // hold this child's input open after the parent closed it. The dup2 copies on 0 and 1 do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // Inherited entries that `env` overrides are dropped, so no name appears twice: "PATH=/bin" is
    // skipped when `env` has "PATH".
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Pointers are taken only once `env_text` is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return ChildProcess{pid, in[1], out[0]};
}

namespace {

// Appends what the child writes next to `out`; false at the end of its output or at the deadline.
bool read_some(int fd, Clock::time_point deadline, std::string& out) {
  for (;;) {
    // Recomputed on each pass, so interrupted calls do not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
}

}  // namespace

// The whole of `out` is searched after each read, so a match split over two reads is found. The
// result holds iterators into `out`, which must stay alive and unchanged while the match is used.
std::smatch read_until(int fd, const std::regex& pattern, std::chrono::milliseconds timeout, std::string& out) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::smatch m;
    if (std::regex_search(out, m, pattern)) return m;
    if (!read_some(fd, deadline, out)) return {};
  }
}

void end_child(ChildProcess& child) {
  close_fd(child.stdin_fd);
  close_fd(child.stdout_fd);
  if (child.pid <= 0) return;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    // An error other than EINTR means there is no such child left to wait for.
    if (r == child.pid || (r < 0 && errno != EINTR)) {
      child.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
}

int run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, std::string& out,
                std::chrono::milliseconds timeout) {
  ChildProcess child = spawn_child(argv, env);
  close_fd(child.stdin_fd);
  const auto until = Clock::now() + timeout;
  while (read_some(child.stdout_fd, until, out)) {
  }
  close_fd(child.stdout_fd);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    // A child that calls exit(3) gives 3; one ended by a signal gives -1.
    if (r == child.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace velmora::e2e
