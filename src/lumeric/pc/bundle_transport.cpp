// One BUNDLE transport: every section's packets share one ICE stream. Datagrams are told apart by
// their first byte: DTLS goes to the DTLS transport, whose application data is SCTP; SRTCP is
// unprotected with the keys DTLS exported and handed to the RTCP handler; incoming RTP has no
// receiver yet and is dropped. Outgoing RTP and RTCP are protected with our keys.
#include <mutex>
#include <optional>
#include <vector>

#include "lumeric/base/logging.h"
#include "lumeric/pc/peer_connection_factory.h"
#include "lumeric/transport/certificate.h"
#include "lumeric/transport/packet_demux.h"
#include "lumeric/transport/srtp_session.h"

namespace lumeric {
namespace {

// Ties one ICE, one DTLS, at most one SCTP and two SRTP objects together. Two locks split the
// state: mutex_ guards the observer, the SCTP setup, the flags and the held datagrams, while
// media_mutex_ guards the SRTP sessions and the media handlers. Handlers and the observer are
// called on copies after the lock is released, because std::mutex is not recursive and a callee
// may come back into this class.
class BundleTransport : public TransportController {
 public:
  BundleTransport(Thread* network, std::shared_ptr<transport::Certificate> certificate)
      : network_(network), certificate_(std::move(certificate)) {
    transport::IceCallbacks ice;
    ice.on_candidate = [this](const std::string& c) {
      if (auto o = Observer().on_candidate) o(c);
    };
    ice.on_gathering_state = [this](transport::IceGatheringState s) {
      if (auto o = Observer().on_gathering_state) o(s);
    };
    ice.on_state = [this](transport::IceState s) {
      // Held DTLS datagrams go out before the observer hears of the connection, so the handshake
      // does not wait on whatever the observer does.
      if (s == transport::IceState::kConnected || s == transport::IceState::kCompleted) FlushHeldDatagrams();
      if (auto o = Observer().on_ice_state) o(s);
    };
    ice.on_candidate_error = [this](const std::string& url, int code, const std::string& text) {
      if (auto o = Observer().on_candidate_error) o(url, code, text);
    };
    ice.on_selected_pair = [this](const transport::IceSelectedPair& pair) {
      if (auto o = Observer().on_selected_pair) o(pair);
    };
    ice.on_packet = [this](const uint8_t* data, size_t size, int64_t arrival_us) { OnPacket(data, size, arrival_us); };
    ice_ = transport::IceTransport::Create(network_, config_, true, std::move(ice));

    transport::DtlsCallbacks dtls;
    dtls.on_state = [this](transport::DtlsState s) { OnDtlsState(s); };
    dtls.on_data = [this](const uint8_t* data, size_t size) {
      std::shared_ptr<transport::SctpTransport> sctp;
      {
        // The copy keeps the SCTP transport alive through HandlePacket, which must run without
        // mutex_: a channel opened by the peer ends in Observer(), which takes the same lock.
        std::lock_guard lock(mutex_);
        sctp = sctp_;
      }
      if (sctp) sctp->HandlePacket(data, size);
    };
    // Made after ice_, because its send function goes through SendDatagram, which uses ice_.
    dtls_ = transport::DtlsTransport::Create(
        network_, certificate_, [this](const uint8_t* data, size_t size) { return SendDatagram(data, size); }, std::move(dtls));
  }

  // Close returns at once when it has already run, so an explicit Close before destruction is
  // fine.
  ~BundleTransport() override { Close(); }

