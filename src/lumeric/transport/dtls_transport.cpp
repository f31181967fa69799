/*
 * Runs DTLS over a datagram callback by giving OpenSSL a memory BIO: received packets are queued
 * in it, and what OpenSSL writes goes straight to the send function. Start, incoming packets and
 * the timer all drive the same step, which advances the handshake and then reads application data.
 * The transport counts as connected only when the handshake is done and the peer's certificate
 * matches the signalled fingerprint, whichever comes last. State changes and data are queued under
 * the lock and handed to the callbacks after it is released.
 */
#include "lumeric/transport/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <mutex>

#include "lumeric/base/logging.h"
#include "lumeric/base/thread.h"

namespace lumeric::transport {
namespace {

// Given to OpenSSL as its MTU and also returned by the BIO when asked, so both agree on how large
// a handshake datagram may be.
constexpr int kMtu = 1200;
// A handshake that has not finished by then fails (the peer is gone or never answers).
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// In order of preference, GCM first. ExportKeysLocked must know the key and salt sizes of each
// profile listed here.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Drops blanks and line ends and raises the case, to match the form FingerprintOf produces; the
// two are later compared as plain strings.
std::string NormaliseFingerprint(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

const char* StateName(DtlsState s) {
  switch (s) {
    case DtlsState::kNew: return "new";
    case DtlsState::kConnecting: return "connecting";
    case DtlsState::kConnected: return "connected";
    case DtlsState::kClosed: return "closed";
    case DtlsState::kFailed: return "failed";
  }
  return "?";
}

bool ValidSha256Fingerprint(const std::string& v) {
  // 32 hex pairs with 31 colons between them are 95 characters, and a colon stands at each index
  // that leaves 2 when divided by 3.
  if (v.size() != 32 * 3 - 1) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 3 == 2) {
      if (v[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(v[i]))) {
      return false;
    }
  }
  return true;
}

class OpenSslDtlsTransport;

// A BIO that keeps datagram boundaries: each write is one datagram out, each read one datagram in.
struct DatagramBio {
  OpenSslDtlsTransport* owner = nullptr;
  std::deque<std::vector<uint8_t>> incoming;
};

// Declared ahead because the class needs it, while the BIO functions behind it need the complete
// class.
BIO_METHOD* DatagramBioMethod();

// mutex_ guards the state and the OpenSSL objects; callback_mutex_ is held while callbacks run.
// Where both are needed, callback_mutex_ is taken first, and the reverse order could deadlock.
// Methods ending in Locked expect mutex_ to be held by the caller.
class OpenSslDtlsTransport final : public DtlsTransport {
 public:
  OpenSslDtlsTransport(Thread* network, std::shared_ptr<Certificate> local, SendFn send, DtlsCallbacks callbacks)
      : network_(network), local_(std::move(local)), send_(std::move(send)), callbacks_(std::move(callbacks)) {}

