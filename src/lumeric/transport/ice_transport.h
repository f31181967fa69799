// ICE over libnice: one component, one stream (BUNDLE), full agent with trickle in both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumeric {
class Thread;
}  // namespace lumeric

namespace lumeric::transport {

struct IceServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port][?transport=tcp]".
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

enum class IceTransportPolicy { kAll, kNoHost, kRelay };

struct IceConfig {
  std::vector<IceServer> servers;
  IceTransportPolicy policy = IceTransportPolicy::kAll;
  bool continual_gathering = false;
  // Always add 127.0.0.1 as a local address (tests). Without it, 127.0.0.1 is added only when the host
  // has no usable interface other than loopback.
  bool force_loopback = false;
  // Seconds of checks without a working pair before the transport reports Failed. A pair that loses
  // consent (no answers to its checks for that long) fails as well; it is Disconnected meanwhile.
  int check_timeout_s = 30;
};

// States follow the standardised ICE connection states.
enum class IceState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };
enum class IceGatheringState { kNew, kGathering, kComplete };

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

// Decides when a transport without a working pair gives up and reports Failed. The checks of a
// generation get the timeout from the moment they begin; a disconnection gets it from the moment
// the connection was lost, however long the connection lived before. A lost consent (the agent failed
// the selected pair because its consent checks went unanswered) gets it from the last answered check,
// which the agent's own consent timeout puts before the failure, and keeps that start until the pair,
// revived after each such failure, has held long enough to show answered checks or has carried a
// packet from the peer. Exposed for tests.
class IceGiveUpTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // libnice fails a pair this long after its last answered consent check.
  static constexpr std::chrono::seconds kAgentConsentTimeout{10};
  // A revived pair that libnice keeps this long without failing it again has answered checks
  // (without answers libnice fails it again 10.3-13.6 s after the revival).
  static constexpr std::chrono::seconds kConsentHeld{16};
  // A loss this soon after a restored one is the same loss: libnice was merely slow to fail again.
  static constexpr std::chrono::seconds kSameLoss{5};

  explicit IceGiveUpTimer(std::chrono::seconds timeout) : timeout_(timeout) {}
  void set_timeout(std::chrono::seconds timeout) { timeout_ = timeout; }
  // Checks begin: remote credentials arrived, or a new generation starts checking. A lost consent of
  // the generation before is no longer timed.
  void ChecksStarted(TimePoint now) {
    started_ = true;
    since_ = now;
    consent_lost_ = false;
    restored_ = false;
  }
  // The transport moved from `from` to `to`.
  void StateChanged(IceState from, IceState to, TimePoint now) {
    if (to == IceState::kDisconnected && from != IceState::kDisconnected && !consent_lost_) since_ = now;
  }
  // The agent failed the selected pair for lack of consent, and the pair was revived at `now`.
  // Returns true when this starts a loss (false while one goes on).
  bool ConsentLost(TimePoint now) {
    const bool first = !consent_lost_ && !(restored_ && now - restored_at_ < kSameLoss);
    if (first) since_ = now - kAgentConsentTimeout;
    consent_lost_ = true;
    restored_ = false;
    revived_at_ = now;
    return first;
  }
  bool consent_lost() const { return consent_lost_; }
  // True (once) when the pair revived last has held for a whole consent timeout: the loss is over.
  bool ConsentRestored(TimePoint now) {
    if (!consent_lost_ || now - revived_at_ <= kConsentHeld) return false;
    consent_lost_ = false;
    restored_ = true;
    restored_at_ = now;
    return true;
  }
  // A packet from the peer arrived on the revived pair at `now`: the peer is there, and the loss is
  // over as when the pair held. A later failure of the pair starts a loss with a window of its own.
  void PeerHeard(TimePoint now) {
    if (!consent_lost_) return;
    consent_lost_ = false;
    restored_ = true;
    restored_at_ = now;
  }
  // The loss ends without being restored (the transport failed, or restarts).
  void ForgetConsentLoss() { consent_lost_ = restored_ = false; }
  // True when a transport in state `s` has waited too long for a working pair.
  bool Expired(IceState s, TimePoint now) const {
    if (!started_) return false;
    if (s != IceState::kNew && s != IceState::kChecking && s != IceState::kDisconnected) return false;
    return now - since_ > timeout_;
  }

 private:
  std::chrono::steady_clock::duration timeout_;
  bool started_ = false;
  TimePoint since_{};
  bool consent_lost_ = false;
  TimePoint revived_at_{};
  bool restored_ = false;
  TimePoint restored_at_{};
};

