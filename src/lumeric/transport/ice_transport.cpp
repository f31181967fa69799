#include "lumeric/transport/ice_transport.h"

#include <agent.h>
#include <interfaces.h>
#include <netdb.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "lumeric/base/environment.h"
#include "lumeric/base/logging.h"
#include "lumeric/base/thread.h"

namespace lumeric::transport {
namespace {

constexpr guint kComponent = 1;
// The most remote candidates kept until the remote credentials come (the peer connection's own
// bound on a description's candidates is the same); a further one is refused with a warning.
constexpr size_t kMaxPendingRemoteCandidates = 1000;

const char* StateName(IceState s) {
  switch (s) {
    case IceState::kNew: return "new";
    case IceState::kChecking: return "checking";
    case IceState::kConnected: return "connected";
    case IceState::kCompleted: return "completed";
    case IceState::kFailed: return "failed";
    case IceState::kDisconnected: return "disconnected";
    case IceState::kClosed: return "closed";
  }
  return "?";
}

// libnice's own messages (its warnings, and its debug lines when enabled) go to our log too.
void RouteLibniceLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler(
        "libnice", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
          const LoggingSeverity severity =
              (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? LS_ERROR
              : (level & G_LOG_LEVEL_WARNING)                      ? LS_WARNING
              : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? LS_INFO
                                                                   : LS_VERBOSE;
          LUM_LOG_IMPL(severity, false) << "libnice: " << (message ? message : "");
        },
        nullptr);
  });
}

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Resolves a host name or address literal to a numeric IPv4/IPv6 address text.
std::string Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return {};
  char text[NI_MAXHOST] = {};
  const int rc = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof(text), nullptr, 0,
                             NI_NUMERICHOST);
  freeaddrinfo(result);
  return rc == 0 ? std::string(text) : std::string();
}

void SetBoolPropertyIfPresent(NiceAgent* agent, const char* name, gboolean value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), name) != nullptr) {
    g_object_set(G_OBJECT(agent), name, value, nullptr);
  }
}

}  // namespace

bool ParseIceServerUrl(const std::string& url, IceServerUrl* out) {
  IceServerUrl result;
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = url.substr(0, colon);
  if (scheme == "stun") {
    result.scheme = IceServerUrl::Scheme::kStun;
  } else if (scheme == "stuns") {
    result.scheme = IceServerUrl::Scheme::kStuns;
  } else if (scheme == "turn") {
    result.scheme = IceServerUrl::Scheme::kTurn;
  } else if (scheme == "turns") {
    result.scheme = IceServerUrl::Scheme::kTurns;
  } else {
    return false;
  }
  const bool secure =
      result.scheme == IceServerUrl::Scheme::kStuns || result.scheme == IceServerUrl::Scheme::kTurns;
  const bool turn =
      result.scheme == IceServerUrl::Scheme::kTurn || result.scheme == IceServerUrl::Scheme::kTurns;
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) return false;  // "stun://" is not the url form
  std::string query;
  const size_t q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  result.tcp = secure;
  if (!query.empty()) {
    if (!turn) return false;
    if (query == "transport=udp") {
      if (secure) return false;
      result.tcp = false;
    } else if (query == "transport=tcp") {
      result.tcp = true;
    } else {
      return false;
    }
  }
  result.port = secure ? 5349 : 3478;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    result.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !ParsePort(after.substr(1), &result.port)) return false;
    }
  } else {
    const size_t port_colon = rest.rfind(':');
    if (port_colon != std::string::npos) {
      if (!ParsePort(rest.substr(port_colon + 1), &result.port)) return false;
      rest = rest.substr(0, port_colon);
    }
    result.host = rest;
  }
  if (result.host.empty()) return false;
  for (char c : result.host) {
    if (c == '/' || c == '@' || c == ' ' || c == ':' || c == '?') {
      if (c == ':' && url.find('[') != std::string::npos) continue;
      return false;
    }
  }
  *out = result;
  return true;
}

