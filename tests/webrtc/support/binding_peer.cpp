/*
 * Turns the callbacks of peer connections and data channels into queues that coroutines can await
 * with a time limit, and drives two peers through offer, answer and candidate exchange. Callbacks
 * only push into unbounded channels, and the waiting functions take from them, so an event that
 * was read once is gone from its queue. Run negotiate first and connect after it: candidates
 * gathered meanwhile stay queued, and connect carries them across until both sides report
 * Connected. Waits that run out return false or an empty optional, while failures to build a peer
 * or a runtime throw.
 */
#include "binding_peer.h"

#include "runtime/time.h"

namespace velmora::testing {

using namespace std::chrono_literals;

// The queue initialisers register handlers on channel, so channel must be declared before states
// and messages in the class. Message bytes are copied into a vector because the handler gets the
// buffer only by reference.
ChannelProbe::ChannelProbe(webrtc::DataChannel c)
    : channel(std::move(c)),
      states([&] {
        auto [tx, rx] = runtime::mpsc::unbounded_channel<webrtc::DataChannelState>();
        channel.on_state_change([tx](webrtc::DataChannelState s) { (void)tx.send(s); });
        return std::move(rx);
      }()),
      messages([&] {
        auto [tx, rx] = runtime::mpsc::unbounded_channel<std::pair<std::vector<uint8_t>, bool>>();
        channel.on_message([tx](const webrtc::DataBuffer& b) {
          (void)tx.send({std::vector<uint8_t>(b.data.begin(), b.data.end()), b.binary});
        });
        return std::move(rx);
      }()) {
  // Adds up every reported amount, so sent_reported is a running total and not the current buffer
  // level. The handler captures a copy of the pointer, not this.
  channel.on_buffered_amount_change([sent = sent_reported](uint64_t n) { *sent += n; });
}

runtime::Task<std::optional<webrtc::DataChannelState>> ChannelProbe::next_state(
    std::chrono::milliseconds limit) {
  auto r = co_await runtime::timeout(limit, states.recv());
  if (!r.ok()) co_return std::nullopt;
  co_return r.value();
}

// Checks the channel itself on each pass and uses the queue only to wake early, at most 50 ms
// apart. State events taken here are discarded, so a later next_state will not see them.
runtime::Task<bool> ChannelProbe::wait_open(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (channel.state() != webrtc::DataChannelState::Open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) co_return false;
    (void)co_await next_state(std::min<std::chrono::milliseconds>(left, 50ms));
  }
  co_return true;
}

runtime::Task<std::optional<std::vector<uint8_t>>> ChannelProbe::next_message(std::chrono::milliseconds limit) {
  auto r = co_await runtime::timeout(limit, messages.recv());
  if (!r.ok() || !r.value()) co_return std::nullopt;
  co_return std::move(r.value()->first);
}

// Waits until at least total bytes are reported, then demands an exact match: with total 1000 and
// 1200 reported, the result is false.
runtime::Task<bool> ChannelProbe::wait_sent(uint64_t total, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sent_reported->load() < total) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await runtime::sleep(10ms);
  }
  co_return sent_reported->load() == total;
}

namespace {

// Puts a fresh receiver into rx and returns its sender. BindingPeer starts with placeholder
// receivers whose senders are already gone, and this replaces each one before its handler is
// registered.
template <class T>
runtime::mpsc::UnboundedSender<T> make(runtime::mpsc::Receiver<T>& rx) {
  auto [tx, r] = runtime::mpsc::unbounded_channel<T>();
  rx = std::move(r);
  return tx;
}

webrtc::PeerConnection create(const webrtc::PeerConnectionFactory& factory,
                              webrtc::RtcConfiguration configuration) {
  auto made = factory.create_peer_connection(std::move(configuration));
  if (!made.ok()) throw std::runtime_error(made.error().to_string());
  return std::move(made).value();
}

}  // namespace

