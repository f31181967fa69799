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

// The real transport: ICE (libnice), DTLS (OpenSSL) and SCTP (usrsctp) as one BUNDLE transport.
// ICE, DTLS and SCTP run on `network_thread`, which must have a socket server (its main context
// carries the ICE agents of every connection). Null without one, or when the certificate cannot be
// made.
std::unique_ptr<TransportController> CreateBundleTransport(Thread* network_thread);

}  // namespace lumeric