  ~OpenSslDtlsTransport() override {
    // Close comes first: it runs on the network thread and disarms the queued tasks that hold a
    // bare this, so none can touch the object while it is torn down.
    Close();
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO as well
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  bool SetRemoteFingerprint(const std::string& algorithm, const std::string& value) override {
    std::string lower = algorithm;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const std::string normalised = NormaliseFingerprint(value);
    if (lower != "sha-256" || !ValidSha256Fingerprint(normalised)) return false;
    // Done on the network thread because Fire must run there.
    network_->BlockingCall([&] {
      {
        std::lock_guard lock(mutex_);
        remote_fingerprint_ = normalised;
        // The handshake may have finished before the remote description arrived.
        if (handshake_done_ && state_ == DtlsState::kConnecting) {
          SetStateLocked(peer_fingerprint_ == remote_fingerprint_ ? DtlsState::kConnected
                                                                  : DtlsState::kFailed);
        }
      }
      Fire();
    });
    return true;
  }

  // False if the transport was started or closed before, or has no certificate. If OpenSSL cannot
  // be set up the result is still true, and the failure is reported as the state kFailed.
  bool Start(DtlsRole role) override {
    return network_->BlockingCall([&] { return StartOnNetwork(role); });
  }

  bool StartOnNetwork(DtlsRole role) {
    LUM_DCHECK_RUN_ON(network_);
    {
      std::lock_guard lock(mutex_);
      if (state_ != DtlsState::kNew || local_ == nullptr) return false;
      role_ = role;
      LUM_LOG(LS_VERBOSE) << "DTLS handshake starts as " << (role == DtlsRole::kClient ? "client" : "server");
      if (!CreateSslLocked()) {
        SetStateLocked(DtlsState::kFailed);
      } else {
        // Set before the timer is scheduled, which measures the handshake's deadline from it.
        started_at_ = std::chrono::steady_clock::now();
        SetStateLocked(DtlsState::kConnecting);
        if (role == DtlsRole::kClient) {
          SSL_set_connect_state(ssl_);
        } else {
          SSL_set_accept_state(ssl_);
        }
        // Moved into the BIO before the first step, so that a hello received early is answered at
        // once.
        for (auto& p : early_) bio_data_->incoming.push_back(std::move(p));
        early_.clear();
        ProgressLocked();
        ScheduleTimerLocked();
      }
    }
    // Outside the lock: Fire takes mutex_ itself, and it is not recursive.
    Fire();
    return true;
  }

  void HandlePacket(const uint8_t* data, size_t size) override {
    if (TaskQueueBase::Current() != network_) {
      // The bytes are copied because the caller's buffer need not outlive this call. The task
      // holds only a weak reference to alive_, so after Close it does nothing.
      network_->PostTask([alive = std::weak_ptr<int>(alive_), this, copy = std::vector<uint8_t>(data, data + size)] {
        if (alive.lock()) HandlePacketOnNetwork(copy.data(), copy.size());
      });
      return;
    }
    HandlePacketOnNetwork(data, size);
  }

  void HandlePacketOnNetwork(const uint8_t* data, size_t size) {
    LUM_DCHECK_RUN_ON(network_);
    {
      std::lock_guard lock(mutex_);
      if (state_ == DtlsState::kClosed || state_ == DtlsState::kFailed) return;
      if (ssl_ == nullptr) {
        // Before Start (the peer's hello can arrive first): keep a few.
        if (early_.size() < 16) early_.emplace_back(data, data + size);
        return;
      }
      bio_data_->incoming.emplace_back(data, data + size);
      ProgressLocked();
      ScheduleTimerLocked();  // the flight in progress changed
    }
    Fire();
  }

  bool SendData(const uint8_t* data, size_t size) override {
    std::lock_guard lock(mutex_);
    if (state_ != DtlsState::kConnected) return false;
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n != static_cast<int>(size)) {
      // OpenSSL's error queue belongs to the thread. An entry left behind could make a later
      // SSL_get_error on this thread report the wrong cause.
      ERR_clear_error();
      return false;
    }
    return true;
  }

  DtlsState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  DtlsRole role() const override {
    std::lock_guard lock(mutex_);
    return role_;
  }
  SrtpKeys srtp_keys() const override {
    std::lock_guard lock(mutex_);
    return keys_;
  }

  void Close() override {
    network_->BlockingCall([&] {
      // Taken before mutex_, as in Fire. The mutex is recursive, so a callback may itself call
      // Close on the network thread.
      std::lock_guard cb(callback_mutex_);
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
      alive_.reset();  // the timer and queued packets run no more
      if (ssl_ != nullptr && state_ == DtlsState::kConnected) {
        SSL_shutdown(ssl_);  // close_notify
      }
      // Set directly and not through SetStateLocked, so closing from this side reports no event. A
      // failed transport keeps kFailed.
      if (state_ != DtlsState::kFailed) state_ = DtlsState::kClosed;
      LUM_LOG(LS_VERBOSE) << "DTLS transport closed";
    });
  }