BindingPeer::BindingPeer(const webrtc::PeerConnectionFactory& factory, webrtc::RtcConfiguration configuration)
    : pc(create(factory, std::move(configuration))),
      candidates(runtime::mpsc::unbounded_channel<webrtc::IceCandidate>().second),
      states(runtime::mpsc::unbounded_channel<webrtc::PeerConnectionState>().second),
      signaling(runtime::mpsc::unbounded_channel<webrtc::SignalingState>().second),
      remote_channels(runtime::mpsc::unbounded_channel<std::shared_ptr<ChannelProbe>>().second) {
  pc.on_ice_candidate([tx = make(candidates)](webrtc::IceCandidate c) { (void)tx.send(std::move(c)); });
  pc.on_connection_state_change([tx = make(states)](webrtc::PeerConnectionState s) { (void)tx.send(s); });
  pc.on_signaling_state_change([tx = make(signaling)](webrtc::SignalingState s) { (void)tx.send(s); });
  pc.on_data_channel([tx = make(remote_channels)](webrtc::DataChannel c) {
    (void)tx.send(std::make_shared<ChannelProbe>(std::move(c)));
  });
}

// last_state outlives the call, so a state already taken from the queue still counts when connect
// asks again. Reading stops at the first match and leaves later states queued.
runtime::Task<bool> BindingPeer::wait_state(webrtc::PeerConnectionState want,
                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (last_state != want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) co_return false;
    auto r = co_await runtime::timeout(left, states.recv());
    if (!r.ok() || !r.value()) co_return false;
    last_state = *r.value();
  }
  co_return true;
}

// Forwards what is queued now and never waits for more; an empty queue is success. The receiving
// peer needs its remote description first, or it refuses the candidates.
runtime::Task<bool> trickle(BindingPeer& from, BindingPeer& to) {
  for (;;) {
    auto next = from.candidates.try_recv();
    if (!std::holds_alternative<webrtc::IceCandidate>(next)) co_return true;
    auto added = co_await to.pc.add_ice_candidate(std::move(std::get<webrtc::IceCandidate>(next)));
    if (!added.ok()) co_return false;
  }
}

runtime::Task<bool> connect(BindingPeer& a, BindingPeer& b, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!co_await trickle(a, b) || !co_await trickle(b, a)) co_return false;
    // The short 20 ms waits return control to trickle, so that candidates gathered later still get
    // across.
    if (co_await a.wait_state(webrtc::PeerConnectionState::Connected, 20ms) &&
        co_await b.wait_state(webrtc::PeerConnectionState::Connected, 20ms)) {
      co_return true;
    }
  }
  co_return false;
}

runtime::Task<bool> negotiate(BindingPeer& a, BindingPeer& b, webrtc::OfferOptions options,
                              std::string* error) {
  auto offer = co_await a.pc.create_offer(options);
  if (!offer.ok()) {
    *error = "create_offer: " + offer.error().to_string();
    co_return false;
  }
  // Setting the local description consumes the offer, so the copy for the other peer must be made
  // first. The answer is handled the same way below.
  auto remote_offer = offer.value().clone();
  if (auto r = co_await a.pc.set_local_description(std::move(offer).value()); !r.ok()) {
    *error = "set_local_description(offer): " + r.error().to_string();
    co_return false;
  }
  if (auto r = co_await b.pc.set_remote_description(std::move(remote_offer)); !r.ok()) {
    *error = "set_remote_description(offer): " + r.error().to_string();
    co_return false;
  }
  auto answer = co_await b.pc.create_answer({});
  if (!answer.ok()) {
    *error = "create_answer: " + answer.error().to_string();
    co_return false;
  }
  auto remote_answer = answer.value().clone();
  if (auto r = co_await b.pc.set_local_description(std::move(answer).value()); !r.ok()) {
    *error = "set_local_description(answer): " + r.error().to_string();
    co_return false;
  }
  if (auto r = co_await a.pc.set_remote_description(std::move(remote_answer)); !r.ok()) {
    *error = "set_remote_description(answer): " + r.error().to_string();
    co_return false;
  }
  co_return true;
}

// Gives repeatable bytes that differ by seed. With seed 1 they start 1, 32, 63, and index 9 gives
// 280, which wraps to 24; the pattern repeats every 256 bytes.
std::vector<uint8_t> payload(size_t n, int seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 31 + static_cast<size_t>(seed)) & 0xff);
  return out;
}

std::unique_ptr<runtime::Runtime> test_runtime(size_t workers) {
  auto r = runtime::Runtime::Builder::multi_thread().worker_threads(workers).build();
  if (!r.ok()) throw std::runtime_error(r.error);
  return std::move(r.runtime);
}

}  // namespace velmora::testing
