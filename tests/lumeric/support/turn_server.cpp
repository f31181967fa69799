/*
 * Runs a turnserver child process for the lifetime of one object. The constructor makes a scratch
 * folder, random credentials, a certificate and a configuration file, forks the server, and
 * returns once both TCP ports accept connections or a failure is put in error_. pid_ stays
 * positive only while there is a child to reap, and the destructor relies on that to decide
 * whether to stop one before it deletes the folder.
 */
#include "turn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace lumeric::testing {
namespace {

std::string RandomText(size_t n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  // The minus one leaves out the terminating null. With letters and digits only, the text needs no
  // quoting in the configuration and cannot contain the colon that separates user and password.
  for (size_t i = 0; i < n; ++i) out += kChars[rd() % (sizeof(kChars) - 1)];
  return out;
}

bool Listens(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

TurnServer::TurnServer() {
  char dir[] = "/tmp/lumeric-turn-XXXXXX";
  if (!mkdtemp(dir)) {
    error_ = "no scratch folder";
    return;
  }
  dir_ = dir;
  username_ = "u" + RandomText(12);
  password_ = RandomText(24);
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem", conf = dir_ + "/turnserver.conf";
  const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                " -subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) {
    error_ = "openssl could not make the test certificate";
    return;
  }
  {
    // The inner scope closes the stream, so the whole configuration is written out before the
    // server reads it.
    std::ofstream c(conf);
    c << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << kPort << "\ntls-listening-port=" << kTlsPort
      << "\nmin-port=40000\nmax-port=40999\nlt-cred-mech\nrealm=velmora.test\nuser=" << username_ << ":" << password_
      << "\ncert=" << cert << "\npkey=" << key << "\nuserdb=" << dir_ << "/turndb\npidfile=" << dir_
      << "/turnserver.pid\nallow-loopback-peers\nno-cli\nno-dtls\nno-multicast-peers\nfingerprint\n"
      << "log-file=" << dir_ << "/turn.log\nsimple-log\nverbose\nlog-binding\n";
  }
  chmod(conf.c_str(), 0600);
  pid_ = fork();
  if (pid_ == 0) {
    // Its own messages go to the log file; standard output and error stay quiet.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execl("/usr/bin/turnserver", "turnserver", "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the wait loop below then reports the early end.
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so the destructor must not signal this number, which the system
      // may give to another process.
      pid_ = -1;
      error_ = "turnserver ended at start (see " + dir_ + "/turn.log)";
      return;
    }
    if (Listens(kPort) && Listens(kTlsPort)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "turnserver did not listen within 10 s";
}

std::string TurnServer::Log() const {
  std::ifstream in(dir_ + "/turn.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!dir_.empty() && !std::getenv("LUMERIC_KEEP_TURN_LOG")) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace lumeric::testing