  // BIO side.
  int BioWrite(const char* data, int size) {
    if (send_) send_(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
    return size;  // a lost datagram is a loss on the wire, recovered by retransmission
  }

 private:
  // Events are queued under the lock and reported by Fire outside it.
  struct Event {
    // Tells which of the other fields counts: state for a state change, data for received bytes.
    bool is_state = false;
    DtlsState state = DtlsState::kNew;
    std::vector<uint8_t> data;
  };

  // On failure, what was already created stays in ctx_ and ssl_, and the destructor frees it.
  bool CreateSslLocked() {
    ctx_ = SSL_CTX_new(DTLS_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx_, local_->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, local_->key()) != 1) {
      return false;
    }
    // Returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx_, kSrtpProfiles) != 0) return false;
    // Without the second flag a server would accept a client that sends no certificate, and there
    // would be nothing to compare with the fingerprint.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &VerifyCallback);
    SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                  "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:"
                                  "ECDHE-RSA-AES128-SHA");
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return false;
    // Lets the static VerifyCallback find its transport.
    SSL_set_app_data(ssl_, this);
    BIO* bio = BIO_new(DatagramBioMethod());
    if (bio == nullptr) return false;
    bio_data_ = new DatagramBio;
    bio_data_->owner = this;
    BIO_set_data(bio, bio_data_);
    // OpenSSL refuses to read from or write to a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    // The same BIO serves both directions. SSL_set_bio then takes over a single reference, so
    // SSL_free releases it once.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, kMtu);
    DTLS_set_timer_cb(ssl_, [](SSL*, unsigned int previous_us) -> unsigned int {
      // 200 ms first, doubling up to 3 s, so that a lost flight is resent soon.
      if (previous_us == 0) return 200000;
      // The waits run 200, 400, 800 and 1600 ms, then stay at 3000.
      return std::min(previous_us * 2, 3000000u);
    });
    return true;
  }

  // Runs inside SSL_do_handshake with mutex_ already held, so it uses the fields without locking.
  // OpenSSL's own verdict, the first argument, is ignored; returning 0 ends the handshake.
  static int VerifyCallback(int, X509_STORE_CTX* store) {
    // Self-signed certificates are expected; trust comes from the signalled fingerprint. The
    // callback runs more than once for the leaf: each run gives the same answer.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<OpenSslDtlsTransport*>(SSL_get_app_data(ssl));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    self->peer_fingerprint_ = Certificate::FingerprintOf(cert);
    if (self->remote_fingerprint_.empty()) return 1;  // checked when the fingerprint arrives
    if (self->peer_fingerprint_ != self->remote_fingerprint_) {
      LUM_LOG(LS_WARNING) << "DTLS: the peer's certificate does not match its fingerprint";
      return 0;
    }
    return 1;
  }

