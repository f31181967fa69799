// Feeds a sequence of data packets, as one sender's data channel delivers them, to the incoming stream
// manager the way the room routes them (headers, chunks and trailers; a packet of no kind stands for
// the sender leaving), and reads what it opens: each reader as it opens, or all of them once every
// packet is in. Nothing may crash, and under -rss_limit_mb no stream may make the manager or a reader
// hold more memory than the bounds allow.
//
// Input: a byte (bit 0: read each reader as soon as it opens), then encoded packets, each after its
// length (three bytes, big-endian).
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data/data_stream/incoming.h"
#include "data/data_stream/outgoing.h"
#include "protocol/messages/responses.h"
#include "runtime/task.h"
#include "seeds.h"

namespace {

using namespace velmora;
using namespace velmora::data_stream;
namespace vp = velmora_protocol;

runtime::Task<void> Yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

template <class Reader>
runtime::Task<void> ReadToEnd(Reader reader) {
  for (;;) {
    auto piece = co_await reader.read_next();
    if (!piece.ok()) {
      if (piece.error().to_string().empty()) std::abort();
      co_return;
    }
    if (!piece.value()) co_return;
  }
}

// What the room's data-stream handlers push for one received packet.
void Route(const IncomingStreamHandle& in, vp::DataPacket p) {
  const std::string sender = p.participant_identity;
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
  } else if (std::holds_alternative<std::monostate>(p.value)) {
    (void)in.push(incoming_input::SenderLeft{sender});
  }
}

struct Reading {
  bool at_once = false;
  std::vector<runtime::JoinHandle<void>> readers;
  std::vector<TextStreamReader> kept_text;
  std::vector<ByteStreamReader> kept_bytes;

  void Take(IncomingStreamEvent e) {
    if (auto* t = std::get_if<incoming_event::TextStreamOpened>(&e)) {
      if (at_once) readers.push_back(runtime::spawn(ReadToEnd(std::move(t->reader))));
      else kept_text.push_back(std::move(t->reader));
    } else if (auto* b = std::get_if<incoming_event::ByteStreamOpened>(&e)) {
      if (at_once) readers.push_back(runtime::spawn(ReadToEnd(std::move(b->reader))));
      else kept_bytes.push_back(std::move(b->reader));
    }
  }
};

runtime::Task<void> Run(const uint8_t* data, size_t size) {
  auto created = IncomingStreamManager::create(std::nullopt);
  auto manager = runtime::spawn(IncomingStreamManager::task(std::move(created.manager)));
  Reading reading;
  reading.at_once = data[0] & 1;
  for (size_t pos = 1; pos + 3 <= size;) {
    size_t len = size_t{data[pos]} << 16 | size_t{data[pos + 1]} << 8 | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    // As received: the packet in a buffer of its own, which the chunks' contents slice.
    auto packet = vp::decode_data_packet(vp::SharedBytes::copy_of(data + pos, len));
    pos += len;
    if (!packet.ok()) continue;
    Route(*created.input, std::move(packet).value());
    // The manager and the readers take the packet before the next arrives.
    for (int i = 0; i < 3; ++i) co_await Yield();
    for (;;) {
      auto e = created.output.try_recv();
      if (auto* event = std::get_if<IncomingStreamEvent>(&e)) reading.Take(std::move(*event));
      else break;
    }
  }
  created.input.reset();  // the room is gone: the manager ends
  (void)co_await manager.join();
  while (auto e = co_await created.output.recv()) reading.Take(std::move(*e));
  for (auto& r : reading.readers) (void)co_await r.join();
  for (auto& r : reading.kept_text) co_await ReadToEnd(std::move(r));
  for (auto& r : reading.kept_bytes) co_await ReadToEnd(std::move(r));
}

// The sending side of the tests: collects what an outgoing manager and a raw stream publish.
struct Peer final : DestinationInfoProvider {
  int32_t protocol = 2;
  std::vector<vp::ClientCapability> caps{vp::ClientCapability::CapCompressionDeflateRaw};
  int32_t client_protocol(const std::string&) const override { return protocol; }
  std::vector<vp::ClientCapability> capabilities(const std::string&) const override { return caps; }
  std::vector<std::string> remote_identities() const override { return {"bob"}; }
};

