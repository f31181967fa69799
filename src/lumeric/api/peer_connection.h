// The peer connection, its observer and its factory. Observer callbacks and every completion run on
// the signalling thread, one at a time; methods may be called from any thread (they run on the
// signalling thread while the caller waits).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/audio/audio_device.h"
#include "lumeric/api/data_channel.h"
#include "lumeric/api/jsep.h"
#include "lumeric/api/media_stream.h"
#include "lumeric/api/rtc_error.h"
#include "lumeric/api/rtp_parameters.h"
#include "lumeric/api/rtp_transceiver.h"
#include "lumeric/api/video/video_decoder_factory.h"
#include "lumeric/base/environment.h"
#include "lumeric/base/ref_count.h"
#include "lumeric/base/thread.h"
#include "lumeric/api/video/video_encoder.h"
#include "lumeric/api/video/video_source.h"

namespace lumeric {

class PeerConnectionInterface : public RefCountInterface {
 public:
  enum class SignalingState {
    kStable = 0,
    kHaveLocalOffer = 1,
    kHaveLocalPrAnswer = 2,
    kHaveRemoteOffer = 3,
    kHaveRemotePrAnswer = 4,
    kClosed = 5,
  };
  enum class PeerConnectionState {
    kNew = 0,
    kConnecting = 1,
    kConnected = 2,
    kDisconnected = 3,
    kFailed = 4,
    kClosed = 5,
  };
  enum class IceConnectionState {
    kIceConnectionNew = 0,
    kIceConnectionChecking = 1,
    kIceConnectionConnected = 2,
    kIceConnectionCompleted = 3,
    kIceConnectionFailed = 4,
    kIceConnectionDisconnected = 5,
    kIceConnectionClosed = 6,
    kIceConnectionMax = 7,
  };
  enum class IceGatheringState { kIceGatheringNew = 0, kIceGatheringGathering = 1, kIceGatheringComplete = 2 };

  enum IceTransportsType { kNone = 0, kRelay = 1, kNoHost = 2, kAll = 3 };
  enum ContinualGatheringPolicy { GATHER_ONCE = 0, GATHER_CONTINUALLY = 1 };

  struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string password;
    bool operator==(const IceServer&) const = default;
  };

  struct RTCConfiguration {
    std::vector<IceServer> servers;
    IceTransportsType type = kAll;
    ContinualGatheringPolicy continual_gathering_policy = GATHER_ONCE;
    // Ours: always offer 127.0.0.1 as a local address (tests). Without it 127.0.0.1 is added only when
    // the host has no usable interface other than loopback.
    bool force_loopback_candidates = false;
  };

  struct RTCOfferAnswerOptions {
    static constexpr int kUndefined = -1;
    int offer_to_receive_video = kUndefined;
    int offer_to_receive_audio = kUndefined;
    bool voice_activity_detection = true;
    bool ice_restart = false;
    bool use_rtp_mux = true;
    bool raw_packetization_for_video = false;
    int num_simulcast_layers = 1;
    bool use_obsolete_sctp_sdp = false;
  };

  virtual SignalingState signaling_state() = 0;
  virtual PeerConnectionState peer_connection_state() = 0;
  virtual IceConnectionState standardized_ice_connection_state() = 0;
  virtual IceGatheringState ice_gathering_state() = 0;

  // Descriptions of the last completed negotiation, and those still waiting for an answer. The
  // pointers stay valid until the next description operation completes; copy them.
  virtual const SessionDescriptionInterface* current_local_description() const = 0;
  virtual const SessionDescriptionInterface* current_remote_description() const = 0;
  virtual const SessionDescriptionInterface* pending_local_description() const = 0;
  virtual const SessionDescriptionInterface* pending_remote_description() const = 0;
  virtual const SessionDescriptionInterface* local_description() const = 0;
  virtual const SessionDescriptionInterface* remote_description() const = 0;

  // In m-line order, then the ones not yet in a description, in order of creation.
  virtual std::vector<scoped_refptr<RtpTransceiverInterface>> GetTransceivers() const = 0;
  virtual std::vector<scoped_refptr<RtpSenderInterface>> GetSenders() const = 0;
  virtual std::vector<scoped_refptr<RtpReceiverInterface>> GetReceivers() const = 0;
  virtual RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(
      scoped_refptr<MediaStreamTrackInterface> track, const RtpTransceiverInit& init) = 0;
  virtual RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(
      MediaType media_type, const RtpTransceiverInit& init) = 0;
  virtual RTCError RemoveTrackOrError(scoped_refptr<RtpSenderInterface> sender) = 0;

  virtual RTCConfiguration GetConfiguration() = 0;
  virtual RTCError SetConfiguration(const RTCConfiguration& config) = 0;

  virtual RTCErrorOr<scoped_refptr<DataChannelInterface>> CreateDataChannelOrError(
      const std::string& label, const DataChannelInit* config) = 0;

