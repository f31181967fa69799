// The program itself against the local room service and its Chromium media peer, on a private
// 1920x1080 Xvfb desktop that desktop_painter keeps changing at 20 frames a second:
//   - the time from the start of the process to its "TORVEL_FAST_READY" line, over several starts;
//   - then, on one run, after a warm-up, the program's CPU (utime + stime from /proc/<pid>/stat) over a
//     window as a share of one core, its resident memory (VmRSS from /proc/<pid>/status, once a
//     second), and what the media peer decoded over the same window.
//
//   publisher_bench [starts (5)] [warm-up seconds (25)] [window seconds (30)] [busy | light]
//
// "light": the painter keeps the editor's text still (only a moving block and the counter change).
//
// It enters a loopback-only network namespace first (root) and needs the service's npm packages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_client.h"
#include "percentile.h"
#include "process.h"
#include "room_service_client.h"
#include "xvfb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The program as a child with exactly `env`, its standard output on a pipe; standard error is kept
// in `err_file` so that any line it writes there can be shown.
struct Program {
  pid_t pid = -1;
  int out = -1;
  std::string pending;

  Program(const std::vector<std::string>& env, const std::string& err_file) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VELMORA_PUBLISHER_PATH), nullptr};
    if (posix_spawn(&pid, VELMORA_PUBLISHER_PATH, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads standard output until the line `text` or until `limit`; false on the limit or an end.
  bool wait_line(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == text) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }
};

std::optional<long> status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return std::nullopt;
}

// utime + stime in clock ticks.
std::optional<long long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream rest(all.substr(close_paren + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 13) return std::nullopt;  // fields 3.. of stat; utime and stime are 14 and 15
  return std::stoll(f[11]) + std::stoll(f[12]);
}