  void SetObserver(TransportObserver observer) override {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  sdp::Fingerprint local_fingerprint() const override { return {"sha-256", certificate_->fingerprint_sha256()}; }

  void SetIceConfig(const transport::IceConfig& config) override {
    config_ = config;
    ice_->SetConfig(config);
  }

  transport::IceCredentials LocalCredentials(bool restart) override {
    if (restart) {
      ice_->Restart();
      // Lets the next ApplyLocalCredentials gather again for the new credentials.
      gathering_started_ = false;
      // A restart forgets the remote side; when its new credentials came first (we answer a
      // restart), they are given again.
      if (remote_credentials_ && remote_changed_since_restart_) ice_->SetRemoteCredentials(*remote_credentials_);
      // A further restart will not hand the stored credentials back unless ApplyRemoteCredentials
      // has seen different ones in between.
      remote_changed_since_restart_ = false;
    }
    return ice_->local_credentials();
  }

  // Accepts just the credentials that ice_ holds now, so after a restart the description must
  // carry what LocalCredentials returned. Repeated calls update the controlling role each time,
  // but gathering starts once until a restart clears the flag.
  RTCError ApplyLocalCredentials(const transport::IceCredentials& credentials, bool controlling) override {
    auto ours = ice_->local_credentials();
    if (credentials.ufrag != ours.ufrag || credentials.pwd != ours.pwd) {
      return RTCError(RTCErrorType::INVALID_MODIFICATION, "Changed ICE credentials are not supported.");
    }
    ice_->SetControlling(controlling);
    if (!gathering_started_) {
      gathering_started_ = true;
      if (!ice_->StartGathering()) return RTCError(RTCErrorType::INTERNAL_ERROR, "ICE gathering could not start.");
    }
    return RTCError::OK();
  }

  // Credentials that ice_ refuses leave the stored ones untouched. Repeating the same pair, as
  // renegotiation without a restart does, does not count as a change.
  RTCError ApplyRemoteCredentials(const transport::IceCredentials& credentials) override {
    if (!ice_->SetRemoteCredentials(credentials)) {
      return RTCError(RTCErrorType::INVALID_PARAMETER, "Invalid remote ICE credentials.");
    }
    if (!remote_credentials_ || remote_credentials_->ufrag != credentials.ufrag ||
        remote_credentials_->pwd != credentials.pwd) {
      remote_changed_since_restart_ = true;
    }
    remote_credentials_ = credentials;
    return RTCError::OK();
  }

  bool AddRemoteCandidate(const std::string& candidate) override { return ice_->AddRemoteCandidate(candidate); }

  // The fingerprint is set before the handshake starts, so the peer's certificate has something to
  // be compared with from the first flight.
  RTCError StartDtls(bool client, const sdp::Fingerprint& remote) override {
    if (!dtls_->SetRemoteFingerprint(remote.algorithm, remote.value)) {
      return RTCError(RTCErrorType::INVALID_PARAMETER, "Invalid remote fingerprint.");
    }
    if (!dtls_->Start(client ? transport::DtlsRole::kClient : transport::DtlsRole::kServer)) {
      return RTCError(RTCErrorType::INTERNAL_ERROR, "DTLS could not start.");
    }
    return RTCError::OK();
  }

  // SCTP needs both this call and a connected DTLS, and they can come in either order. Each side
  // records its own half and reads the other's under one hold of mutex_, so at least one of them
  // sees both and starts the association. If both do, sctp_started_ lets just the first through.
  RTCError StartSctp(bool dtls_client, uint16_t local_port, uint16_t remote_port,
                     size_t remote_max_message_size) override {
    transport::SctpCallbacks callbacks;
    callbacks.send = [this](const uint8_t* data, size_t size) { return dtls_->SendData(data, size); };
    callbacks.on_data_channel = [this](std::shared_ptr<transport::DataChannel> ch) {
      if (auto o = Observer().on_data_channel) o(std::move(ch));
    };
    auto sctp = transport::SctpTransport::Create(network_, dtls_client, std::move(callbacks));
    if (!sctp) return RTCError(RTCErrorType::INTERNAL_ERROR, "SCTP could not start.");
    bool dtls_up = false;
    {
      std::lock_guard lock(mutex_);
      sctp_ = sctp;
      sctp_ports_ = {local_port, remote_port};
      remote_max_message_size_ = remote_max_message_size;
      dtls_up = dtls_connected_;
    }
    // StartAssociation must run on the network thread and takes mutex_ itself, so the lock has to
    // be released before this blocking call.
    if (dtls_up) network_->BlockingCall([this] { StartAssociation(); });
    return RTCError::OK();
  }

  // Returns null until StartSctp has stored a transport. Just that is checked, not whether the
  // association has started.
  std::shared_ptr<transport::DataChannel> CreateDataChannel(const std::string& label,
                                                            const transport::DataChannelInit& init) override {
    std::lock_guard lock(mutex_);
    return sctp_ ? sctp_->CreateChannel(label, init) : nullptr;
  }

  bool SendRtp(std::vector<uint8_t> packet) override { return SendMedia(std::move(packet), false); }
  bool SendRtcp(std::vector<uint8_t> packet) override { return SendMedia(std::move(packet), true); }

  // DSCP is the upper six bits of the TOS byte and the lower two belong to ECN, hence the shift:
  // DSCP 46 becomes TOS 184.
  void SetDscp(int dscp) override { ice_->SetTos(dscp << 2); }

  void SetRtcpHandler(std::function<void(std::vector<uint8_t>)> handler) override {
    std::lock_guard lock(media_mutex_);
    rtcp_handler_ = std::move(handler);
  }

  void SetReceiverRtcpHandler(std::function<void(std::vector<uint8_t>)> handler) override {
    std::lock_guard lock(media_mutex_);
    receiver_rtcp_handler_ = std::move(handler);
  }

  void SetRtpHandler(std::function<void(std::vector<uint8_t>, int64_t)> handler) override {
    std::lock_guard lock(media_mutex_);
    rtp_handler_ = std::move(handler);
  }

  // Shuts down in steps: first mark the transport closed and drop the observer, handlers and SRTP
  // sessions, then let the network thread run dry, then close the protocols. Since the call blocks
  // on the network thread, the caller must hold neither lock.
  void Close() override {
    std::shared_ptr<transport::SctpTransport> sctp;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      // Callbacks that still arrive get an empty observer from Observer() and do nothing.
      observer_ = {};
      sctp = sctp_;
    }
    {
      std::lock_guard lock(media_mutex_);
      rtcp_handler_ = nullptr;
      rtp_handler_ = nullptr;
      receiver_rtcp_handler_ = nullptr;
      // Without a session, SendMedia returns false and incoming media is dropped.
      srtp_out_.reset();
      srtp_in_.reset();
    }
    // Tasks already posted to the network thread see the transport closed.
    network_->BlockingCall([] {});
    // From the top layer down: SCTP sends through DTLS and DTLS through ICE, so each layer still
    // has the one below it while it closes.
    if (sctp) sctp->Close();
    dtls_->Close();
    ice_->Close();
  }