namespace {

class NiceIceTransport final : public IceTransport {
 public:
  NiceIceTransport(Thread* network, const IceConfig& config, bool controlling, IceCallbacks callbacks)
      : network_(network),
        context_(static_cast<GMainContext*>(network->socketserver()->main_context())),
        config_(config),
        callbacks_(std::move(callbacks)) {
    RouteLibniceLog();
    network_->BlockingCall([&] { Init(controlling); });
  }

  ~NiceIceTransport() override { Close(); }

  void Init(bool controlling) {
    LUM_DCHECK_RUN_ON(network_);
    agent_ = nice_agent_new_full(
        context_, NICE_COMPATIBILITY_RFC5245,
        static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                     NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    SetBoolPropertyIfPresent(agent_, "upnp", FALSE);
    SetBoolPropertyIfPresent(agent_, "ice-tcp", FALSE);
    g_object_set(G_OBJECT(agent_), "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    AddLocalAddresses();
    g_signal_connect(G_OBJECT(agent_), "new-candidate-full", G_CALLBACK(&OnNewCandidate), this);
    g_signal_connect(G_OBJECT(agent_), "candidate-gathering-done", G_CALLBACK(&OnGatheringDone),
                     this);
    g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(&OnComponentState),
                     this);
    g_signal_connect(G_OBJECT(agent_), "new-selected-pair-full", G_CALLBACK(&OnSelectedPair),
                     this);
    stream_ = nice_agent_add_stream(agent_, 1);
    nice_agent_set_stream_name(agent_, stream_, "application");
    nice_agent_attach_recv(agent_, stream_, kComponent, context_, &OnReceive, this);
    LUM_LOG(LS_VERBOSE) << "ICE agent created, " << (controlling ? "controlling" : "controlled");
  }

  IceCredentials local_credentials() const override {
    return network_->BlockingCall([&] { return LocalCredentialsOnNetwork(); });
  }

  IceCredentials LocalCredentialsOnNetwork() const {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    IceCredentials result;
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
      result.ufrag = ufrag;
      result.pwd = pwd;
    }
    g_free(ufrag);
    g_free(pwd);
    return result;
  }

