/*
 * Builds peer connections on threads that the caller supplies. The free functions at the end check
 * those threads, fill in a default environment and pass in a function that makes a transport; the
 * class calls that function again for each connection, while the encoder factory, network thread
 * and signaling thread are the same for all of them. Each connection is also handed a counted
 * reference to its factory.
 */
#include "lumeric/pc/peer_connection_factory.h"

#include "lumeric/base/logging.h"
#include "lumeric/pc/codecs.h"
#include "lumeric/api/video/software_encoder_factory.h"
#include "lumeric/pc/peer_connection.h"
#include "lumeric/pc/video_track.h"

namespace lumeric {
namespace {

class PeerConnectionFactory : public PeerConnectionFactoryInterface {
 public:
  PeerConnectionFactory(PeerConnectionFactoryDependencies deps, TransportControllerFactory transports)
      : deps_(std::move(deps)), transports_(std::move(transports)) {
    // A supplied encoder factory is moved out of deps_ here, so later code has to read
    // encoder_factory_. Being shared, it can be handed to every connection.
    encoder_factory_ = deps_.video_encoder_factory ? std::shared_ptr<VideoEncoderFactory>(std::move(deps_.video_encoder_factory))
                                                   : std::shared_ptr<VideoEncoderFactory>(CreateSoftwareVideoEncoderFactory());
  }

  RTCErrorOr<scoped_refptr<PeerConnectionInterface>> CreatePeerConnectionOrError(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      PeerConnectionDependencies dependencies) override {
    // Arguments are checked before the transport is made, so a refused call creates nothing.
    if (!dependencies.observer) {
      return RTCError(RTCErrorType::INVALID_PARAMETER, "PeerConnection initialized without a PeerConnectionObserver");
    }
    RTCError valid = ValidateConfiguration(configuration);
    if (!valid.ok()) return valid;
    // Calling an empty std::function would throw, so it is tested first; an empty function and a
    // null transport end in the same error.
    auto transport = transports_ ? transports_() : nullptr;
    if (!transport) return RTCError(RTCErrorType::INTERNAL_ERROR, "Failed to create the transport");
    // The connection keeps this factory (and so its threads' owner) alive.
    scoped_refptr<PeerConnectionFactoryInterface> self(this);
    // Copies of keep_alive share this one reference, which is released when the last copy goes.
    auto keep_alive = std::make_shared<scoped_refptr<PeerConnectionFactoryInterface>>(self);
    PeerConnection::MediaContext media{deps_.network_thread, encoder_factory_, deps_.env};
    auto pc = make_ref_counted<PeerConnection>(deps_.signaling_thread, dependencies.observer, configuration,
                                               std::move(transport), keep_alive, std::move(media));
    return scoped_refptr<PeerConnectionInterface>(pc.get());
  }

  RtpCapabilities GetRtpSenderCapabilities(MediaType kind) const override { return DefaultCapabilities(kind); }
  RtpCapabilities GetRtpReceiverCapabilities(MediaType kind) const override { return DefaultCapabilities(kind); }
  scoped_refptr<VideoTrackInterface> CreateVideoTrack(scoped_refptr<VideoTrackSourceInterface> source,
                                                      const std::string& label) override {
    return make_ref_counted<VideoTrack>(label, std::move(source));
  }

 private:
  PeerConnectionFactoryDependencies deps_;
  TransportControllerFactory transports_;
  std::shared_ptr<VideoEncoderFactory> encoder_factory_;
};

}  // namespace

scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactoryWithTransport(
    PeerConnectionFactoryDependencies dependencies, TransportControllerFactory transports) {
  if (!dependencies.network_thread || !dependencies.worker_thread || !dependencies.signaling_thread) {
    LUM_LOG(LS_ERROR) << "A peer connection factory needs its network, worker and signaling threads";
    return nullptr;
  }
  // Has to happen before the move below, since each connection's MediaContext takes its
  // environment from deps_.
  if (!dependencies.env) dependencies.env = CreateEnvironment();
  return make_ref_counted<PeerConnectionFactory>(std::move(dependencies), std::move(transports));
}

scoped_refptr<PeerConnectionFactoryInterface> CreateModularPeerConnectionFactory(
    PeerConnectionFactoryDependencies dependencies) {
  // Read before dependencies is moved from. The lambda holds only the raw pointer and doesn't own
  // the thread; a null one is refused by the called function before the lambda can run.
  Thread* network = dependencies.network_thread;
  return CreatePeerConnectionFactoryWithTransport(std::move(dependencies),
                                                  [network] { return CreateBundleTransport(network); });
}

}  // namespace lumeric
