// The peer transport over two binding peer connections on 127.0.0.1 (the executable runs in a
// loopback-only network namespace).
#include <gtest/gtest.h>

#include <memory>

#include "binding_peer.h"
#include "rtc_engine/peer_transport.h"
#include "runtime/log_capture.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;

// Follows one transport through a full exchange: a candidate waits in the queue, an offer goes
// out, further requests collapse into a flag, and the answer empties the queue and triggers the
// owed offer. The steps build on each other, so their order matters.
TEST(PeerTransport, QueuedCandidatesAndOneRenegotiationAfterTheAnswer) {
  auto rt = testing::test_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    webrtc::PeerConnectionFactory factory;
    testing::BindingPeer a(factory), b(factory);
    // Without a channel or track the offer would have no media section to negotiate.
    CO_ASSERT(a.pc.create_data_channel("_reliable", webrtc::DataChannelInit{}).ok(), "data channel");
    auto transport = std::make_shared<PeerTransport>(a.pc, velmora_protocol::SignalTarget::Publisher, false);
    // The handler holds its own reference to the list, so the list lives as long as the handler
    // does.
    auto offers = std::make_shared<std::vector<std::string>>();
    transport->on_offer(
        [offers](const webrtc::SessionDescription& offer) { offers->push_back(offer.to_string()); });

    auto candidate =
        webrtc::IceCandidate::parse("0", 0, "candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host");
    CO_ASSERT(candidate.ok(), "candidate parse");
    CO_ASSERT((co_await transport->add_ice_candidate(std::move(candidate).value())).ok(), "queued");
    {
      // The transport's state is read under its lock, and the inner block releases the guard
      // before the next call on the transport.
      auto guard = co_await StateGuard::lock(transport->state_lock());
      EXPECT_EQ(transport->state().pending_candidates.size(), 1u);
    }

    CO_ASSERT((co_await transport->create_and_send_offer(webrtc::OfferOptions{})).ok(), "offer");
    EXPECT_EQ(offers->size(), 1u);
    EXPECT_EQ(a.pc.signaling_state(), webrtc::SignalingState::HaveLocalOffer);
    // Two more requests while the offer is out: remembered once, no offer now.
    CO_ASSERT((co_await transport->create_and_send_offer(webrtc::OfferOptions{})).ok(), "second");
    // Both extra calls succeed although no offer is sent; the count stays at 1 until the answer
    // arrives.
    CO_ASSERT((co_await transport->create_and_send_offer(webrtc::OfferOptions{})).ok(), "third");
    EXPECT_EQ(offers->size(), 1u);

    auto offer = webrtc::SessionDescription::parse(offers->front(), webrtc::SdpType::Offer);
    CO_ASSERT(offer.ok(), "offer parse");
    CO_ASSERT((co_await b.pc.set_remote_description(std::move(offer).value())).ok(), "b remote");
    auto answer = co_await b.pc.create_answer(webrtc::AnswerOptions{});
    CO_ASSERT(answer.ok(), "answer");
    // The answer is needed twice: b applies a clone, and the original is moved into the transport
    // afterwards.
    CO_ASSERT((co_await b.pc.set_local_description(answer.value().clone())).ok(), "b local");
    // Applying the answer also adds the queued candidate, clears the renegotiate flag and sends
    // the owed offer, all before the call completes, as the checks below show.
    auto applied = co_await transport->set_remote_description(std::move(answer).value());
    CO_ASSERT(applied.ok(), applied.error().to_string());
    {
      auto guard = co_await StateGuard::lock(transport->state_lock());
      EXPECT_TRUE(transport->state().pending_candidates.empty());
      EXPECT_FALSE(transport->state().renegotiate);
    }
    EXPECT_EQ(offers->size(), 2u);  // exactly one offer owed after the answer
    // The answer alone would have left the connection stable, so this state shows that the second
    // offer was also set as the local description.
    EXPECT_EQ(a.pc.signaling_state(), webrtc::SignalingState::HaveLocalOffer);

    // Capture starts before the close so that the message logged by the next request is counted.
    log::ScopedCapture capture;
    transport->close();
    CO_ASSERT((co_await transport->create_and_send_offer(webrtc::OfferOptions{})).ok(),
              "closed is not an error");
    EXPECT_EQ(offers->size(), 2u);
    EXPECT_EQ(capture.sink()
                  .matching("velmora::rtc_engine::peer_transport", "peer connection is closed, cannot create offer")
                  .size(),
              1u);
    b.pc.close();
  }());
}

// At most 1000 candidates wait for the remote description; a further one is refused with an error.
TEST(PeerTransport, QueuedCandidatesAreBounded) {
  auto rt = testing::test_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    webrtc::PeerConnectionFactory factory;
    testing::BindingPeer a(factory);
    auto transport = std::make_shared<PeerTransport>(a.pc, velmora_protocol::SignalTarget::Publisher, false);
    // The bound is inclusive, giving 1001 candidates: i from 0 to 999 fills the queue and i = 1000
    // is refused. Each has its own foundation and port (1024 up to 2024), so no two are alike.
    for (int i = 0; i <= 1000; ++i) {
      auto candidate = webrtc::IceCandidate::parse(
          "0", 0,
          "candidate:" + std::to_string(i) + " 1 UDP 1 192.0.2.1 " + std::to_string(1024 + i) + " typ host");
      CO_ASSERT(candidate.ok(), "candidate parse");
      auto queued = co_await transport->add_ice_candidate(std::move(candidate).value());
      if (i < 1000) {
        CO_ASSERT(queued.ok(), "queued");
      } else {
        CO_ASSERT(!queued.ok(), "the 1001st is refused");
        EXPECT_EQ(queued.error().message, "1000 candidates wait for the remote description already");
      }
    }
    auto guard = co_await StateGuard::lock(transport->state_lock());
    // No remote description is ever set, so nothing drains the queue, and the refused candidate
    // has neither been stored nor pushed out an older one.
    EXPECT_EQ(transport->state().pending_candidates.size(), 1000u);
  }());
}

}  // namespace
}  // namespace velmora::rtc_engine
