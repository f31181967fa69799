// The factory of peer connections over the three library threads.
#pragma once

#include <functional>
#include <memory>

#include "lumeric/api/peer_connection.h"
#include "lumeric/pc/transport_controller.h"

namespace lumeric {

// Makes the transport of one peer connection; tests hand in fakes.
using TransportControllerFactory = std::function<std::unique_ptr<TransportController>()>;

scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactoryWithTransport(
    PeerConnectionFactoryDependencies dependencies, TransportControllerFactory transports);

// The real transport: ICE (libnice), DTLS (OpenSSL), SCTP (usrsctp) over one BUNDLE transport.
// Null until the transports are available in this build.
std::unique_ptr<TransportController> CreateBundleTransport();

}  // namespace lumeric
