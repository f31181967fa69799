// DTLS 1.2 over the ICE transport with OpenSSL: certificate check against the remote fingerprint,
// use_srtp negotiation and SRTP keying material export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumeric/transport/certificate.h"

namespace lumeric {
class Thread;
}  // namespace lumeric

namespace lumeric::transport {

// "a=setup:active" makes the DTLS client, "a=setup:passive" the server; the answerer of an
// "actpass" offer chooses active.
enum class DtlsRole { kClient, kServer };
enum class DtlsState { kNew, kConnecting, kConnected, kClosed, kFailed };

enum class SrtpProfile { kNone, kAes128CmSha1_80, kAeadAes128Gcm };

// Master key followed by master salt, for each direction, as libsrtp takes them.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::kNone;
  std::vector<uint8_t> send_key;  // our key + our salt
  std::vector<uint8_t> recv_key;  // the peer's key + the peer's salt
};

// Callbacks run on the network thread, never while the transport holds its lock.
struct DtlsCallbacks {
  std::function<void(DtlsState)> on_state;
  // Decrypted application data (SCTP packets).
  std::function<void(const uint8_t* data, size_t size)> on_data;
};

class DtlsTransport {
 public:
  // `send` puts one datagram on the wire (the ICE transport's Send).
  using SendFn = std::function<bool(const uint8_t* data, size_t size)>;

  virtual ~DtlsTransport() = default;
  // The handshake, its retransmission timers and the records received run on `network_thread`;
  // the methods may be called from any thread (SetRemoteFingerprint, Start and Close wait for the
  // network thread; a packet handed in from another thread is queued there). Null without a thread.
  static std::unique_ptr<DtlsTransport> Create(Thread* network_thread, std::shared_ptr<Certificate> local,
                                               SendFn send, DtlsCallbacks callbacks);

  // From "a=fingerprint:<algorithm> <hex>"; only "sha-256" is accepted. False if malformed.
  virtual bool SetRemoteFingerprint(const std::string& algorithm, const std::string& value) = 0;
  // Starts the handshake (the client sends its hello at once). Packets that arrived earlier are kept
  // and processed now.
  virtual bool Start(DtlsRole role) = 0;
  // A datagram the demultiplexer classified as DTLS.
  virtual void HandlePacket(const uint8_t* data, size_t size) = 0;
  // Sends application data (an SCTP packet); false unless connected.
  virtual bool SendData(const uint8_t* data, size_t size) = 0;
  virtual DtlsState state() const = 0;
  virtual DtlsRole role() const = 0;
  // Valid once connected; profile kNone if the peer negotiated no SRTP.
  virtual SrtpKeys srtp_keys() const = 0;
  // Sends close_notify and stops timers; no callback runs after Close returns.
  virtual void Close() = 0;
};

}  // namespace lumeric::transport
