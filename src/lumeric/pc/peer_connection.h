// The peer connection: the JSEP state machine over transceivers and data channels, and its one
// BUNDLE transport. Every public method runs on the signalling thread (callers from other threads
// wait for it); observers and completions are called there, one at a time.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumeric/api/peer_connection.h"
#include "lumeric/pc/codecs.h"
#include "lumeric/pc/data_channel_impl.h"
#include "lumeric/pc/rtp_transceiver_impl.h"
#include "lumeric/pc/transport_controller.h"

namespace lumeric {

// Checks the servers' urls; the error names the first bad one.
RTCError ValidateConfiguration(const PeerConnectionInterface::RTCConfiguration& config);
transport::IceConfig ToIceConfig(const PeerConnectionInterface::RTCConfiguration& config);

class MediaSendController;
class MediaReceiveController;
class AudioMixer;

// What sending media needs besides the transport; without a network thread nothing is sent.
struct PeerConnectionMediaContext {
  Thread* network = nullptr;
  std::shared_ptr<VideoEncoderFactory> video_encoder_factory;
  std::optional<Environment> env;
  std::shared_ptr<VideoDecoderFactory> video_decoder_factory;
  std::shared_ptr<AudioMixer> audio_mixer;
};

class PeerConnection : public PeerConnectionInterface {
 public:
  using MediaContext = PeerConnectionMediaContext;
  // `keep_alive` is held for the connection's life (its factory and threads).
  PeerConnection(Thread* signaling_thread, PeerConnectionObserver* observer,
                 const RTCConfiguration& config, std::unique_ptr<TransportController> transport,
                 std::shared_ptr<void> keep_alive, MediaContext media = {});
  ~PeerConnection() override;