 private:
  // Returns a copy, so the callback runs without mutex_ and stays valid even if SetObserver or
  // Close replaces the observer meanwhile.
  TransportObserver Observer() {
    std::lock_guard lock(mutex_);
    return observer_;
  }

  // A DTLS flight sent before ICE has a pair would wait for its retransmission timer (200 ms and
  // more); it is held instead and sent the moment ICE connects.
  bool SendDatagram(const uint8_t* data, size_t size) {
    // True means sent or held, so DTLS takes a held datagram as gone out. Once ICE is connected a
    // failed send is reported as a failure, and so is a datagram that finds the queue full.
    if (ice_->Send(data, size)) return true;
    std::lock_guard lock(mutex_);
    const auto state = ice_->state();
    if (state == transport::IceState::kConnected || state == transport::IceState::kCompleted) return false;
    if (held_datagrams_.size() >= kMaxHeldDatagrams) return false;
    held_datagrams_.emplace_back(data, data + size);
    return true;
  }

  // Swaps the queue out under the lock and sends in the original order without it. A second call,
  // when kCompleted follows kConnected, finds nothing left. Send results are ignored, since DTLS
  // repeats a lost handshake flight by its own timer.
  void FlushHeldDatagrams() {
    LUM_DCHECK_RUN_ON(network_);
    std::vector<std::vector<uint8_t>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_datagrams_);
    }
    for (const auto& d : held) ice_->Send(d.data(), d.size());
  }

