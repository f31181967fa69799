// SRTP/SRTCP with libsrtp2: one session per direction, keyed by the DTLS exporter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lumeric/transport/dtls_transport.h"

namespace lumeric::transport {

class SrtpSession {
 public:
  enum class Direction { kOutbound, kInbound };
  // `key` is master key + master salt for the profile; nullptr if it does not fit or libsrtp fails.
  static std::unique_ptr<SrtpSession> Create(SrtpProfile profile, const std::vector<uint8_t>& key,
                                             Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place; the vector grows by the authentication trailer. False on error (packet unchanged).
  bool ProtectRtp(std::vector<uint8_t>& packet);
  bool ProtectRtcp(std::vector<uint8_t>& packet);
  // In place; the vector shrinks. False on authentication failure, replay or malformed input.
  bool UnprotectRtp(std::vector<uint8_t>& packet);
  bool UnprotectRtcp(std::vector<uint8_t>& packet);

 private:
  explicit SrtpSession(void* session) : session_(session) {}
  std::mutex mutex_;
  void* session_;
};

}  // namespace lumeric::transport