  // Description operations are chained: each starts when the one before it has completed. The
  // observer always gets an answer, also when the connection is closed or destroyed meanwhile.
  virtual void CreateOffer(CreateSessionDescriptionObserver* observer,
                           const RTCOfferAnswerOptions& options) = 0;
  virtual void CreateAnswer(CreateSessionDescriptionObserver* observer,
                            const RTCOfferAnswerOptions& options) = 0;
  virtual void SetLocalDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                                   scoped_refptr<SetLocalDescriptionObserverInterface> observer) = 0;
  virtual void SetRemoteDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                                    scoped_refptr<SetRemoteDescriptionObserverInterface> observer) = 0;
  // Completes at once, or after the description operation in progress. Refused without a remote
  // description.
  virtual void AddIceCandidate(std::unique_ptr<IceCandidateInterface> candidate,
                               std::function<void(RTCError)> callback) = 0;

  virtual void Close() = 0;
};

// The pair ICE selected: reported once ICE connects, after each ICE restart and at every switch of
// pairs. The candidates are "candidate:..." lines (no "a=").
struct IceCandidatePairChangeEvent {
  std::string local_candidate;
  std::string remote_candidate;
  int64_t last_data_received_ms = 0;
  std::string reason;
  int64_t estimated_disconnected_time_ms = -1;
};

class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void OnSignalingChange(PeerConnectionInterface::SignalingState new_state) = 0;
  virtual void OnAddStream(scoped_refptr<MediaStreamInterface> stream) { (void)stream; }
  virtual void OnRemoveStream(scoped_refptr<MediaStreamInterface> stream) { (void)stream; }
  virtual void OnDataChannel(scoped_refptr<DataChannelInterface> data_channel) = 0;
  virtual void OnRenegotiationNeeded() {}
  virtual void OnNegotiationNeededEvent(uint32_t event_id) { (void)event_id; }
  virtual void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState new_state) {
    (void)new_state;
  }
  virtual void OnStandardizedIceConnectionChange(
      PeerConnectionInterface::IceConnectionState new_state) {
    (void)new_state;
  }
  virtual void OnConnectionChange(PeerConnectionInterface::PeerConnectionState new_state) {
    (void)new_state;
  }
  virtual void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState new_state) = 0;
  virtual void OnIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual void OnIceCandidateError(const std::string& address, int port, const std::string& url,
                                   int error_code, const std::string& error_text) {
    (void)address, (void)port, (void)url, (void)error_code, (void)error_text;
  }
  virtual void OnIceCandidateRemoved(const IceCandidateInterface* candidate) { (void)candidate; }
  virtual void OnIceConnectionReceivingChange(bool receiving) { (void)receiving; }
  virtual void OnIceSelectedCandidatePairChanged(const IceCandidatePairChangeEvent& event) {
    (void)event;
  }
  virtual void OnAddTrack(scoped_refptr<RtpReceiverInterface> receiver,
                          const std::vector<scoped_refptr<MediaStreamInterface>>& streams) {
    (void)receiver, (void)streams;
  }
  // A remote description made this transceiver receive.
  virtual void OnTrack(scoped_refptr<RtpTransceiverInterface> transceiver) { (void)transceiver; }
  virtual void OnRemoveTrack(scoped_refptr<RtpReceiverInterface> receiver) { (void)receiver; }
  virtual void OnInterestingUsage(int usage_pattern) { (void)usage_pattern; }
};

struct PeerConnectionDependencies {
  explicit PeerConnectionDependencies(PeerConnectionObserver* observer_in) : observer(observer_in) {}
  PeerConnectionObserver* observer;
};

// The event log is not kept; the factory is there so callers can hand one over.
class RtcEventLogFactory {
 public:
  virtual ~RtcEventLogFactory() = default;
};

struct PeerConnectionFactoryDependencies {
  Thread* network_thread = nullptr;
  Thread* worker_thread = nullptr;
  Thread* signaling_thread = nullptr;
  SocketFactory* socket_factory = nullptr;
  std::unique_ptr<RtcEventLogFactory> event_log_factory;
  std::optional<Environment> env;
  // Makes the encoder of every video sender; none: our software encoders.
  std::unique_ptr<VideoEncoderFactory> video_encoder_factory;
  // Makes the decoder of every remote video stream; none: our software decoders.
  std::unique_ptr<VideoDecoderFactory> video_decoder_factory;
  // Plays remote audio: it pulls the mix of every connection's remote audio tracks. None: remote
  // audio is received but not played.
  scoped_refptr<AudioDeviceModule> audio_device_module;
};

class PeerConnectionFactoryInterface : public RefCountInterface {
 public:
  virtual RTCErrorOr<scoped_refptr<PeerConnectionInterface>> CreatePeerConnectionOrError(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      PeerConnectionDependencies dependencies) = 0;
  virtual RtpCapabilities GetRtpSenderCapabilities(MediaType kind) const = 0;
  virtual RtpCapabilities GetRtpReceiverCapabilities(MediaType kind) const = 0;
  // A local track over the source; the label is the track's id.
  virtual scoped_refptr<VideoTrackInterface> CreateVideoTrack(scoped_refptr<VideoTrackSourceInterface> source,
                                                              const std::string& label) = 0;
};

// Null when the threads are missing.
scoped_refptr<PeerConnectionFactoryInterface> CreateModularPeerConnectionFactory(
    PeerConnectionFactoryDependencies dependencies);

}  // namespace lumeric
