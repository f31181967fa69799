#include "lumeric/pc/peer_connection_factory.h"

namespace lumeric {

// The transports are joined to peer connections in a later step; until then connections cannot be
// made through the default factory.
std::unique_ptr<TransportController> CreateBundleTransport() { return nullptr; }

}  // namespace lumeric
