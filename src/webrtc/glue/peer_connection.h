// The glue half of a peer connection: owns lumeric's peer connection, hears its events and hands
// them, turned into glue objects, to the room-logic half's box (PeerConnectionObserverWrapper).
// lumeric calls every event and every completion on its signalling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumeric/api/peer_connection.h"
#include "webrtc/glue/bridge.h"
#include "webrtc/glue/rtp_transceiver.h"

namespace velmora_ffi {

class RtcRuntime;
class DataChannel;
class IceCandidate;
class MediaStream;
class MediaStreamTrack;
class SessionDescription;

// A candidate of a removed-candidates or selected-pair event.
struct Candidate {
  std::string candidate;
};

struct CandidatePairChangeEvent {
  std::shared_ptr<Candidate> local;
  std::shared_ptr<Candidate> remote;
  int64_t last_data_received_ms = 0;
  std::string reason;
  int64_t estimated_disconnected_time_ms = 0;
};

// The room-logic half's box: one entry per forwarded event. Values are lumeric's numbers unchanged.
class PeerConnectionObserverWrapper {
 public:
  virtual ~PeerConnectionObserverWrapper() = default;
  virtual void on_signaling_change(int32_t state) = 0;
  virtual void on_add_stream(std::shared_ptr<MediaStream> stream) = 0;
  virtual void on_data_channel(std::shared_ptr<DataChannel> channel) = 0;
  virtual void on_renegotiation_needed() = 0;
  virtual void on_negotiation_needed_event(uint32_t event_id) = 0;
  virtual void on_ice_connection_change(int32_t state) = 0;
  virtual void on_standardized_ice_connection_change(int32_t state) = 0;
  virtual void on_connection_change(int32_t state) = 0;
  virtual void on_ice_gathering_change(int32_t state) = 0;
  virtual void on_ice_candidate(std::shared_ptr<IceCandidate> candidate) = 0;
  virtual void on_ice_candidate_error(std::string address, int32_t port, std::string url, int32_t error_code,
                                      std::string error_text) = 0;
  virtual void on_ice_candidates_removed(std::vector<std::shared_ptr<Candidate>> candidates) = 0;
  virtual void on_ice_connection_receiving_change(bool receiving) = 0;
  virtual void on_ice_selected_candidate_pair_changed(CandidatePairChangeEvent event) = 0;
  virtual void on_add_track(std::shared_ptr<RtpReceiver> receiver, std::vector<std::shared_ptr<MediaStream>> streams) = 0;
  virtual void on_track(std::shared_ptr<RtpTransceiver> transceiver) = 0;
  virtual void on_remove_track(std::shared_ptr<RtpReceiver> receiver) = 0;
  virtual void on_interesting_usage(int32_t usage_pattern) = 0;
};

// The caller's context of one asynchronous operation (it holds the sending end of the operation's
// result channel). The completion gets it back; dropping it unanswered closes that channel.
class PeerContext {
 public:
  virtual ~PeerContext() = default;
};

using CreateSdpSuccess = void (*)(std::unique_ptr<PeerContext> context, std::unique_ptr<SessionDescription> description);
using CreateSdpFailure = void (*)(std::unique_ptr<PeerContext> context, RtcError error);
using SdpCompletion = void (*)(std::unique_ptr<PeerContext> context, RtcError error);

class ObserverGate;

class PeerConnection : public lumeric::PeerConnectionObserver, public std::enable_shared_from_this<PeerConnection> {
 public:
  PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                 lumeric::scoped_refptr<lumeric::PeerConnectionFactoryInterface> factory,
                 std::unique_ptr<PeerConnectionObserverWrapper> observer);
  // Does not close the native connection; events that come after it are dropped.
  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Creates the native connection with this object as its observer; false (and a native error line)
  // when lumeric refused. The object must be owned by a shared_ptr.
  bool initialize(const lumeric::PeerConnectionInterface::RTCConfiguration& configuration);

