// A coturn server for tests, on 127.0.0.1 inside the test's network namespace: TURN over UDP and TCP
// on one port, over TLS on another (with a certificate made for the run), long-term credentials with
// a user and password made for the run (written to a configuration file only the test can read,
// not given on the command line), loopback peers allowed. It ends with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumeric::testing {

class TurnServer {
 public:
  static constexpr uint16_t kPort = 3478;
  static constexpr uint16_t kTlsPort = 5349;

  TurnServer();
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // Empty once the server listens; otherwise why it does not.
  const std::string& error() const { return error_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // What the server logged so far (sessions with their transport among it).
  std::string Log() const;

 private:
  std::string dir_;
  std::string username_;
  std::string password_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace lumeric::testing