  void SetControlling(bool controlling) override {
    network_->BlockingCall([&] {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      g_object_set(G_OBJECT(agent_), "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    });
  }

  void SetConfig(const IceConfig& config) override {
    std::lock_guard lock(mutex_);
    config_ = config;
  }

  bool SetRemoteCredentials(const IceCredentials& remote) override {
    // ufrag 4-256 and pwd 22-256 ice-chars.
    auto valid = [](const std::string& s, size_t min) {
      if (s.size() < min || s.size() > 256) return false;
      for (unsigned char c : s) {
        if (!(std::isalnum(c) || c == '+' || c == '/')) return false;
      }
      return true;
    };
    if (!valid(remote.ufrag, 4) || !valid(remote.pwd, 22)) return false;
    return network_->BlockingCall([&] { return SetRemoteCredentialsOnNetwork(remote); });
  }

  bool SetRemoteCredentialsOnNetwork(const IceCredentials& remote) {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (remote.ufrag == remote_.ufrag && remote.pwd == remote_.pwd) return true;
    if (!nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(),
                                           remote.pwd.c_str())) {
      return false;
    }
    remote_ = remote;
    give_up_.ChecksStarted(std::chrono::steady_clock::now());
    for (NiceCandidate* c : pending_remote_) ApplyRemoteCandidateLocked(c);
    pending_remote_.clear();
    if (pending_end_of_candidates_) {
      nice_agent_peer_candidate_gathering_done(agent_, stream_);
      pending_end_of_candidates_ = false;
    }
    EnsureWatchdogLocked();
    return true;
  }

  bool StartGathering() override {
    return network_->BlockingCall([&] { return StartGatheringOnNetwork(); });
  }

  bool StartGatheringOnNetwork() {
    LUM_DCHECK_RUN_ON(network_);
    std::unique_lock lock(mutex_);
    if (closed_ || gathering_started_) return !closed_;
    gathering_started_ = true;
    ApplyServersLocked();
    if (gathered_once_) {
      // After a restart libnice keeps its local candidates: announce them again under the new
      // credentials.
      GSList* list = nice_agent_get_local_candidates(agent_, stream_, kComponent);
      std::vector<std::string> lines;
      for (GSList* i = list; i != nullptr; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        std::string line = CandidateLineLocked(c);
        if (!line.empty()) lines.push_back(line);
        nice_candidate_free(c);
      }
      g_slist_free(list);
      lock.unlock();
      Post([this, lines] {
        SetGathering(IceGatheringState::kGathering);
        for (const auto& line : lines) Deliver([&] {
            if (callbacks_.on_candidate) callbacks_.on_candidate(line);
          });
        SetGathering(IceGatheringState::kComplete);
      });
      return true;
    }
    gathered_once_ = true;
    lock.unlock();
    // Host candidates are announced synchronously by the gathering call: run it as a task of its
    // own, after the gathering state is reported.
    Post([this] {
      SetGathering(IceGatheringState::kGathering);
      {
        std::lock_guard inner(mutex_);
        if (closed_) return;
      }
      // The agent lives until this thread has stopped, and the call re-enters OnNewCandidate.
      LUM_LOG(LS_VERBOSE) << "ICE gathering starts";
      if (!nice_agent_gather_candidates(agent_, stream_)) {
        LUM_LOG(LS_WARNING) << "ICE gathering could not start";
      }
      TurnStampsOnForEverySocket();
    });
    return true;
  }

  bool AddRemoteCandidate(const std::string& candidate) override {
    return network_->BlockingCall([&] { return AddRemoteCandidateOnNetwork(candidate); });
  }

  bool AddRemoteCandidateOnNetwork(const std::string& candidate) {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (candidate.empty()) {
      if (remote_.ufrag.empty()) {
        pending_end_of_candidates_ = true;
      } else {
        nice_agent_peer_candidate_gathering_done(agent_, stream_);
      }
      return true;
    }
    std::string line = candidate;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("a=", 0) != 0) line = "a=" + line;
    if (line.rfind("a=candidate:", 0) != 0) return false;
    NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (parsed == nullptr) return false;
    if (parsed->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
      // ICE-TCP is not used; the candidate is valid but ignored.
      nice_candidate_free(parsed);
      return true;
    }
    if (remote_.ufrag.empty()) {
      if (pending_remote_.size() >= kMaxPendingRemoteCandidates) {
        LUM_LOG(LS_WARNING) << "ICE: a remote candidate is refused: " << kMaxPendingRemoteCandidates
                            << " wait for the remote credentials already";
        nice_candidate_free(parsed);
        return false;
      }
      pending_remote_.push_back(parsed);
      return true;
    }
    ApplyRemoteCandidateLocked(parsed);
    return true;
  }

  bool Send(const uint8_t* data, size_t size) override {
    if (TaskQueueBase::Current() != network_) {
      // From another thread (SCTP's retransmission timer): the datagram leaves from the network
      // thread, without waiting for it.
      {
        std::lock_guard lock(mutex_);
        if (closed_ || !has_pair_) return false;
      }
      Post([this, copy = std::vector<uint8_t>(data, data + size)] { SendOnNetwork(copy.data(), copy.size()); });
      return true;
    }
    return SendOnNetwork(data, size);
  }

  bool SendOnNetwork(const uint8_t* data, size_t size) {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard lock(mutex_);
    if (closed_ || !has_pair_) return false;
    const gint sent = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(size),
                                      reinterpret_cast<const gchar*>(data));
    return sent == static_cast<gint>(size);
  }

  void SetTos(int tos) override {
    network_->BlockingCall([&] {
      std::lock_guard lock(mutex_);
      if (!closed_) nice_agent_set_stream_tos(agent_, stream_, tos);
    });
  }

  void Restart() override {
    network_->BlockingCall([&] { RestartOnNetwork(); });
  }

