// The glue factory: lumeric's peer connection factory over a runtime of its own, with the field
// trials of its environment, and the conversion of the connection configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumeric/api/peer_connection.h"
#include "lumeric/base/environment.h"
#include "webrtc/glue/bridge.h"

namespace velmora_ffi {

class AdmProxy;
class AudioDeviceController;
class RtcRuntime;
class PeerConnection;
class PeerConnectionObserverWrapper;
class VideoTrack;

class PeerConnectionFactory {
 public:
  // With `zero_playout_delay`, the environment's field trials answer "WebRTC-ForcePlayoutDelay" with
  // "min_ms:0,max_ms:0" (and nothing else); without it, lumeric's default environment.
  PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime, bool zero_playout_delay);
  ~PeerConnectionFactory();
  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

  // Throws the error text of { internal error, "failed to initialize pc" } when lumeric refused (the
  // reason goes to the native log), and that of { internal error, "peer connection factory
  // unavailable" } when lumeric made no factory at all.
  std::shared_ptr<PeerConnection> create_peer_connection(const RtcConfiguration& configuration,
                                                         std::unique_ptr<PeerConnectionObserverWrapper> observer);
  RtpCapabilities rtp_sender_capabilities(uint32_t media_type) const;
  // A lumeric video track over the source's native source, whose id is `label`.
  std::shared_ptr<VideoTrack> create_video_track(std::string_view label,
                                                 lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface> source);

  const lumeric::FieldTrialsView& field_trials() const { return env_->field_trials(); }
  const std::shared_ptr<RtcRuntime>& runtime() const { return rtc_runtime_; }
  // Null when lumeric refused to make one.
  const lumeric::scoped_refptr<lumeric::PeerConnectionFactoryInterface>& native() const { return peer_factory_; }

 private:
  [[noreturn]] static void throw_unavailable();

  std::shared_ptr<RtcRuntime> rtc_runtime_;
  lumeric::scoped_refptr<AdmProxy> adm_;  // made and released on the worker thread
  std::shared_ptr<AudioDeviceController> audio_device_;
  lumeric::scoped_refptr<lumeric::PeerConnectionFactoryInterface> peer_factory_;
  std::optional<lumeric::Environment> env_;
};

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory();
std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory_zero_playout_delay();

// A random version-4 UUID from lumeric's cryptographic random source.
std::string create_random_uuid();

// lumeric's default configuration with the servers, the transport type and the gathering policy of
// the bridge form; nothing else is changed.
lumeric::PeerConnectionInterface::RTCConfiguration to_native_configuration(const RtcConfiguration& configuration);

}  // namespace velmora_ffi
