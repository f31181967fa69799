// A binding peer connection for tests: its callbacks only push what they hear into runtime channels,
// which the test's task reads; no callback ever calls into the other peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "webrtc/native/peer_connection.h"
#include "webrtc/native/peer_connection_factory.h"

// ASSERT for coroutines: records the failure and ends the coroutine.
#define CO_ASSERT(cond, message)                 \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << #cond << ": " << message; \
      co_return;                                 \
    }                                            \
  } while (false)

namespace velmora::testing {

// A data channel whose three callbacks feed channels and a counter.
struct ChannelProbe {
  explicit ChannelProbe(webrtc::DataChannel channel);
  webrtc::DataChannel channel;
  std::shared_ptr<std::atomic<uint64_t>> sent_reported = std::make_shared<std::atomic<uint64_t>>(0);
  runtime::mpsc::Receiver<webrtc::DataChannelState> states;
  runtime::mpsc::Receiver<std::pair<std::vector<uint8_t>, bool>> messages;

  // The next state, or none within the time.
  runtime::Task<std::optional<webrtc::DataChannelState>> next_state(std::chrono::milliseconds limit);
  runtime::Task<bool> wait_open(std::chrono::milliseconds limit);
  runtime::Task<std::optional<std::vector<uint8_t>>> next_message(std::chrono::milliseconds limit);
  // Until the reported bytes reach `total` (true) or the time is up.
  runtime::Task<bool> wait_sent(uint64_t total, std::chrono::milliseconds limit);
};

struct BindingPeer {
  explicit BindingPeer(const webrtc::PeerConnectionFactory& factory,
                       webrtc::RtcConfiguration configuration = {});
  webrtc::PeerConnection pc;
  runtime::mpsc::Receiver<webrtc::IceCandidate> candidates;
  runtime::mpsc::Receiver<webrtc::PeerConnectionState> states;
  runtime::mpsc::Receiver<webrtc::SignalingState> signaling;
  // Remote-opened channels, already probed (their callbacks were set inside the event).
  runtime::mpsc::Receiver<std::shared_ptr<ChannelProbe>> remote_channels;
  webrtc::PeerConnectionState last_state = webrtc::PeerConnectionState::New;

  // Reads state reports until `want` (true) or the time is up; keeps the last one.
  runtime::Task<bool> wait_state(webrtc::PeerConnectionState want, std::chrono::milliseconds limit);
};

// The candidates `from` has gathered so far, added to `to`; false when one was refused.
runtime::Task<bool> trickle(BindingPeer& from, BindingPeer& to);

// Trickles both ways until both peers report Connected (true), one refuses a candidate or `limit` passed.
runtime::Task<bool> connect(BindingPeer& a, BindingPeer& b, std::chrono::milliseconds limit);

// Offer from `a`, answer from `b`, every description applied; false with the failure in `error`.
runtime::Task<bool> negotiate(BindingPeer& a, BindingPeer& b, webrtc::OfferOptions options,
                              std::string* error);

// A payload of `n` bytes that differs with `seed`.
std::vector<uint8_t> payload(size_t n, int seed);

// A multi-thread runtime for tests.
std::unique_ptr<runtime::Runtime> test_runtime(size_t workers = 2);

}  // namespace velmora::testing