  int32_t signaling_state() const;
  int32_t connection_state() const;
  // Deep copies of the last negotiated descriptions; null when there is none.
  std::unique_ptr<SessionDescription> current_local_description() const;
  std::unique_ptr<SessionDescription> current_remote_description() const;
  // Whether there is one, without the copy.
  bool has_current_remote_description() const;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const;
  // These throw the error text of a refusal.
  std::shared_ptr<RtpTransceiver> add_transceiver(std::shared_ptr<MediaStreamTrack> track, const RtpTransceiverInit& init);
  std::shared_ptr<RtpTransceiver> add_transceiver_for_media(uint32_t media_type, const RtpTransceiverInit& init);
  void remove_track(std::shared_ptr<RtpSender> sender);
  void set_configuration(const RtcConfiguration& configuration);
  std::shared_ptr<DataChannel> create_data_channel(std::string_view label, const DataChannelInit& init);
  void close();

  // Posted to the signalling thread; the completion runs there when lumeric answers.
  void create_offer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                    CreateSdpSuccess on_success, CreateSdpFailure on_failure);
  void create_answer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                     CreateSdpSuccess on_success, CreateSdpFailure on_failure);
  void set_local_description(std::unique_ptr<SessionDescription> description, std::unique_ptr<PeerContext> context,
                             SdpCompletion on_complete);
  void set_remote_description(std::unique_ptr<SessionDescription> description, std::unique_ptr<PeerContext> context,
                              SdpCompletion on_complete);
  void add_ice_candidate(std::shared_ptr<IceCandidate> candidate, std::unique_ptr<PeerContext> context,
                         SdpCompletion on_complete);

  // lumeric's events.
  void OnSignalingChange(lumeric::PeerConnectionInterface::SignalingState new_state) override;
  void OnAddStream(lumeric::scoped_refptr<lumeric::MediaStreamInterface> stream) override;
  void OnRemoveStream(lumeric::scoped_refptr<lumeric::MediaStreamInterface> stream) override;
  void OnDataChannel(lumeric::scoped_refptr<lumeric::DataChannelInterface> data_channel) override;
  void OnRenegotiationNeeded() override;
  void OnNegotiationNeededEvent(uint32_t event_id) override;
  void OnIceConnectionChange(lumeric::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnStandardizedIceConnectionChange(lumeric::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnConnectionChange(lumeric::PeerConnectionInterface::PeerConnectionState new_state) override;
  void OnIceGatheringChange(lumeric::PeerConnectionInterface::IceGatheringState new_state) override;
  void OnIceCandidate(const lumeric::IceCandidateInterface* candidate) override;
  void OnIceCandidateError(const std::string& address, int port, const std::string& url, int error_code,
                           const std::string& error_text) override;
  void OnIceCandidateRemoved(const lumeric::IceCandidateInterface* candidate) override;
  void OnIceConnectionReceivingChange(bool receiving) override;
  void OnIceSelectedCandidatePairChanged(const lumeric::IceCandidatePairChangeEvent& event) override;
  void OnAddTrack(lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver,
                  const std::vector<lumeric::scoped_refptr<lumeric::MediaStreamInterface>>& streams) override;
  void OnTrack(lumeric::scoped_refptr<lumeric::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver) override;
  void OnInterestingUsage(int usage_pattern) override;

 private:
  PeerRefs refs() const;
  lumeric::Thread* signaling_thread() const;

  std::shared_ptr<RtcRuntime> runtime_;
  lumeric::scoped_refptr<lumeric::PeerConnectionFactoryInterface> factory_;
  std::unique_ptr<PeerConnectionObserverWrapper> observer_;
  lumeric::scoped_refptr<lumeric::PeerConnectionInterface> peer_connection_;
  // What lumeric holds as its observer: it forwards to this object while this object lives.
  std::shared_ptr<ObserverGate> gate_;
};

}  // namespace velmora_ffi
