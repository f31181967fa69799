// A stand-in for the room between a sending and a receiving participant: it serves the packet request
// channel (publishing every packet, or refusing chosen ones), keeps what was published, and hands each
// stream packet to an incoming manager as the room does, with the sender's identity.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/data_stream/incoming.h"
#include "data/data_stream/outgoing.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace velmora::data_stream::testing {

namespace vp = velmora_protocol;

inline std::unique_ptr<runtime::Runtime> paused_runtime() {
  auto r = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  EXPECT_TRUE(r.ok()) << r.error;
  return std::move(r.runtime);
}

// Remote participants by identity: client protocol and capabilities.
struct Peers : DestinationInfoProvider {
  struct Peer {
    std::string identity;
    int32_t protocol = 0;
    std::vector<vp::ClientCapability> caps;
  };
  std::vector<Peer> peers;
  int32_t client_protocol(const std::string& id) const override {
    for (const auto& p : peers)
      if (p.identity == id) return p.protocol;
    return 0;
  }
  std::vector<vp::ClientCapability> capabilities(const std::string& id) const override {
    for (const auto& p : peers)
      if (p.identity == id) return p.caps;
    return {};
  }
  std::vector<std::string> remote_identities() const override {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.identity);
    return out;
  }
};
inline std::shared_ptr<Peers> modern_peer() {  // takes single packets and deflate
  auto p = std::make_shared<Peers>();
  p->peers.push_back({"bob", 2, {vp::ClientCapability::CapCompressionDeflateRaw}});
  return p;
}
inline std::shared_ptr<Peers> old_peer() {  // full form, no compression
  auto p = std::make_shared<Peers>();
  p->peers.push_back({"bob", 1, {}});
  return p;
}

// What the room's data-stream handlers push for one received packet.
inline void route(const IncomingStreamHandle& in, vp::DataPacket p, const std::string& sender) {
  if (auto* h = std::get_if<vp::data_packet::StreamHeader>(&p.value)) {
    (void)in.push(incoming_input::StreamHeader{StreamInfo::from_header(std::move(h->value)), EncryptionType::None,
                                               sender});
  } else if (auto* c = std::get_if<vp::data_packet::StreamChunk>(&p.value)) {
    auto& v = c->value;
    (void)in.push(incoming_input::StreamChunk{
        ReceivedChunk{std::move(v.stream_id), std::move(v.content), v.chunk_index, v.version}, EncryptionType::None,
        sender});
  } else if (auto* t = std::get_if<vp::data_packet::StreamTrailer>(&p.value)) {
    auto& v = t->value;
    (void)in.push(incoming_input::StreamTrailer{
        ReceivedTrailer{std::move(v.stream_id), std::move(v.reason), std::move(v.attributes)}, sender});
  }
}

struct LoopbackRoom {
  std::shared_ptr<Peers> peers;
  PacketRequestSender packet_sender;
  std::optional<PacketRequestReceiver> packet_receiver;
  std::shared_ptr<IncomingStreamHandle> input;
  std::optional<runtime::mpsc::Receiver<IncomingStreamEvent>> events;
  std::optional<IncomingStreamManager> manager;
  std::vector<vp::DataPacket> published;  // every packet the room accepted, in order
  std::function<bool(const vp::DataPacket&)> refuse;  // answers failure for the packets it picks
  std::string sender = "alice";

  explicit LoopbackRoom(std::shared_ptr<Peers> p, std::optional<uint64_t> limit = std::nullopt)
      : peers(std::move(p)), packet_sender(nullptr_sender()) {
    auto [tx, rx] = create_packet_request_channel();
    packet_sender = std::move(tx);
    packet_receiver.emplace(std::move(rx));
    auto created = IncomingStreamManager::create(limit);
    input = std::move(created.input);
    events.emplace(std::move(created.output));
    manager.emplace(std::move(created.manager));
  }
  OutgoingStreamManager outgoing() { return OutgoingStreamManager(packet_sender, peers); }

  // Starts the manager's task and the forwarding task on the current runtime.
  void start() {
    runtime::spawn_detached(IncomingStreamManager::task(std::move(*manager)));
    runtime::spawn_detached(forward(this));
  }
  static runtime::Task<void> forward(LoopbackRoom* room) {
    for (;;) {
      auto req = co_await room->packet_receiver->recv();
      if (!req) co_return;
      const bool ok = !(room->refuse && room->refuse(req->packet));
      if (ok) {
        room->published.push_back(req->packet);
        route(*room->input, std::move(req->packet), room->sender);
      }
      (void)req->reply.send(PacketReply{ok});
    }
  }
  template <class Event>
  runtime::Task<Event> next_opened() {
    for (;;) {
      auto e = co_await events->recv();
      if (!e) throw std::runtime_error("event channel ended");
      if (auto* o = std::get_if<Event>(&*e)) co_return std::move(*o);
    }
  }

 private:
  static PacketRequestSender nullptr_sender() { return create_packet_request_channel().first; }
};

}  // namespace velmora::data_stream::testing
