// A peer connection of the binding: a shared handle to the glue half and the callback set
// `PeerObserver`, nine slots filled by the room logic. Events arrive on lumeric's signalling thread
// and run the slot's callback there, under the slot's lock: a callback must only copy what it needs
// (or push it into a channel) and must not set its own slot.
//
// The five negotiation operations are awaitables: the call is posted to the signalling thread and the
// task waits on a one-shot channel that lumeric's answer fills. Dropping the waiting task does not
// cancel the native operation; a late answer is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "webrtc/native/data_channel.h"
#include "webrtc/native/jsep.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/rtc_configuration.h"
#include "webrtc/native/rtc_error.h"
#include "webrtc/native/rtp_parameters.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora_ffi {
class PeerConnection;
class PeerConnectionObserverWrapper;
}

namespace velmora::webrtc {

enum class SignalingState : uint8_t { Stable, HaveLocalOffer, HaveLocalPrAnswer, HaveRemoteOffer, HaveRemotePrAnswer, Closed };
enum class PeerConnectionState : uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState : uint8_t { New, Checking, Connected, Completed, Failed, Disconnected, Closed, Max };
enum class IceGatheringState : uint8_t { New, Gathering, Complete };

std::string_view debug_name(SignalingState state);
std::string_view debug_name(PeerConnectionState state);
std::string_view debug_name(IceConnectionState state);
std::string_view debug_name(IceGatheringState state);

// lumeric's numbers; outside the range a broken invariant ("unknown SignalingState" and so on).
SignalingState to_signaling_state(int32_t n);
PeerConnectionState to_peer_connection_state(int32_t n);
IceConnectionState to_ice_connection_state(int32_t n);
IceGatheringState to_ice_gathering_state(int32_t n);

struct IceCandidateError {
  std::string address;
  int32_t port = 0;
  std::string url;
  int32_t error_code = 0;
  std::string error_text;
  std::string debug_string() const;
};

struct TrackEvent {
  RtpReceiver receiver;
  std::vector<MediaStream> streams;
  MediaStreamTrack track;
  RtpTransceiver transceiver;
};

struct OfferOptions {
  bool ice_restart = false;
  bool offer_to_receive_audio = false;
  bool offer_to_receive_video = false;
};

struct AnswerOptions {};

// The options as lumeric gets them: an offer passes 1 or 0 for each receive count (never undefined),
// an answer -1 for both and never an ICE restart.
velmora_ffi::RtcOfferAnswerOptions to_bridge(const OfferOptions& options);
velmora_ffi::RtcOfferAnswerOptions to_bridge(const AnswerOptions& options);

class PeerObserver;

class PeerConnection {
 public:
  using SdpResult = runtime::Outcome<SessionDescription, RtcError>;
  using DoneResult = runtime::Outcome<void, RtcError>;

  // Made by the factory (or by tests, over a glue half of their own).
  PeerConnection(std::shared_ptr<PeerObserver> observer, std::shared_ptr<velmora_ffi::PeerConnection> glue);

  SignalingState signaling_state() const;
  PeerConnectionState connection_state() const;
  // Copies of the last negotiated descriptions (never the pending ones).
  std::optional<SessionDescription> current_local_description() const;
  std::optional<SessionDescription> current_remote_description() const;
  // Whether there is a negotiated remote description, without the copy.
  bool has_current_remote_description() const;
  std::vector<RtpTransceiver> transceivers() const;
  runtime::Outcome<RtpTransceiver, RtcError> add_transceiver(MediaStreamTrack track, RtpTransceiverInit init) const;
  runtime::Outcome<RtpTransceiver, RtcError> add_transceiver_for_media(MediaType media_type, RtpTransceiverInit init) const;
  DoneResult remove_track(RtpSender sender) const;
  DoneResult set_configuration(RtcConfiguration configuration) const;
  // The label ends at its first NUL.
  runtime::Outcome<DataChannel, RtcError> create_data_channel(std::string_view label, DataChannelInit init) const;
  // lumeric reports the closing through the usual events; the handle stays usable.
  void close() const;

  runtime::Task<SdpResult> create_offer(OfferOptions options) const;
  runtime::Task<SdpResult> create_answer(AnswerOptions options) const;
  runtime::Task<DoneResult> set_local_description(SessionDescription description) const;
  // Fails with { Internal, "set_remote_description cancelled" } when lumeric let the operation go
  // unanswered.
  runtime::Task<DoneResult> set_remote_description(SessionDescription description) const;
  // Fails with { Internal, "add_ice_candidate cancelled" } when lumeric let the operation go
  // unanswered. The candidate's native value moves into lumeric.
  runtime::Task<DoneResult> add_ice_candidate(IceCandidate candidate) const;

  // Setters of the nine slots; none clears a slot. An event that comes while its slot is empty is
  // dropped and never replayed.
  void on_connection_state_change(std::function<void(PeerConnectionState)> callback) const;
  void on_data_channel(std::function<void(DataChannel)> callback) const;
  void on_ice_candidate(std::function<void(IceCandidate)> callback) const;
  void on_ice_candidate_error(std::function<void(IceCandidateError)> callback) const;
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> callback) const;
  void on_ice_gathering_state_change(std::function<void(IceGatheringState)> callback) const;
  void on_negotiation_needed(std::function<void(uint32_t)> callback) const;
  void on_signaling_state_change(std::function<void(SignalingState)> callback) const;
  void on_track(std::function<void(TrackEvent)> callback) const;

  const std::shared_ptr<velmora_ffi::PeerConnection>& glue() const;

 private:
  std::shared_ptr<PeerObserver> observer_;
  std::shared_ptr<velmora_ffi::PeerConnection> glue_;
};

// A new, empty callback set and the box the glue half owns (it holds one more share of the set).
std::shared_ptr<PeerObserver> new_peer_observer();
std::unique_ptr<velmora_ffi::PeerConnectionObserverWrapper> box_peer_observer(std::shared_ptr<PeerObserver> observer);

}  // namespace velmora::webrtc