// A parsed ICE server url; exposed for tests and for reporting candidate errors.
struct IceServerUrl {
  enum class Scheme { kStun, kStuns, kTurn, kTurns } scheme = Scheme::kStun;
  std::string host;
  uint16_t port = 0;
  bool tcp = false;  // "?transport=tcp" (always true for turns)
};
// Returns false (and leaves `out` unspecified) when the url is not a valid stun/turn url.
bool ParseIceServerUrl(const std::string& url, IceServerUrl* out);

// The pair ICE selected, as a native WebRTC library reports it: both candidates in full.
struct IceSelectedPair {
  std::string local;   // "candidate:..." of our side
  std::string remote;  // "candidate:..." of the peer's side
  // When data last arrived (the monotonic clock, ms); 0 before any.
  int64_t last_data_received_ms = 0;
  std::string reason;
  // How long the connection was without data before this pair took over (ms); 0 for the first pair.
  int64_t estimated_disconnected_time_ms = 0;
};

// Callbacks run on the network thread, one at a time. They may call the transport (the call runs at
// once there); they must not wait for another thread that may be waiting for the network thread.
struct IceCallbacks {
  // A local candidate as "candidate:..." (no "a=" prefix, no line end).
  std::function<void(const std::string& candidate)> on_candidate;
  std::function<void(IceGatheringState)> on_gathering_state;
  std::function<void(IceState)> on_state;
  // A datagram that is not STUN (DTLS, SRTP, ...); the view is valid during the call only. The
  // arrival time is on the TimeMicros() clock and comes from the socket's own receive stamp where
  // there is one, so that a network thread that gets to its sockets late (a busy machine) still
  // reports when each datagram arrived, not when it was read.
  std::function<void(const uint8_t* data, size_t size, int64_t arrival_us)> on_packet;
  // A STUN/TURN server could not be used: url, error code, text.
  std::function<void(const std::string& url, int code, const std::string& text)> on_candidate_error;
  // A pair was selected: the first once checks succeed, a new one after each ICE restart (also when
  // it joins the same addresses) and whenever the agent switches pairs.
  std::function<void(const IceSelectedPair&)> on_selected_pair;
};

class IceTransport {
 public:
  virtual ~IceTransport() = default;

  // `controlling` is the ICE role (the offerer controls). The agent lives on `network_thread` (a
  // thread with a socket server: its sockets and timers are sources of the server's main context);
  // null without such a thread. The methods may be called from any thread: they run on the network
  // thread, and the caller waits for them (Send does not wait: off the network thread it queues the
  // datagram there).
  static std::unique_ptr<IceTransport> Create(Thread* network_thread, const IceConfig& config,
                                              bool controlling, IceCallbacks callbacks);

  virtual IceCredentials local_credentials() const = 0;
  virtual void SetControlling(bool controlling) = 0;
  // Replaces the servers and policy; takes effect at the next gathering (first or after Restart).
  virtual void SetConfig(const IceConfig& config) = 0;
  // Returns false for empty or malformed credentials.
  virtual bool SetRemoteCredentials(const IceCredentials& remote) = 0;
  // Starts gathering (once per ICE generation); candidates arrive through on_candidate.
  virtual bool StartGathering() = 0;
  // Accepts "candidate:..." or "a=candidate:..."; false if it cannot be parsed. Candidates that
  // arrive before the remote credentials are kept (1000 at most; false past that) and applied with
  // them. An empty text marks the end of the remote candidates.
  virtual bool AddRemoteCandidate(const std::string& candidate) = 0;
  // Sends one datagram over the selected pair; returns false if there is none yet or it failed.
  virtual bool Send(const uint8_t* data, size_t size) = 0;
  // The IP type-of-service byte of the datagrams sent (DSCP in its upper six bits).
  virtual void SetTos(int tos) { (void)tos; }
  // ICE restart: new local credentials, forget remote ones and candidates, gather again when
  // StartGathering is called. The selected pair keeps carrying data until the new checks succeed.
  virtual void Restart() = 0;
  virtual IceState state() const = 0;
  virtual IceGatheringState gathering_state() const = 0;
  // "local-ip:port <-> remote-ip:port" of the selected pair, empty if none.
  virtual std::string selected_pair() const = 0;
  // Stops everything; no callback runs after Close returns.
  virtual void Close() = 0;
};

}  // namespace lumeric::transport
