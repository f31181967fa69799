// The program through a real HTTP forward proxy, end to end in a loopback-only network namespace:
// tinyproxy started on 127.0.0.1 with a config of the test's own, velmora-publisher told of it by
// the environment, publishing a private Xvfb desktop to the local room service.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publisher_rig.h"

namespace {

using namespace velmora::service_test;
using velmora::e2e::RoomService;

// The program still runs: nothing on standard error and an alive line within the last 2.3 s (one
// every 2 s, with room for the scheduling of a loaded machine).
void expect_running(Publisher& publisher) {
  EXPECT_EQ(publisher.wait_exit(std::chrono::milliseconds(0)), -1) << "the program ended";
  EXPECT_TRUE(publisher.err().empty()) << publisher.err().front().text;
  const auto out = publisher.out();
  ASSERT_FALSE(out.empty());
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - out.back().at).count(), 2300)
      << "alive lines stopped";
}

// A TCP port that was free a moment ago.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// tinyproxy in the foreground on 127.0.0.1 with a config of its own in a fresh folder; its log is
// read back. No ConnectPort line: the tunnel may go to any port, as the service's is a random one.
class Tinyproxy {
 public:
  Tinyproxy() : port_(free_port()) {
    char pattern[] = "/tmp/tinyproxy-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::ofstream(folder_ / "tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                               << "Timeout 60\nMaxClients 10\nLogLevel Info\nLogFile \""
                                               << (folder_ / "tinyproxy.log").string() << "\"\n";
    std::vector<std::string> args{"tinyproxy", "-d", "-c", (folder_ / "tinyproxy.conf").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (folder_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Listening within `limit`.
  bool ready(std::chrono::milliseconds limit) const {
    for (const auto end = Clock::now() + limit; pid_ > 0 && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return true;
    }
    return false;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_file(folder_ / "tinyproxy.log") + read_file(folder_ / "stderr.txt"); }

 private:
  int port_;
  std::filesystem::path folder_;
  pid_t pid_ = 0;
};

// Lines of `text` that hold `needle`.
int lines_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// The program signals through the proxy's CONNECT tunnel to the service and publishes. The local
// service speaks plain WebSocket ("ws://") only, so the proxy is named by HTTP_PROXY, the variable
// the program reads for that scheme; HTTPS_PROXY, the one for "wss://", names an address where
// nothing listens, so that a program taking the wrong variable would not get through.
TEST(PublisherThroughAProxy, SignallingGoesThroughTheConnectTunnelAndThePublishingWorks) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready(10s)) << "tinyproxy did not start: " << proxy.log();
  Rig setup;
  ASSERT_TRUE(setup.xvfb);
  const std::string port = setup.service->url().substr(setup.service->url().rfind(':') + 1);
  const std::string connect_line = "CONNECT 127.0.0.1:" + port;

  auto publisher = setup.start_publisher(
      {"HTTP_PROXY=" + proxy.url(), "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(free_port())});
  expect_publishing(setup, *publisher);
  const std::string log = proxy.log();
  EXPECT_GE(lines_with(log, connect_line), 1) << "no tunnel to the service in the proxy's log:\n" << log;
  std::this_thread::sleep_for(2500ms);
  expect_running(*publisher);
}

}  // namespace
