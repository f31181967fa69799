// The program against the local room service, for the whole-system tests of this folder: a painter
// that keeps a private Xvfb desktop changing, the program as a child process with its status lines
// timed, and the media peer's picture polled for a colour.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "room_service_client.h"
#include "spawn_publisher.h"

extern char** environ;

namespace velmora::service_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a command to its end (bounded by the command itself).
inline int run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the root window changing between two shades of one colour, so that the program always has a
// new desktop to send; the colour can be switched.
class Painter {
 public:
  explicit Painter(std::string display) : display_(std::move(display)), thread_([this] { loop(); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  void colour(std::string a, std::string b) {
    std::lock_guard lock(mutex_);
    shades_ = {std::move(a), std::move(b)};
  }

 private:
  void loop() {
    for (int i = 0; !stop_; ++i) {
      std::string shade;
      {
        std::lock_guard lock(mutex_);
        shade = shades_[i % 2];
      }
      run_command({"xsetroot", "-display", display_, "-solid", shade});
      std::this_thread::sleep_for(150ms);
    }
  }
  std::string display_;
  std::mutex mutex_;
  std::vector<std::string> shades_{"#ff0000", "#f00000"};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The program as a child process; its two streams are read into timed lines.
class Publisher {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  explicit Publisher(const std::vector<std::string>& env) {
    const SpawnedPublisher spawned = spawn_publisher(env);
    pid_ = spawned.pid;
    out_reader_ = std::thread([this, fd = spawned.out] { read_lines(fd, out_); });
    err_reader_ = std::thread([this, fd = spawned.err] { read_lines(fd, err_); });
  }
  ~Publisher() {
    if (!exited_) kill(pid_, SIGKILL);
    wait_exit(10s);
    out_reader_.join();
    err_reader_.join();
  }

  pid_t pid() const { return pid_; }
  std::vector<Line> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<Line> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  bool wait_for_line(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (const auto& l : out())
        if (l.text == text) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit code (-1: killed or not ended within `limit`) and when the child ended.
  int wait_exit(std::chrono::milliseconds limit) {
    if (exited_) return code_;
    const auto end = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        ended_at_ = Clock::now();
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The child's last lines may still be in its pipes: the caller reads them next.
        const auto drained = Clock::now() + 2s;
        while (streams_open_.load() > 0 && Clock::now() < drained) std::this_thread::sleep_for(2ms);
        return code_;
      }
      if (Clock::now() >= end) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  Clock::time_point ended_at() const { return ended_at_; }

 private:
  void read_lines(int fd, std::vector<Line>& lines) {
    std::string pending;
    char buf[512];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mutex_);
        lines.push_back({Clock::now(), pending.substr(0, nl)});
        pending.erase(0, nl + 1);
      }
    }
    close(fd);
    --streams_open_;
  }

  pid_t pid_ = 0;
  bool exited_ = false;
  int code_ = -1;
  Clock::time_point ended_at_{};
  mutable std::mutex mutex_;
  std::vector<Line> out_, err_;
  std::atomic<int> streams_open_{2};
  std::thread out_reader_, err_reader_;
};

inline bool near(const boost::json::array& rgb, int r, int g, int b) {
  auto c = [&](size_t i) { return static_cast<int>(rgb.at(i).to_number<int64_t>()); };
  return std::abs(c(0) - r) < 60 && std::abs(c(1) - g) < 60 && std::abs(c(2) - b) < 60;
}

// Polls the service's `pixel` op until the received picture's centre has the colour.
inline bool picture_becomes(const velmora::e2e::RoomService& service, int r, int g, int b, std::chrono::seconds limit,
                     std::string* last) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    try {
      const boost::json::value answer = service.control("pixel", {{"participant", "desktop"}});
      *last = boost::json::serialize(answer);
      if (near(answer.at("rgb").as_array(), r, g, b)) return true;
    } catch (const velmora::e2e::RoomServiceError& e) {
      *last = e.what();
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace velmora::service_test