struct Decoded {
  long long frames = -1;
  double bitrate = 0;
  int width = 0, height = 0;
};
Decoded decoded(const velmora::e2e::RoomService& service) {
  Decoded d;
  try {
    const auto answer = service.control("stats", {{"participant", "desktop"}});
    const auto& video = answer.at("video");
    if (!video.is_object()) return d;
    d.frames = video.at("framesDecoded").to_number<long long>();
    d.bitrate = video.at("bitrate").to_number<double>();
    d.width = static_cast<int>(video.at("width").to_number<long long>());
    d.height = static_cast<int>(video.at("height").to_number<long long>());
  } catch (const std::exception&) {
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 5;
  const int warm_up = argc > 2 ? std::atoi(argv[2]) : 25;
  const int window = argc > 3 ? std::atoi(argv[3]) : 30;
  const std::string mode = argc > 4 ? argv[4] : "busy";
  if (starts < 1 || warm_up < 0 || window < 5 || (mode != "busy" && mode != "light")) {
    std::fprintf(stderr,
                 "usage: publisher_bench [starts >= 1] [warm-up s >= 0] [window s >= 5] [busy | light]\n");
    return 2;
  }
  if (auto error = velmora::e2e::enter_loopback_namespace(); !error.empty()) {
    std::fprintf(stderr, "no loopback namespace: %s\n", error.c_str());
    return 1;
  }
  auto xvfb = velmora::testing_support::XvfbServer::start("1920x1080x24");
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  velmora::e2e::ChildProcess painter =
      velmora::e2e::spawn_child({DESKTOP_PAINTER_PATH, "20", "0", mode}, {{"DISPLAY", xvfb->display()}});
  std::string painter_out;
  if (velmora::e2e::read_until(painter.stdout_fd, std::regex("painter: ready"), 10s, painter_out).empty()) {
    std::fprintf(stderr, "the painter did not start: %s\n", painter_out.c_str());
    return 1;
  }
  auto service = velmora::e2e::RoomService::start();
  const std::string err_file = "/tmp/publisher_bench." + std::to_string(getpid()) + ".err";
  const std::vector<std::string> env = {
      "TORVEL_FAST_PUBLISHER_ENABLE=1",
      "VELMORA_URL=" + service->url(),
      "VELMORA_TOKEN=" + service->token("bench", "desktop", 3600),
      "DISPLAY=" + xvfb->display(),
  };

  int status = 0;
  // Starts: process start to the ready line.
  std::vector<double> ready_ms;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    Program program(env, err_file);
    if (program.pid <= 0 || !program.wait_line("TORVEL_FAST_READY", 20s)) {
      std::fprintf(stderr, "start %d: no ready line within 20 s\n", i + 1);
      status = 1;
      continue;
    }
    ready_ms.push_back(seconds_since(t0) * 1000);
    std::printf("start %d: ready after %.0f ms\n", i + 1, ready_ms.back());
    std::fflush(stdout);
    // Let the service see it go before the next start (the same identity would replace it anyway).
    std::this_thread::sleep_for(1s);
  }
  if (!ready_ms.empty()) {
    std::printf("start to TORVEL_FAST_READY over %zu starts: median %.0f ms (min %.0f, max %.0f)\n",
                ready_ms.size(), velmora::bench::Percentile(ready_ms, 0.5),
                velmora::bench::Percentile(ready_ms, 0), velmora::bench::Percentile(ready_ms, 1));
  }

  // Load: CPU and memory while it sends the changing desktop.
  std::this_thread::sleep_for(2s);
  Program program(env, err_file);
  if (program.pid <= 0 || !program.wait_line("TORVEL_FAST_READY", 20s)) {
    std::fprintf(stderr, "load run: no ready line within 20 s\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(warm_up));
  const long ticks_per_s = sysconf(_SC_CLK_TCK);
  const auto cpu0 = cpu_ticks(program.pid);
  const Decoded d0 = decoded(*service);
  const auto t0 = Clock::now();
  std::vector<double> rss;
  std::vector<double> bitrates;
  while (seconds_since(t0) < window) {
    std::this_thread::sleep_for(1s);
    if (auto kb = status_kb(program.pid, "VmRSS")) rss.push_back(static_cast<double>(*kb) / 1024);
    bitrates.push_back(decoded(*service).bitrate / 1000);
  }
  const double span = seconds_since(t0);
  const auto cpu1 = cpu_ticks(program.pid);
  const Decoded d1 = decoded(*service);
  const auto hwm = status_kb(program.pid, "VmHWM");
  if (!cpu0 || !cpu1 || rss.empty()) {
    std::fprintf(stderr, "load run: the program's /proc entries could not be read (did it end?)\n");
    return 1;
  }
  const double cpu_share = static_cast<double>(*cpu1 - *cpu0) / static_cast<double>(ticks_per_s) / span;
  std::printf(
      "after %d s of warm-up, over %.1f s at 20 frames a second of the changing 1920x1080 desktop (%s):\n",
      warm_up, span, mode.c_str());
  std::printf("  CPU of the program: %.1f %% of one core\n", cpu_share * 100);
  std::printf("  resident memory: median %.1f MB, max %.1f MB (peak since start %.1f MB)\n",
              velmora::bench::Percentile(rss, 0.5), velmora::bench::Percentile(rss, 1),
              hwm ? static_cast<double>(*hwm) / 1024 : 0.0);
  if (d0.frames >= 0 && d1.frames >= 0) {
    std::printf("  decoded at the media peer: %.1f frames a second at %dx%d, median %.0f kbit/s\n",
                static_cast<double>(d1.frames - d0.frames) / span, d1.width, d1.height,
                velmora::bench::Percentile(bitrates, 0.5));
  } else {
    std::printf("  decoded at the media peer: no video\n");
    status = 1;
  }
  std::ifstream err(err_file);
  std::string err_text((std::istreambuf_iterator<char>(err)), {});
  if (!err_text.empty()) std::printf("standard error of the program:\n%s", err_text.c_str());
  std::remove(err_file.c_str());
  kill(painter.pid, SIGTERM);
  velmora::e2e::end_child(painter);
  return status;
}