  void RestartOnNetwork() {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard lock(mutex_);
    if (closed_) return;
    LUM_LOG(LS_INFO) << "ICE restart";
    nice_agent_restart_stream(agent_, stream_);
    remote_ = {};
    for (NiceCandidate* c : pending_remote_) nice_candidate_free(c);
    pending_remote_.clear();
    pending_end_of_candidates_ = false;
    gathering_started_ = false;
    restarted_ = true;
    // The new generation's checks decide now; the old pair is not revived any more.
    give_up_.ForgetConsentLoss();
    consent_expired_ = false;
  }

  IceState state() const override { return state_.load(); }
  IceGatheringState gathering_state() const override { return gathering_.load(); }

  std::string selected_pair() const override {
    std::lock_guard lock(mutex_);
    return selected_pair_;
  }

  void Close() override {
    network_->BlockingCall([&] { CloseOnNetwork(); });
  }

  void CloseOnNetwork() {
    LUM_DCHECK_RUN_ON(network_);
    {
      std::lock_guard cb(callback_mutex_);
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    alive_.reset();  // tasks posted before run no more
    if (watchdog_ != 0) {
      GSource* source = g_main_context_find_source_by_id(context_, watchdog_);
      if (source != nullptr) g_source_destroy(source);
      watchdog_ = 0;
    }
    nice_agent_attach_recv(agent_, stream_, kComponent, context_, nullptr, nullptr);
    nice_agent_remove_stream(agent_, stream_);
    // The context is the network thread's and stays: nothing of this agent may call us later.
    g_signal_handlers_disconnect_by_data(agent_, this);
    for (NiceCandidate* c : pending_remote_) nice_candidate_free(c);
    pending_remote_.clear();
    g_object_unref(agent_);
    agent_ = nullptr;
    state_ = IceState::kClosed;
    LUM_LOG(LS_VERBOSE) << "ICE transport closed";
  }

 private:
  // Queues `fn` to run on the network thread, after everything queued before; it does not run once
  // the transport is closed.
  void Post(std::function<void()> fn) {
    network_->PostTask([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
      if (alive.lock()) fn();
    });
  }

  // Calls a user callback unless closed.
  template <typename Fn>
  void Deliver(Fn&& fn) {
    LUM_DCHECK_RUN_ON(network_);
    std::lock_guard cb(callback_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    fn();
  }

  void AddLocalAddresses() {
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    const bool only_loopback = ips == nullptr;
    if (config_.force_loopback || only_loopback) {
      // Once one address is added libnice uses only the added ones: add the others as well.
      for (GList* i = ips; i != nullptr; i = i->next) {
        NiceAddress addr;
        if (nice_address_set_from_string(&addr, static_cast<const char*>(i->data))) {
          nice_agent_add_local_address(agent_, &addr);
        }
      }
      NiceAddress loopback;
      nice_address_set_from_string(&loopback, "127.0.0.1");
      nice_agent_add_local_address(agent_, &loopback);
      LUM_LOG(LS_VERBOSE) << "ICE: 127.0.0.1 added as a local address";
    }
    g_list_free_full(ips, g_free);
  }

  void ApplyServersLocked() {
    g_object_set(G_OBJECT(agent_), "force-relay",
                 config_.policy == IceTransportPolicy::kRelay ? TRUE : FALSE, nullptr);
    nice_agent_forget_relays(agent_, stream_, kComponent);
    bool stun_set = false;
    for (const IceServer& server : config_.servers) {
      for (const std::string& url : server.urls) {
        IceServerUrl parsed;
        if (!ParseIceServerUrl(url, &parsed)) {
          ReportServerError(url, 701, "Invalid ICE server url");
          continue;
        }
        const std::string ip = Resolve(parsed.host);
        if (ip.empty()) {
          ReportServerError(url, 701, "STUN host lookup received error.");
          continue;
        }
        switch (parsed.scheme) {
          case IceServerUrl::Scheme::kStun:
          case IceServerUrl::Scheme::kStuns:
            if (!stun_set) {  // libnice takes one STUN server
              g_object_set(G_OBJECT(agent_), "stun-server", ip.c_str(), "stun-server-port",
                           static_cast<guint>(parsed.port), nullptr);
              stun_set = true;
            }
            break;
          case IceServerUrl::Scheme::kTurn:
          case IceServerUrl::Scheme::kTurns: {
            const NiceRelayType type = parsed.scheme == IceServerUrl::Scheme::kTurns
                                           ? NICE_RELAY_TYPE_TURN_TLS
                                           : (parsed.tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                         : NICE_RELAY_TYPE_TURN_UDP);
            nice_agent_set_relay_info(agent_, stream_, kComponent, ip.c_str(), parsed.port,
                                      server.username.c_str(), server.password.c_str(), type);
            break;
          }
        }
      }
    }
  }

  void ReportServerError(const std::string& url, int code, const std::string& text) {
    LUM_LOG(LS_WARNING) << "ICE server " << url << ": " << text;
    // Reported from the network thread, like every other callback.
    Post([this, url, code, text] {
      Deliver([&] {
        if (callbacks_.on_candidate_error) callbacks_.on_candidate_error(url, code, text);
      });
    });
  }

  void ApplyRemoteCandidateLocked(NiceCandidate* c) {
    GSList* list = g_slist_append(nullptr, c);
    if (nice_agent_set_remote_candidates(agent_, stream_, kComponent, list) < 1) {
      LUM_LOG(LS_VERBOSE) << "ICE: a remote candidate was not added";
    }
    g_slist_free(list);
    nice_candidate_free(c);
  }

  std::string CandidateLineLocked(NiceCandidate* c) {
    if (config_.policy == IceTransportPolicy::kNoHost && c->type == NICE_CANDIDATE_TYPE_HOST) {
      return {};
    }
    if (config_.policy == IceTransportPolicy::kRelay && c->type != NICE_CANDIDATE_TYPE_RELAYED) {
      return {};
    }
    return CandidateTextLocked(c);
  }

  // "candidate:..." of any candidate, ours or the peer's.
  std::string CandidateTextLocked(NiceCandidate* c) {
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
    if (sdp == nullptr) return {};
    std::string line = sdp;
    g_free(sdp);
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    return line;
  }

  void SetGathering(IceGatheringState s) {
    if (gathering_.exchange(s) == s) return;
    Deliver([&] {
      if (callbacks_.on_gathering_state) callbacks_.on_gathering_state(s);
    });
  }

  void SetState(IceState s) {
    const IceState previous = state_.exchange(s);
    if (previous == s) return;
    {
      std::lock_guard lock(mutex_);
      give_up_.StateChanged(previous, s, std::chrono::steady_clock::now());
    }
    LUM_LOG_IMPL(s == IceState::kFailed ? LS_WARNING : LS_INFO, false) << "ICE state: " << StateName(s);
    Deliver([&] {
      if (callbacks_.on_state) callbacks_.on_state(s);
    });
  }

  void EnsureWatchdogLocked() {
    if (watchdog_ != 0) return;
    GSource* source = g_timeout_source_new(1000);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<NiceIceTransport*>(data)->CheckWatchdog();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    watchdog_ = g_source_attach(source, context_);
    g_source_unref(source);
  }

  // Bounds the checking phase: a transport that never finds a working pair fails. Ends a lost
  // consent either way: restored when the revived pair proves alive, failed when the window ends.
  void CheckWatchdog() {
    LUM_DCHECK_RUN_ON(network_);
    bool fail = false;
    bool back = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      const auto now = std::chrono::steady_clock::now();
      give_up_.set_timeout(std::chrono::seconds(config_.check_timeout_s));
      if (give_up_.consent_lost()) {
        if (give_up_.ConsentRestored(now)) {
          LUM_LOG(LS_INFO) << "ICE consent restored on " << selected_pair_
                           << ": the revived pair held its checks";
          back = true;
        } else if (state_.load() == IceState::kDisconnected && received_since_revival_.load()) {
          // The peer is there. Were the loss kept on, a later failure of the pair would fail the
          // connection at once once the window had passed, if it came before the next packet did.
          LUM_LOG(LS_INFO) << "ICE pair " << selected_pair_ << " carries data from the peer again";
          give_up_.PeerHeard(now);
          back = true;
        }
      }
      fail = !back && !remote_.ufrag.empty() && give_up_.Expired(state_.load(), now);
      if (fail && give_up_.consent_lost()) {
        LUM_LOG(LS_WARNING) << "ICE consent expired on " << selected_pair_ << ": no answer from the peer for "
                            << config_.check_timeout_s << " s";
        give_up_.ForgetConsentLoss();
        consent_expired_ = true;
        has_pair_ = false;
      }
    }
    if (back) {
      if (state_.load() == IceState::kDisconnected) SetState(IceState::kConnected);
    } else if (fail) {
      SetState(IceState::kFailed);
    }
  }

  // libnice failed the selected pair for lack of answered consent checks and refuses to send on it
  // from now on. Selecting the same pair again lets it send and check consent anew; whether the peer
  // answers shows later. Returns false when there is no pair to revive.
  bool ReviveSelectedPairLocked() {
    std::string local = local_foundation_;
    std::string remote = remote_foundation_;
    NiceCandidate* l = nullptr;
    NiceCandidate* r = nullptr;
    if (nice_agent_get_selected_pair(agent_, stream_, kComponent, &l, &r) && l != nullptr && r != nullptr) {
      local = l->foundation;
      remote = r->foundation;
    }
    if (local.empty() || remote.empty()) return false;
    received_since_revival_ = false;
    if (!nice_agent_set_selected_pair(agent_, stream_, kComponent, local.c_str(), remote.c_str())) {
      LUM_LOG(LS_WARNING) << "ICE pair " << selected_pair_ << " could not be revived";
      return false;
    }
    return true;
  }

  static void OnNewCandidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    auto* self = static_cast<NiceIceTransport*>(data);
    LUM_DCHECK_RUN_ON(self->network_);
    std::string line;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_ || c->stream_id != self->stream_) return;
      line = self->CandidateLineLocked(c);
    }
    if (line.empty()) return;
    LUM_LOG(LS_VERBOSE) << "ICE local candidate: " << line;
    self->Post([self, line] {
      self->Deliver([&] {
        if (self->callbacks_.on_candidate) self->callbacks_.on_candidate(line);
      });
    });
  }

  static void OnGatheringDone(NiceAgent*, guint stream, gpointer data) {
    auto* self = static_cast<NiceIceTransport*>(data);
    if (stream != self->stream_) return;
    self->Post([self] { self->SetGathering(IceGatheringState::kComplete); });
  }

  static void OnComponentState(NiceAgent*, guint stream, guint component, guint state,
                               gpointer data) {
    auto* self = static_cast<NiceIceTransport*>(data);
    if (stream != self->stream_ || component != kComponent) return;
    self->Post([self, state] { self->ComponentStateChanged(state); });
  }

  void ComponentStateChanged(guint state) {
    NiceIceTransport* self = this;
    const IceState previous = self->state_.load();
    switch (state) {
      case NICE_COMPONENT_STATE_DISCONNECTED:
        if (previous == IceState::kConnected || previous == IceState::kCompleted) {
          self->SetState(IceState::kDisconnected);
        }
        break;
      case NICE_COMPONENT_STATE_GATHERING:
        break;
      case NICE_COMPONENT_STATE_CONNECTING:
        {
          // A revived pair passes through connecting and connected at once, whether or not the
          // peer answers: that is no news.
          std::lock_guard lock(self->mutex_);
          if (self->give_up_.consent_lost() || self->consent_expired_) break;
          self->give_up_.ChecksStarted(std::chrono::steady_clock::now());
        }
        // During an ICE restart the old pair still carries data: stay connected.
        // A restart after a failure checks again.
        if (previous == IceState::kNew || previous == IceState::kFailed) {
          self->SetState(IceState::kChecking);
        }
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        {
          std::lock_guard lock(self->mutex_);
          if (self->give_up_.consent_lost() || self->consent_expired_) break;
        }
        self->SetState(IceState::kConnected);
        break;
      case NICE_COMPONENT_STATE_FAILED: {
        // On a working connection this is a lost consent: libnice gave up on the selected pair about
        // 10 s after its last answered check. The connection is disconnected, not failed, until the
        // consent window ends; the pair is revived so that libnice keeps checking it.
        bool revived = false;
        bool first = false;
        {
          std::lock_guard lock(self->mutex_);
          const bool up = previous == IceState::kConnected || previous == IceState::kCompleted ||
                          (previous == IceState::kDisconnected && self->give_up_.consent_lost());
          if (up && self->has_pair_ && !self->restarted_ && !self->consent_expired_ &&
              self->ReviveSelectedPairLocked()) {
            revived = true;
            first = self->give_up_.ConsentLost(std::chrono::steady_clock::now());
            if (first) {
              LUM_LOG(LS_WARNING) << "ICE consent lost on " << self->selected_pair_
                                  << ": the peer has not answered for "
                                  << IceGiveUpTimer::kAgentConsentTimeout.count() << " s";
            }
            LUM_LOG(LS_INFO) << "ICE pair " << self->selected_pair_ << " revived";
          } else {
            self->give_up_.ForgetConsentLoss();
            self->has_pair_ = false;
          }
        }
        self->SetState(revived ? IceState::kDisconnected : IceState::kFailed);
        break;
      }
      default:
        break;
    }
  }

  static void OnSelectedPair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                             NiceCandidate* remote, gpointer data) {
    auto* self = static_cast<NiceIceTransport*>(data);
    if (stream != self->stream_ || component != kComponent) return;
    char l[NICE_ADDRESS_STRING_LEN] = {};
    char r[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&local->addr, l);
    nice_address_to_string(&remote->addr, r);
    LUM_DCHECK_RUN_ON(self->network_);
    IceSelectedPair pair;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      const std::string text = std::string(l) + ":" + std::to_string(nice_address_get_port(&local->addr)) + " <-> " +
                               r + ":" + std::to_string(nice_address_get_port(&remote->addr));
      self->local_foundation_ = local->foundation;
      self->remote_foundation_ = remote->foundation;
      if (self->has_pair_ && text == self->selected_pair_ && !self->restarted_) return;  // nothing new
      const bool first = !self->ever_selected_;
      pair.local = self->CandidateTextLocked(local);
      pair.remote = self->CandidateTextLocked(remote);
      pair.last_data_received_ms = self->last_received_ms_.load();
      if (!first && pair.last_data_received_ms > 0) {
        pair.estimated_disconnected_time_ms = std::max<int64_t>(0, TimeMicros() / 1000 - pair.last_data_received_ms);
      }
      pair.reason = first ? "candidate pair selected" : self->restarted_ ? "ice restart" : "selected candidate pair changed";
      self->has_pair_ = true;
      self->ever_selected_ = true;
      self->restarted_ = false;
      self->selected_pair_ = text;
      LUM_LOG(LS_INFO) << "ICE selected pair " << text << " (" << pair.reason << ")";
    }
    self->UpdateStampSocket();
    self->Post([self, pair] {
      self->Deliver([&] {
        if (self->callbacks_.on_selected_pair) self->callbacks_.on_selected_pair(pair);
      });
    });
  }

  static void OnReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<NiceIceTransport*>(data);
    const int64_t now_us = TimeMicros();
    self->last_received_ms_.store(now_us / 1000, std::memory_order_relaxed);
    self->received_since_revival_.store(true, std::memory_order_relaxed);
    const int64_t arrival_us = now_us - self->QueuedFor();
    self->Deliver([&] {
      if (self->callbacks_.on_packet) {
        self->callbacks_.on_packet(reinterpret_cast<const uint8_t*>(buf), len, arrival_us);
      }
    });
  }

  // How long the datagram just read waited in the selected pair's socket (µs), from the kernel's
  // receive stamp of the last datagram read there; 0 where there is none (no pair yet, TCP). A
  // datagram of another pair reads the selected socket's last stamp, which is no older than that
  // socket's last datagram; a stamp older than a second is taken for such a stale one and ignored.
  int64_t QueuedFor() const {
    LUM_DCHECK_RUN_ON(network_);
#ifdef SIOCGSTAMP
    if (stamp_fd_ < 0) return 0;
    timeval stamp{};
    if (ioctl(stamp_fd_, SIOCGSTAMP, &stamp) != 0) return 0;
    const int64_t waited = SystemTimeMicros() - (static_cast<int64_t>(stamp.tv_sec) * 1'000'000 + stamp.tv_usec);
    return waited >= 0 && waited < 1'000'000 ? waited : 0;
#else
    return 0;
#endif
  }

  // Asks the kernel for the receive stamps of a socket's datagrams to come (the first SIOCGSTAMP on
  // a socket turns them on). It starts stamping a moment after the first socket of the machine asks:
  // datagrams received before then carry no stamp and are dated by their read.
  static void TurnStampsOn(int fd) {
#ifdef SIOCGSTAMP
    timeval stamp{};
    ioctl(fd, SIOCGSTAMP, &stamp);
#else
    (void)fd;
#endif
  }

  // Every socket the agent has made so far, long before a pair is selected.
  void TurnStampsOnForEverySocket() {
    LUM_DCHECK_RUN_ON(network_);
    GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, kComponent);
    if (sockets == nullptr) return;
    for (guint i = 0; i < sockets->len; ++i) {
      TurnStampsOn(g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i))));
    }
    g_ptr_array_unref(sockets);
  }

  // The selected pair's socket, whose receive stamps date the datagrams (-1: none). Its stamps are
  // turned on here as well: a relay's socket is made after the gathering.
  void UpdateStampSocket() {
    LUM_DCHECK_RUN_ON(network_);
    stamp_fd_ = -1;
    if (GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, kComponent)) {
      stamp_fd_ = g_socket_get_fd(socket);
      g_object_unref(socket);
      TurnStampsOn(stamp_fd_);
    }
  }

  Thread* const network_;
  GMainContext* const context_;  // the network thread's
  IceConfig config_;
  IceCallbacks callbacks_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  guint watchdog_ = 0;

  // Recursive: libnice may call a signal handler inside a call this transport makes.
  mutable std::recursive_mutex mutex_;
  std::recursive_mutex callback_mutex_;
  bool closed_ = false;
  bool gathering_started_ = false;
  bool gathered_once_ = false;
  bool has_pair_ = false;
  bool pending_end_of_candidates_ = false;
  IceCredentials remote_;
  std::vector<NiceCandidate*> pending_remote_;
  std::string selected_pair_;
  bool ever_selected_ = false;
  bool restarted_ = false;  // since the last selection
  // The selected pair's candidates, to revive it after a lost consent.
  std::string local_foundation_;
  std::string remote_foundation_;
  // A lost consent ended in Failed: libnice's news about the revived pair is stale until a restart.
  bool consent_expired_ = false;
  std::atomic<bool> received_since_revival_{false};
  std::atomic<int64_t> last_received_ms_{0};
  int stamp_fd_ = -1;  // network thread only
  IceGiveUpTimer give_up_{std::chrono::seconds(30)};
  std::atomic<IceState> state_{IceState::kNew};
  std::atomic<IceGatheringState> gathering_{IceGatheringState::kNew};
};

}  // namespace

std::unique_ptr<IceTransport> IceTransport::Create(Thread* network_thread, const IceConfig& config,
                                                   bool controlling, IceCallbacks callbacks) {
  if (network_thread == nullptr || network_thread->socketserver() == nullptr) return nullptr;
  return std::make_unique<NiceIceTransport>(network_thread, config, controlling, std::move(callbacks));
}

}  // namespace lumeric::transport