  // Drives the handshake or reads application data, whichever applies.
  void ProgressLocked() {
    if (!handshake_done_) {
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) {
        handshake_done_ = true;
        // The keys come before the state change, so srtp_keys() is filled when on_state reports
        // kConnected.
        if (!ExportKeysLocked()) {
          SetStateLocked(DtlsState::kFailed);
          return;
        }
        // With no fingerprint yet, the state stays kConnecting until SetRemoteFingerprint decides.
        if (!remote_fingerprint_.empty()) {
          SetStateLocked(peer_fingerprint_ == remote_fingerprint_ ? DtlsState::kConnected
                                                                  : DtlsState::kFailed);
        }
      } else {
        const int err = SSL_get_error(ssl_, rc);
        // WANT_READ is the normal case: the queue is empty and the handshake waits for the peer's
        // next datagram.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          char text[256];
          ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
          LUM_LOG(LS_WARNING) << "DTLS handshake failed: " << text;
          ERR_clear_error();
          SetStateLocked(DtlsState::kFailed);
          return;
        }
      }
    }
    // No return after a handshake that has just finished: application data may already be queued
    // behind its last datagram.
    if (!handshake_done_) return;
    uint8_t buffer[65536];
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof(buffer));
      if (n > 0) {
        // Data read before the fingerprint has matched is discarded, so on_data gets none of it.
        if (state_ == DtlsState::kConnected) {
          pending_.push_back({false, state_, std::vector<uint8_t>(buffer, buffer + n)});
        }
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      // The peer sent close_notify.
      if (err == SSL_ERROR_ZERO_RETURN) {
        SetStateLocked(DtlsState::kClosed);
      } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // A bad record is dropped; DTLS does not end on it.
        ERR_clear_error();
        if (!bio_data_->incoming.empty()) continue;
      }
      break;
    }
  }

  bool ExportKeysLocked() {
    SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
    // Not an error: the keys are reset to profile kNone.
    if (profile == nullptr) {
      keys_ = {};
      return true;  // no SRTP (a data-only peer)
    }
    size_t key_len = 16;
    size_t salt_len = 14;
    if (profile->id == SRTP_AES128_CM_SHA1_80) {
      keys_.profile = SrtpProfile::kAes128CmSha1_80;
    } else if (profile->id == SRTP_AEAD_AES_128_GCM) {
      keys_.profile = SrtpProfile::kAeadAes128Gcm;
      salt_len = 12;
    } else {
      return false;
    }
    // Two keys and two salts: 2 * (16 + 14) = 60 bytes for AES-CM, 2 * (16 + 12) = 56 for GCM.
    std::vector<uint8_t> material(2 * (key_len + salt_len));
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_, material.data(), material.size(), kLabel,
                                   sizeof(kLabel) - 1, nullptr, 0, 0) != 1) {
      return false;
    }
    // client key | server key | client salt | server salt
    const uint8_t* client_key = material.data();
    // With the 14-byte salt the parts start at 0, 16, 32 and 46.
    const uint8_t* server_key = client_key + key_len;
    const uint8_t* client_salt = server_key + key_len;
    const uint8_t* server_salt = client_salt + salt_len;
    std::vector<uint8_t> client(client_key, client_key + key_len);
    client.insert(client.end(), client_salt, client_salt + salt_len);
    std::vector<uint8_t> server(server_key, server_key + key_len);
    server.insert(server.end(), server_salt, server_salt + salt_len);
    // Both ends derive the same material, so the role decides which half protects what we send;
    // the peer makes the opposite choice.
    const bool we_are_client = role_ == DtlsRole::kClient;
    keys_.send_key = we_are_client ? client : server;
    keys_.recv_key = we_are_client ? server : client;
    return true;
  }

  // Only queues the event, and does nothing if the state is unchanged. The caller must call Fire
  // once it has released mutex_.
  void SetStateLocked(DtlsState s) {
    if (state_ == s) return;
    state_ = s;
    pending_.push_back({true, s, {}});
    LUM_LOG_IMPL(s == DtlsState::kFailed ? LS_WARNING : LS_INFO, false) << "DTLS state: " << StateName(s);
  }

  // Reports queued events in the order they happened, whichever thread made them.
  void Fire() {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard cb(callback_mutex_);
    for (;;) {
      Event event;
      {
        std::lock_guard lock(mutex_);
        // Checked again for each event, so a Close from within a callback drops the rest of the
        // queue.
        if (closing_ || pending_.empty()) return;
        event = std::move(pending_.front());
        pending_.pop_front();
      }
      if (event.is_state) {
        if (callbacks_.on_state) callbacks_.on_state(event.state);
      } else if (callbacks_.on_data) {
        callbacks_.on_data(event.data.data(), event.data.size());
      }
    }
  }

  // While the handshake runs, one delayed task on the network thread waits for OpenSSL's
  // retransmission timer (or, with none running, for the handshake's deadline). A newer schedule
  // replaces the one before.
  void ScheduleTimerLocked() {
    if (closing_ || handshake_done_ || state_ != DtlsState::kConnecting) return;
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(started_at_ + kHandshakeTimeout - now);
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
      // The earlier of the two wins: with 29 s left and a resend due in 200 ms, the task runs
      // after 200 ms.
      wait = std::min(wait, std::chrono::microseconds(std::chrono::seconds(tv.tv_sec)) +
                                std::chrono::microseconds(tv.tv_usec));
    }
    // A deadline already passed gives a negative wait.
    wait = std::max(wait, std::chrono::microseconds(0));
    // Older tasks are not cancelled; they still run, find a different generation and return.
    const uint64_t generation = ++timer_generation_;
    network_->PostDelayedTask(
        [alive = std::weak_ptr<int>(alive_), this, generation] {
          if (alive.lock()) OnTimer(generation);
        },
        wait);
  }

  void OnTimer(uint64_t generation) {
    LUM_DCHECK_RUN_ON(network_);
    {
      std::lock_guard lock(mutex_);
      if (generation != timer_generation_ || closing_ || handshake_done_ ||
          state_ != DtlsState::kConnecting) {
        return;
      }
      if (std::chrono::steady_clock::now() - started_at_ >= kHandshakeTimeout) {
        LUM_LOG(LS_WARNING) << "DTLS handshake timed out";
        SetStateLocked(DtlsState::kFailed);
      } else {
        // Returns 0 if the timer has not expired yet, which is harmless: the task is just
        // scheduled again.
        const int rc = DTLSv1_handle_timeout(ssl_);
        if (rc < 0) {
          ERR_clear_error();
          SetStateLocked(DtlsState::kFailed);
        } else if (rc > 0) {
          LUM_LOG(LS_VERBOSE) << "DTLS flight resent";
        }
        // Does nothing if the step above has failed, since the state is no longer kConnecting.
        ScheduleTimerLocked();
      }
    }
    Fire();
  }

  Thread* const network_;
  std::shared_ptr<Certificate> local_;
  SendFn send_;
  DtlsCallbacks callbacks_;
  // Only its lifetime matters, not the number. Tasks hold it weakly, and Close resets it on the
  // network thread, where they run too, so it cannot vanish in the middle of one.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  mutable std::mutex mutex_;
  std::recursive_mutex callback_mutex_;
  uint64_t timer_generation_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  DatagramBio* bio_data_ = nullptr;  // owned by the BIO
  std::vector<std::vector<uint8_t>> early_;
  std::deque<Event> pending_;
  DtlsRole role_ = DtlsRole::kClient;
  DtlsState state_ = DtlsState::kNew;
  bool handshake_done_ = false;
  bool closing_ = false;
  std::string remote_fingerprint_;
  // Written by VerifyCallback during the handshake and kept for a remote fingerprint that arrives
  // later.
  std::string peer_fingerprint_;
  SrtpKeys keys_;
  std::chrono::steady_clock::time_point started_at_{};
};

