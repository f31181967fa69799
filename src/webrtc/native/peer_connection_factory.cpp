/*
 * Turns a handle on lumeric's native factory into the binding's peer connections, sender
 * capabilities and video tracks. Calls go through glue(), which stops on an empty handle, and
 * results are converted to the binding's own types. A refused peer connection comes back as an
 * RtcError; a refused video track is fatal.
 */
#include "webrtc/native/peer_connection_factory.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/bridge.h"
#include "webrtc/glue/peer_connection.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/native_video_source.h"
#include "webrtc/native/log_forwarding.h"

namespace velmora::webrtc {

PeerConnectionFactory::PeerConnectionFactory() {
  // Before the factory, so that what lumeric logs while creating it already finds the sink.
  ensure_log_sink();
  glue_ = velmora_ffi::create_peer_connection_factory();
}

PeerConnectionFactory PeerConnectionFactory::with_zero_playout_delay() {
  ensure_log_sink();
  return PeerConnectionFactory(velmora_ffi::create_peer_connection_factory_zero_playout_delay());
}

const std::shared_ptr<velmora_ffi::PeerConnectionFactory>& PeerConnectionFactory::glue() const {
  // A moved-from handle has a null pointer and ends here instead of being dereferenced.
  if (!glue_) lumeric::Fatal("empty PeerConnectionFactory handle");
  return glue_;
}

runtime::Outcome<PeerConnection, RtcError> PeerConnectionFactory::create_peer_connection(
    RtcConfiguration configuration) const {
  using R = runtime::Outcome<PeerConnection, RtcError>;
  // One callback set with two holders: the box passed to the glue and the returned PeerConnection,
  // so a slot set through the handle is the one native events find.
  auto observer = new_peer_observer();
  auto bridge = to_bridge(std::move(configuration));
  try {
    auto pc = glue()->create_peer_connection(bridge, box_peer_observer(observer));
    return R::success(PeerConnection(std::move(observer), std::move(pc)));
  } catch (const velmora_ffi::BridgeError& e) {
    return R::failure(RtcError::from_text(e.what()));
  }
}

RtpCapabilities PeerConnectionFactory::rtp_sender_capabilities(MediaType kind) const {
  return from_bridge(glue()->rtp_sender_capabilities(static_cast<uint32_t>(kind)));
}

RtcVideoTrack PeerConnectionFactory::create_video_track(std::string_view label,
                                                        std::shared_ptr<NativeVideoSource> source) const {
  if (!source) lumeric::Fatal("empty NativeVideoSource handle");
  std::shared_ptr<velmora_ffi::VideoTrack> track;
  try {
    // The label becomes the track id.
    track = glue()->create_video_track(label, source->native_source());
  } catch (const velmora_ffi::BridgeError& e) {
    lumeric::Fatal(RtcError::from_text(e.what()).to_string());
  }
  // A null track without an exception is a failure too, caught before it is wrapped.
  if (!track) lumeric::Fatal("lumeric made no video track");
  return RtcVideoTrack(std::move(track));
}

std::string create_random_uuid() { return velmora_ffi::create_random_uuid(); }

}  // namespace velmora::webrtc