  SignalingState signaling_state() override;
  PeerConnectionState peer_connection_state() override;
  IceConnectionState standardized_ice_connection_state() override;
  IceGatheringState ice_gathering_state() override;
  const SessionDescriptionInterface* current_local_description() const override;
  const SessionDescriptionInterface* current_remote_description() const override;
  const SessionDescriptionInterface* pending_local_description() const override;
  const SessionDescriptionInterface* pending_remote_description() const override;
  const SessionDescriptionInterface* local_description() const override;
  const SessionDescriptionInterface* remote_description() const override;
  std::vector<scoped_refptr<RtpTransceiverInterface>> GetTransceivers() const override;
  std::vector<scoped_refptr<RtpSenderInterface>> GetSenders() const override;
  std::vector<scoped_refptr<RtpReceiverInterface>> GetReceivers() const override;
  RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(
      scoped_refptr<MediaStreamTrackInterface> track, const RtpTransceiverInit& init) override;
  RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiver(MediaType media_type,
                                                                    const RtpTransceiverInit& init) override;
  RTCError RemoveTrackOrError(scoped_refptr<RtpSenderInterface> sender) override;
  RTCConfiguration GetConfiguration() override;
  RTCError SetConfiguration(const RTCConfiguration& config) override;
  RTCErrorOr<scoped_refptr<DataChannelInterface>> CreateDataChannelOrError(
      const std::string& label, const DataChannelInit* config) override;
  void CreateOffer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) override;
  void CreateAnswer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) override;
  void SetLocalDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                           scoped_refptr<SetLocalDescriptionObserverInterface> observer) override;
  void SetRemoteDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                            scoped_refptr<SetRemoteDescriptionObserverInterface> observer) override;
  void AddIceCandidate(std::unique_ptr<IceCandidateInterface> candidate,
                       std::function<void(RTCError)> callback) override;
  void Close() override;

 private:
  struct Operation {
    std::function<void()> run;
    std::function<void()> cancel;  // answers the observer when the connection goes away first
  };

  // All of the following run on the signalling thread.
  void Chain(Operation op);
  template <class Observer>
  void SetDescription(std::unique_ptr<SessionDescriptionInterface> desc, scoped_refptr<Observer> observer, bool local);
  sdp::TransportInfo LocalTransport(const transport::IceCredentials& creds, const std::string& setup) const;
  bool closed() const { return signaling_state_ == SignalingState::kClosed; }
  RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> AddTransceiverInternal(
      MediaType kind, scoped_refptr<MediaStreamTrackInterface> track, const RtpTransceiverInit& init,
      bool fire_negotiation_needed);
  RTCErrorOr<std::unique_ptr<sdp::SessionDescription>> BuildOffer(const RTCOfferAnswerOptions& options);
  RTCErrorOr<std::unique_ptr<sdp::SessionDescription>> BuildAnswer();
  sdp::SessionDescription NewDescription();
  sdp::MediaSection RtpSection(RtpTransceiverImpl* t, const std::string& mid, sdp::Direction direction,
                               const transport::IceCredentials& creds, const std::string& setup) const;
  // In the newer form ("UDP/DTLS/SCTP webrtc-datachannel", "a=sctp-port"), or with `legacy` in the
  // older one ("DTLS/SCTP <port>", "a=sctpmap").
  sdp::MediaSection DataSection(const std::string& mid, const transport::IceCredentials& creds,
                                const std::string& setup, bool legacy, int port) const;
  void AddSendAttributes(RtpTransceiverImpl* t, sdp::MediaSection* m) const;
  std::string AllocateMid();
  RTCError ApplyLocal(std::unique_ptr<SessionDescriptionInterface> desc);
  RTCError ApplyRemote(std::unique_ptr<SessionDescriptionInterface> desc);
  RTCError ApplyRollback(bool local);
  RTCError CheckSignalingState(bool local, SdpType type, const std::string& what) const;
  RTCError ValidateRemote(const sdp::SessionDescription& d, SdpType type) const;
  RTCError MatchesOffer(const sdp::SessionDescription& answer, const sdp::SessionDescription& offer) const;
  RtpTransceiverImpl* TransceiverForMid(const std::string& mid) const;
  // After an answer (local or remote): directions, codecs, the transport's DTLS and SCTP.
  RTCError FinishNegotiation(const sdp::SessionDescription& local, const sdp::SessionDescription& remote,
                             bool local_is_offer);
  // Starts, changes or stops the sender's media after a negotiation.
  void UpdateSending(RtpTransceiverImpl* t, const sdp::MediaSection& local, const sdp::MediaSection& answer,
                     const std::vector<MediaFormat>& formats);
  // After each negotiation: the receivers that may receive video get their streams; the others stop.
  void UpdateReceiving(RtpTransceiverImpl* t, const sdp::MediaSection& remote, const sdp::MediaSection& answer,
                       const std::vector<MediaFormat>& formats);
  void UpdateAudioReceiving(RtpTransceiverImpl* t, const sdp::MediaSection& remote, const sdp::MediaSection& answer,
                            const std::vector<MediaFormat>& formats, bool receives);
  void UpdateReceivers(const sdp::SessionDescription& remote,
                       std::vector<scoped_refptr<RtpTransceiverInterface>>* new_tracks);
  void SetSignalingState(SignalingState state);
  void MaybeFireNegotiationNeeded();
  void OnLocalCandidate(const std::string& candidate);
  void OnIceState(transport::IceState state);
  void OnSelectedPair(const transport::IceSelectedPair& pair);
  bool IceConnected() const;
  void OnDtlsState(transport::DtlsState state);
  void OnRemoteDataChannel(std::shared_ptr<transport::DataChannel> channel);
  void UpdateConnectionState();
  void BindDataChannels();
  void CloseInternal(bool notify);
  void Post(std::function<void()> task);
  template <class F>
  auto OnSignaling(F&& f) const {
    return signaling_->BlockingCall(std::forward<F>(f));
  }

  Thread* const signaling_;
  PeerConnectionObserver* observer_;
  std::unique_ptr<TransportController> transport_;
  std::shared_ptr<void> keep_alive_;
  MediaContext media_;
  std::shared_ptr<MediaSendController> media_send_;
  std::shared_ptr<MediaReceiveController> media_receive_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  RTCConfiguration config_;
  SignalingState signaling_state_ = SignalingState::kStable;
  PeerConnectionState connection_state_ = PeerConnectionState::kNew;
  transport::IceState ice_state_ = transport::IceState::kNew;
  std::optional<IceCandidatePairChangeEvent> pending_pair_;  // selected before ICE connected
  transport::DtlsState dtls_state_ = transport::DtlsState::kNew;
  IceGatheringState gathering_state_ = IceGatheringState::kIceGatheringNew;

  std::unique_ptr<SessionDescriptionInterface> current_local_;
  std::unique_ptr<SessionDescriptionInterface> current_remote_;
  std::string default_stream_id_;  // the stream of remote tracks whose section names none
  std::unique_ptr<SessionDescriptionInterface> pending_local_;
  std::unique_ptr<SessionDescriptionInterface> pending_remote_;

  std::vector<scoped_refptr<RtpTransceiverImpl>> transceivers_;
  std::set<const RtpTransceiverImpl*> created_by_remote_offer_;  // undone by a remote rollback
  std::vector<scoped_refptr<DataChannelImpl>> data_channels_;
  std::optional<std::string> data_mid_;          // the data section's mid once in a description
  std::optional<std::string> pending_data_mid_;  // the mid it takes in the next offer
  std::set<std::string> used_mids_;
  int next_mid_ = 0;
  std::map<std::string, std::vector<MediaFormat>> negotiated_formats_;

  const uint64_t session_id_;
  uint64_t session_version_ = 1;
  transport::IceCredentials local_credentials_;     // of the applied local description
  transport::IceCredentials remote_credentials_;    // of the applied remote description
  bool local_credentials_applied_ = false;
  bool remote_restart_pending_ = false;  // a remote offer restarted ICE; the next answer restarts too
  std::optional<bool> ice_controlling_;
  std::optional<bool> dtls_client_;
  bool dtls_started_ = false;
  bool sctp_started_ = false;

  std::deque<Operation> operations_;
  bool operation_running_ = false;
  bool negotiation_needed_ = false;
  uint32_t negotiation_event_id_ = 0;
};

}  // namespace lumeric
