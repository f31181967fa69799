// The network (with its socket server), worker and signalling threads of a test's own peer
// connection factory. A peer that holds them as its first base outlives its factory and connection
// with them.
#pragma once

#include <functional>
#include <memory>

#include "lumeric/api/peer_connection.h"

namespace lumeric::testing {

struct FactoryThreads {
  // Starts the threads and makes a factory on them; `adjust` may add to its dependencies.
  scoped_refptr<PeerConnectionFactoryInterface> StartFactory(
      const std::function<void(PeerConnectionFactoryDependencies&)>& adjust = {}) {
    for (auto* t : {network.get(), worker.get(), signaling.get()}) t->Start();
    PeerConnectionFactoryDependencies deps;
    deps.network_thread = network.get();
    deps.worker_thread = worker.get();
    deps.signaling_thread = signaling.get();
    if (adjust) adjust(deps);
    return CreateModularPeerConnectionFactory(std::move(deps));
  }

  std::unique_ptr<Thread> network = Thread::CreateWithSocketServer();
  std::unique_ptr<Thread> worker = Thread::Create();
  std::unique_ptr<Thread> signaling = Thread::Create();
};

}  // namespace lumeric::testing