  // Runs on the network thread, where ICE delivers its packets. Kinds other than DTLS, RTP and
  // RTCP are dropped silently.
  void OnPacket(const uint8_t* data, size_t size, int64_t arrival_us) {
    LUM_DCHECK_RUN_ON(network_);
    switch (transport::ClassifyPacket(data, size)) {
      case transport::PacketKind::kDtls:
        dtls_->HandlePacket(data, size);
        break;
      case transport::PacketKind::kRtcp:
        OnRtcp(data, size);
        break;
      case transport::PacketKind::kRtp:
        OnRtp(data, size, arrival_us);
        break;
      default:
        break;
    }
  }

  void OnRtp(const uint8_t* data, size_t size, int64_t arrival_us) {
    // Unprotecting rewrites the packet in place, and the caller's buffer is const, so a copy is
    // needed.
    std::vector<uint8_t> packet(data, data + size);
    std::function<void(std::vector<uint8_t>, int64_t)> handler;
    {
      std::lock_guard lock(media_mutex_);
      // The order of the tests matters: with no session or no handler the packet is dropped before
      // any decryption work. One that fails to unprotect is dropped too.
      if (!srtp_in_ || !rtp_handler_ || !srtp_in_->UnprotectRtp(packet)) return;
      handler = rtp_handler_;
    }
    handler(std::move(packet), arrival_us);
  }

  void OnRtcp(const uint8_t* data, size_t size) {
    std::vector<uint8_t> packet(data, data + size);
    std::function<void(std::vector<uint8_t>)> handler, receiver_handler;
    {
      std::lock_guard lock(media_mutex_);
      // One handler of the two is enough. The packet is unprotected once and the plain result
      // shared, as a second pass over it would fail.
      if (!srtp_in_ || (!rtcp_handler_ && !receiver_rtcp_handler_) || !srtp_in_->UnprotectRtcp(packet)) return;
      handler = rtcp_handler_;
      receiver_handler = receiver_rtcp_handler_;
    }
    // The first handler gets a copy because the second still needs the packet, which it then takes
    // by move.
    if (receiver_handler) receiver_handler(packet);
    if (handler) handler(std::move(packet));
  }

  // Takes the packet by value because protection encrypts in place and appends an authentication
  // tag. Returns false before the DTLS handshake is done, after Close, or when protection or the
  // ICE send fails.
  bool SendMedia(std::vector<uint8_t> packet, bool rtcp) {
    {
      std::lock_guard lock(media_mutex_);
      if (!srtp_out_) return false;
      if (!(rtcp ? srtp_out_->ProtectRtcp(packet) : srtp_out_->ProtectRtp(packet))) return false;
    }
    // Outside the lock, so a slow send does not hold up the receive path.
    return ice_->Send(packet.data(), packet.size());
  }

  // The keys are there once the handshake is done: one session per direction.
  void StartSrtp() {
    const transport::SrtpKeys keys = dtls_->srtp_keys();
    if (keys.profile == transport::SrtpProfile::kNone) {
      LUM_LOG(LS_WARNING) << "DTLS negotiated no SRTP profile; media cannot be sent";
      return;
    }
    auto out = transport::SrtpSession::Create(keys.profile, keys.send_key, transport::SrtpSession::Direction::kOutbound);
    auto in = transport::SrtpSession::Create(keys.profile, keys.recv_key, transport::SrtpSession::Direction::kInbound);
    // Both sessions or neither: a failure leaves the transport without media in both directions,
    // while data channels can still start.
    if (!out || !in) {
      LUM_LOG(LS_ERROR) << "The SRTP sessions could not be made";
      return;
    }
    std::lock_guard lock(media_mutex_);
    srtp_out_ = std::move(out);
    srtp_in_ = std::move(in);
  }

