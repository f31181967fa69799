// A lumeric peer connection with a factory and three threads of its own, as a second program would
// have: it keeps the candidates it gathers and its last connection state for the test's thread, which
// hands the candidates over to the other side.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "factory_threads.h"
#include "lumeric/api/peer_connection.h"

namespace lumeric::testing {

struct LocalEndpoint : FactoryThreads, PeerConnectionObserver {
  using PcState = PeerConnectionInterface::PeerConnectionState;

  // `adjust` may add to the factory's dependencies (codec factories and the like).
  explicit LocalEndpoint(const std::function<void(PeerConnectionFactoryDependencies&)>& adjust = {}) {
    factory = StartFactory(adjust);
    pc = factory->CreatePeerConnectionOrError({}, PeerConnectionDependencies(this)).MoveValue();
  }
  ~LocalEndpoint() override {
    if (pc) pc->Close();
    pc = nullptr;
    factory = nullptr;
  }
  void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(scoped_refptr<DataChannelInterface>) override {}
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const IceCandidateInterface* c) override {
    std::lock_guard lock(mutex);
    candidates.push_back({c->sdp_mid(), c->sdp_mline_index(), c->candidate()});
  }
  void OnConnectionChange(PcState s) override {
    std::lock_guard lock(mutex);
    state = s;
  }
  PcState State() {
    std::lock_guard lock(mutex);
    return state;
  }
  // Hands what was gathered so far to `to`, each line as `rewrite` gives it (none: the candidate is
  // left out); without `rewrite` as gathered.
  void TrickleTo(LocalEndpoint& to,
                 const std::function<std::optional<std::string>(const std::string&)>& rewrite = {}) {
    std::deque<Candidate> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(candidates);
    }
    for (const auto& c : batch) {
      std::optional<std::string> line = rewrite ? rewrite(c.text) : std::optional<std::string>(c.text);
      if (!line) continue;
      SdpParseError error;
      auto candidate = CreateIceCandidate(c.mid, c.index, *line, &error);
      ASSERT_TRUE(candidate) << error.description;
      to.pc->AddIceCandidate(std::move(candidate), [](RTCError) {});
    }
  }

  struct Candidate {
    std::string mid;
    int index;
    std::string text;
  };
  scoped_refptr<PeerConnectionFactoryInterface> factory;
  scoped_refptr<PeerConnectionInterface> pc;
  std::mutex mutex;
  std::deque<Candidate> candidates;
  PcState state = PcState::kNew;
};

}  // namespace lumeric::testing