int BioWrite(BIO* bio, const char* data, int size) {
  auto* d = static_cast<DatagramBio*>(BIO_get_data(bio));
  return d->owner->BioWrite(data, size);
}

int BioRead(BIO* bio, char* out, int size) {
  auto* d = static_cast<DatagramBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (d->incoming.empty()) {
    // Marks the empty queue as a retry, which SSL_get_error turns into WANT_READ; a plain -1 would
    // look like a fatal error.
    BIO_set_retry_read(bio);
    return -1;
  }
  std::vector<uint8_t> packet = std::move(d->incoming.front());
  d->incoming.pop_front();
  // One call consumes one datagram. Bytes beyond the caller's buffer are lost, as with a UDP
  // socket.
  const int n = std::min(size, static_cast<int>(packet.size()));
  std::copy_n(packet.data(), n, out);
  return n;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* d = static_cast<DatagramBio*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after writing a handshake flight and takes a result of 0 or less as a
      // failure.
      return 1;
    case BIO_CTRL_PENDING:
      // The size of the next datagram only, not of the whole queue.
      return d == nullptr || d->incoming.empty() ? 0 : static_cast<long>(d->incoming.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    case BIO_CTRL_DGRAM_MTU_EXCEEDED:
      return 0;
    default:
      return 0;
  }
}

int BioDestroy(BIO* bio) {
  // Reached through SSL_free; the transport's bio_data_ dangles from here on.
  delete static_cast<DatagramBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* DatagramBioMethod() {
  // Built once, on first use, and shared by all transports; it is kept for the life of the
  // process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_BIO | BIO_get_new_index(), "lumeric datagram");
    BIO_meth_set_write(m, &BioWrite);
    BIO_meth_set_read(m, &BioRead);
    BIO_meth_set_ctrl(m, &BioCtrl);
    BIO_meth_set_destroy(m, &BioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

std::unique_ptr<DtlsTransport> DtlsTransport::Create(Thread* network_thread, std::shared_ptr<Certificate> local,
                                                     SendFn send, DtlsCallbacks callbacks) {
  // Every step is posted to this thread, so there is no transport without it. A null certificate
  // is accepted here and makes Start return false.
  if (network_thread == nullptr) return nullptr;
  return std::make_unique<OpenSslDtlsTransport>(network_thread, std::move(local), std::move(send),
                                                std::move(callbacks));
}

}  // namespace lumeric::transport