  void OnDtlsState(transport::DtlsState state) {
    LUM_DCHECK_RUN_ON(network_);
    // Media may leave as soon as the peer connection hears of the connected state.
    if (state == transport::DtlsState::kConnected) StartSrtp();
    // The observer hears of each DTLS state, not just the connected one.
    if (auto o = Observer().on_dtls_state) o(state);
    if (state != transport::DtlsState::kConnected) return;
    {
      std::lock_guard lock(mutex_);
      dtls_connected_ = true;
      // StartSctp has not run yet; it will find dtls_connected_ set and start the association
      // itself.
      if (!sctp_) return;
    }
    // Not from inside the DTLS callback: the association's first packets go out through DTLS.
    network_->PostTask([this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) StartAssociation();
    });
  }

  void StartAssociation() {
    LUM_DCHECK_RUN_ON(network_);
    std::shared_ptr<transport::SctpTransport> sctp;
    std::pair<uint16_t, uint16_t> ports;
    size_t max_message_size;
    {
      std::lock_guard lock(mutex_);
      // Covers a late task after Close and the second of two starts.
      if (closed_ || sctp_started_ || !sctp_) return;
      sctp_started_ = true;
      sctp = sctp_;
      ports = sctp_ports_;
      max_message_size = remote_max_message_size_;
    }
    // Called without mutex_, because starting sends packets through DTLS into SendDatagram, which
    // may take that lock.
    if (!sctp->Start(ports.first, ports.second, max_message_size)) {
      LUM_LOG(LS_ERROR) << "The SCTP association could not start";
    }
  }

  Thread* const network_;
  const std::shared_ptr<transport::Certificate> certificate_;
  // Posted tasks hold this weakly and do nothing once the transport is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  transport::IceConfig config_;
  // Declared before dtls_, so it is destroyed after it; the send function of dtls_ uses it.
  std::unique_ptr<transport::IceTransport> ice_;
  std::unique_ptr<transport::DtlsTransport> dtls_;
  // Used on the signalling thread only.
  bool gathering_started_ = false;
  std::optional<transport::IceCredentials> remote_credentials_;
  bool remote_changed_since_restart_ = false;

  std::mutex mutex_;
  TransportObserver observer_;
  std::shared_ptr<transport::SctpTransport> sctp_;
  std::pair<uint16_t, uint16_t> sctp_ports_;
  // StartSctp overwrites this before StartAssociation can read it.
  size_t remote_max_message_size_ = 65536;
  bool dtls_connected_ = false;
  bool sctp_started_ = false;
  bool closed_ = false;
  static constexpr size_t kMaxHeldDatagrams = 16;
  // SRTP is used from the encoder side and the ICE receive side at once.
  std::mutex media_mutex_;
  std::unique_ptr<transport::SrtpSession> srtp_out_;
  std::unique_ptr<transport::SrtpSession> srtp_in_;
  std::function<void(std::vector<uint8_t>)> rtcp_handler_;
  // The second argument is the arrival time in microseconds, as ICE reported it.
  std::function<void(std::vector<uint8_t>, int64_t)> rtp_handler_;
  std::function<void(std::vector<uint8_t>)> receiver_rtcp_handler_;
  // Guarded by mutex_, not by media_mutex_, and kept to kMaxHeldDatagrams entries.
  std::vector<std::vector<uint8_t>> held_datagrams_;
};

}  // namespace

// Returns null when the thread is missing, has no socket server, or no certificate could be
// generated. Each transport gets its own fresh certificate, whose SHA-256 fingerprint is what
// local_fingerprint reports.
std::unique_ptr<TransportController> CreateBundleTransport(Thread* network_thread) {
  auto certificate = transport::Certificate::Generate();
  if (network_thread && !network_thread->socketserver()) {
    LUM_LOG(LS_ERROR) << "The network thread has no socket server (make it with Thread::CreateWithSocketServer)";
    return nullptr;
  }
  if (!certificate || !network_thread) return nullptr;
  return std::make_unique<BundleTransport>(network_thread, std::move(certificate));
}

}  // namespace lumeric