runtime::Task<void> Publish(PacketRequestReceiver receiver, std::vector<vp::DataPacket>* out) {
  while (auto req = co_await receiver.recv()) {
    out->push_back(req->packet);
    (void)req->reply.send(PacketReply{true});
  }
}

std::string Words(size_t bytes, unsigned seed) {
  const char* words[] = {"caf\xC3\xA9 ", "\xE2\x82\xAC", "na\xC3\xAFve ", "\xF0\x9F\x98\x80", "x", "yz "};
  std::string s;
  while (s.size() < bytes) s += words[((seed = seed * 1103515245 + 12345) >> 16) % 6];
  return s;
}

runtime::Task<std::vector<velmora_fuzz::Seed>> MakeSeeds() {
  auto old_peer = std::make_shared<Peer>();
  old_peer->protocol = 1;
  old_peer->caps.clear();
  auto modern_peer = std::make_shared<Peer>();
  std::vector<velmora_fuzz::Seed> out;
  auto sent = [&](auto send, uint8_t reading) -> runtime::Task<void> {
    auto [tx, rx] = create_packet_request_channel();
    std::vector<vp::DataPacket> packets;
    auto publisher = runtime::spawn(Publish(std::move(rx), &packets));
    co_await send(tx);
    tx = create_packet_request_channel().first;  // the publisher ends
    (void)co_await publisher.join();
    velmora_fuzz::Seed seed{reading};
    for (auto& p : packets) {
      p.participant_identity = "alice";
      const vp::Buffer bytes = vp::encode_to_vec(p);
      for (int shift : {16, 8, 0}) seed.push_back(static_cast<uint8_t>(bytes.size() >> shift));
      seed.insert(seed.end(), bytes.begin(), bytes.end());
    }
    out.push_back(std::move(seed));
  };
  auto text = [](std::shared_ptr<Peer> peer, std::string t, std::string topic) {
    return [peer, t, topic](PacketRequestSender tx) -> runtime::Task<void> {
      TextStreamOptions options;
      options.topic = topic;
      options.attributes["k"] = "v";
      (void)co_await OutgoingStreamManager(tx, peer).send_text(t, options);
    };
  };
  // One compressed packet, compressed chunks, the full form without compression, and a call's request.
  co_await sent(text(modern_peer, std::string(5000, 'z'), "chat"), 1);
  co_await sent(text(modern_peer, Words(60000, 3), "notes"), 0);
  co_await sent(text(old_peer, Words(20000, 5), "notes"), 1);
  co_await sent(text(modern_peer, "{\"method\":\"add\",\"payload\":\"1\"}", "vx.rpc_request"), 0);
  // A byte stream written in two chunks, and one left open (its sender leaves).
  for (bool close : {true, false}) {
    co_await sent(
        [close](PacketRequestSender tx) -> runtime::Task<void> {
          StreamInfo info;
          info.stream_id = close ? "file-1" : "file-2";
          info.topic = "files";
          info.mime_type = "application/octet-stream";
          info.total_length = 3000;
          info.content_info = ByteContent{"photo.bin"};
          auto stream = co_await RawStream::open(info, {}, std::nullopt, tx);
          if (!stream.ok()) co_return;
          (void)co_await stream.value().write_chunk(Bytes(2000, 7));
          (void)co_await stream.value().write_chunk(Bytes(close ? 1000 : 500, 9));
          if (close) (void)co_await stream.value().close();
          else (void)co_await send_packet(tx, vp::DataPacket{});
        },
        close ? 1 : 0);
  }
  co_return out;
}

std::unique_ptr<runtime::Runtime>& Runtime() {
  static auto rt = runtime::Runtime::Builder::current_thread().build().runtime;
  if (!rt) std::abort();
  return rt;
}

}  // namespace

std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() { return Runtime()->block_on(MakeSeeds()); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Runtime()->block_on(Run(data, size));
  return 0;
}
