// What the peer connection asks of its one BUNDLE transport: ICE, DTLS and SCTP behind one object,
// so that negotiation can be tested without a network. Callbacks may run on any thread (the real
// transport's run on the network thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumeric/api/rtc_error.h"
#include "lumeric/sdp/session_description.h"
#include "lumeric/transport/dtls_transport.h"
#include "lumeric/transport/ice_transport.h"
#include "lumeric/transport/sctp_transport.h"

namespace lumeric {

struct TransportObserver {
  std::function<void(const std::string& candidate)> on_candidate;
  std::function<void(transport::IceGatheringState)> on_gathering_state;
  std::function<void(transport::IceState)> on_ice_state;
  std::function<void(transport::DtlsState)> on_dtls_state;
  std::function<void(const std::string& url, int code, const std::string& text)> on_candidate_error;
  std::function<void(const transport::IceSelectedPair&)> on_selected_pair;
  // A channel the remote opened in band.
  std::function<void(std::shared_ptr<transport::DataChannel>)> on_data_channel;
};

class TransportController {
 public:
  virtual ~TransportController() = default;
  virtual void SetObserver(TransportObserver observer) = 0;
  virtual sdp::Fingerprint local_fingerprint() const = 0;
  virtual void SetIceConfig(const transport::IceConfig& config) = 0;
  // The ICE credentials for the next local description. With `restart` the transport takes new ones
  // at once (an ICE restart starts when the offer or answer carrying them is made; the pair in use
  // keeps carrying data meanwhile).
  virtual transport::IceCredentials LocalCredentials(bool restart) = 0;
  // A local description with these credentials was applied: gathering starts (again after a
  // restart). Credentials the transport did not hand out are refused.
  virtual RTCError ApplyLocalCredentials(const transport::IceCredentials& credentials, bool controlling) = 0;
  // Every remote description's credentials; the same ones again change nothing unless a restart
  // forgot them.
  virtual RTCError ApplyRemoteCredentials(const transport::IceCredentials& credentials) = 0;
  virtual bool AddRemoteCandidate(const std::string& candidate) = 0;
  // Once both descriptions are known: our DTLS role and the peer's certificate fingerprint.
  virtual RTCError StartDtls(bool client, const sdp::Fingerprint& remote) = 0;
  // The association, once a data section was negotiated; channels made before it open with it.
  virtual RTCError StartSctp(bool dtls_client, uint16_t local_port, uint16_t remote_port,
                             size_t remote_max_message_size) = 0;
  // Null until StartSctp.
  virtual std::shared_ptr<transport::DataChannel> CreateDataChannel(const std::string& label,
                                                                    const transport::DataChannelInit& init) = 0;
  // Media over the DTLS-SRTP keys: false before DTLS is up, or when the packet could not be protected
  // or sent.
  virtual bool SendRtp(std::vector<uint8_t> packet) {
    (void)packet;
    return false;
  }
  virtual bool SendRtcp(std::vector<uint8_t> packet) {
    (void)packet;
    return false;
  }
  // The DSCP value of the packets sent (the senders' network priority).
  virtual void SetDscp(int dscp) { (void)dscp; }
  // Unprotected RTCP from the peer, on the transport's receiving thread; null stops it.
  virtual void SetRtcpHandler(std::function<void(std::vector<uint8_t>)> handler) { (void)handler; }
  // The same RTCP for the receive side (the sender reports its reports refer to), likewise.
  virtual void SetReceiverRtcpHandler(std::function<void(std::vector<uint8_t>)> handler) { (void)handler; }
  // Unprotected RTP from the peer, likewise, with its arrival time (TimeMicros() clock).
  virtual void SetRtpHandler(std::function<void(std::vector<uint8_t>, int64_t arrival_us)> handler) { (void)handler; }
  // Stops every callback.
  virtual void Close() = 0;
};

}  // namespace lumeric
