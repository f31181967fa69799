// The factory handle through which the room logic makes its peer connections.
#pragma once

#include <memory>
#include <string>

#include "runtime/outcome.h"
#include "webrtc/native/peer_connection.h"
#include "webrtc/native/rtc_configuration.h"
#include "webrtc/native/rtc_error.h"
#include "webrtc/native/rtp_parameters.h"

namespace velmora_ffi {
class PeerConnectionFactory;
}

namespace velmora::webrtc {

class NativeVideoSource;

class PeerConnectionFactory {
 public:
  // Each makes sure the native log sink exists, then a new native runtime and factory; the second
  // has the zero-playout-delay field trial.
  PeerConnectionFactory();
  static PeerConnectionFactory with_zero_playout_delay();

  // { Internal, "failed to initialize pc" } when lumeric refused (its reason is in the native log).
  runtime::Outcome<PeerConnection, RtcError> create_peer_connection(RtcConfiguration configuration) const;
  RtpCapabilities rtp_sender_capabilities(MediaType kind) const;
  // The published desktop track: a video track over the source, whose id is `label`. The source keeps
  // the track fed (the placeholder frames included); the caller keeps its own share for capturing.
  RtcVideoTrack create_video_track(std::string_view label, std::shared_ptr<NativeVideoSource> source) const;

  const std::shared_ptr<velmora_ffi::PeerConnectionFactory>& glue() const;

 private:
  explicit PeerConnectionFactory(std::shared_ptr<velmora_ffi::PeerConnectionFactory> glue) : glue_(std::move(glue)) {}
  std::shared_ptr<velmora_ffi::PeerConnectionFactory> glue_;
};

// A random version-4 UUID text (36 characters, lower case).
std::string create_random_uuid();

}  // namespace velmora::webrtc
