// The peer connection state as the aggregate of the ICE and DTLS states of its transport.
#pragma once

#include "lumeric/api/peer_connection.h"
#include "lumeric/transport/dtls_transport.h"
#include "lumeric/transport/ice_transport.h"

namespace lumeric {

PeerConnectionInterface::PeerConnectionState AggregateConnectionState(transport::IceState ice,
                                                                      transport::DtlsState dtls,
                                                                      bool closed);
PeerConnectionInterface::IceConnectionState ToApi(transport::IceState ice);
PeerConnectionInterface::IceGatheringState ToApi(transport::IceGatheringState gathering);

}  // namespace lumeric
