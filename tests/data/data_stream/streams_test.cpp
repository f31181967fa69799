// Streams sent through the outgoing side and received through the incoming manager, in one process:
// the forms, chunking, compression, the size limit, order and length checks, and how a stream ends.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>

#include "data/data_stream/incoming.h"
#include "data/data_stream/outgoing.h"
#include "loopback_room.h"
#include "protocol/messages/responses.h"
#include "runtime/log_capture.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::data_stream {
namespace {

using namespace testing;
using K = StreamError::Kind;
using TextOutcome = runtime::Outcome<std::string, StreamError>;

template <class F>
auto run(F&& body) {
  // The runtime exists before body() creates the coroutine and is destroyed on return, so nothing
  // spawned by one call runs on into the next. A lambda coroutine keeps its captures in the
  // closure, not in its frame; the closure is the caller's argument and outlives block_on.
  auto rt = paused_runtime();
  return rt->block_on(body());
}

// Text with two-, three- and four-byte characters so that uncompressed cuts land inside them.
std::string multibyte_text(std::size_t bytes) {
  // The pieces are one to four bytes long, so the result may exceed the requested size by up to
  // three bytes. Callers compare with text.size(), not with the number they asked for.
  const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string s;
  // A fixed seed makes the text, and with it the cut positions, the same on each run.
  std::mt19937 rng(7);
  while (s.size() < bytes) s += pieces[rng() % 4];
  return s;
}

TextStreamOptions topic_options(std::string topic) {
  TextStreamOptions o;
  o.topic = std::move(topic);
  return o;
}
// Attached ids are enough to rule out the single-packet form, whatever the receiver supports.
TextStreamOptions attached_options(std::vector<std::string> ids) {
  TextStreamOptions o;
  o.attached_stream_ids = std::move(ids);
  return o;
}

// std::get throws when the packet holds another kind, so a packet out of place fails the test here
// rather than being misread. is_trailer just answers false.
const vp::Header& header_of(const vp::DataPacket& p) { return std::get<vp::data_packet::StreamHeader>(p.value).value; }
const vp::Chunk& chunk_of(const vp::DataPacket& p) { return std::get<vp::data_packet::StreamChunk>(p.value).value; }
bool is_trailer(const vp::DataPacket& p) { return std::holds_alternative<vp::data_packet::StreamTrailer>(p.value); }

// Sends `text` and reads it back whole on the receiving side.
runtime::Task<TextOutcome> round_trip(LoopbackRoom& room, std::string text, TextStreamOptions options = {}) {
  // The forwarding task has to be running before the send, because a send waits for the reply to
  // each packet's request and nobody else answers it.
  room.start();
  auto out = room.outgoing();
  auto sent = co_await out.send_text(text, std::move(options));
  EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().to_string());
  // By now the whole stream has been sent, and its chunks wait in the reader that this event
  // carries. next_opened discards other events on its way, so a test that needs them must read the
  // channel itself.
  auto opened = co_await room.next_opened<incoming_event::TextStreamOpened>();
  co_return co_await TextStreamReader::read_all(std::move(opened.reader));
}

TEST(TextStreams, MultiByteTextAcrossChunksReadsBackEqual) {
  LoopbackRoom room(old_peer());
  const auto text = multibyte_text(100'000);
  auto got = run([&]() { return round_trip(room, text, topic_options("chat")); });
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got.value(), text);

  // Full form without compression: header, chunks cut on character boundaries, trailer.
  ASSERT_GE(room.published.size(), 9u);
  // At least nine packets: 100,000 bytes at no more than 15,000 each need seven chunks, and the
  // header and trailer come on top.
  const auto& h = header_of(room.published.front());
  EXPECT_EQ(h.compression, 0);
  EXPECT_EQ(h.total_length, text.size());
  EXPECT_EQ(h.mime_type, "text/plain");
  EXPECT_FALSE(h.inline_content.has_value());
  EXPECT_TRUE(is_trailer(room.published.back()));
  std::size_t total = 0;
  // Skips the header in front and the trailer at the back. With the header at position 0, the
  // packet at position i must carry chunk index i - 1.
  for (std::size_t i = 1; i + 1 < room.published.size(); ++i) {
    const auto& c = chunk_of(room.published[i]);
    EXPECT_EQ(c.chunk_index, i - 1);
    EXPECT_LE(c.content.size(), kMaxPacketBytes);
    // check_utf8 returns an error or nothing, so false means valid text. The receiver checks
    // uncompressed chunks one by one and would end the stream on a chunk that stops inside a
    // character.
    EXPECT_FALSE(check_utf8(std::string(c.content.begin(), c.content.end()))) << "chunk " << i;
    total += c.content.size();
  }
  EXPECT_EQ(total, text.size());
}

TEST(TextStreams, CompressedTextIsInflatedAcrossChunks) {
  LoopbackRoom room(modern_peer());
  // Compressible, yet larger than one packet once compressed.
  std::string text;
  // Random order over six words keeps the text compressible while leaving enough entropy for the
  // result to exceed one packet.
  std::mt19937 rng(3);
  const char* words[] = {"caf\xC3\xA9 ", "\xE2\x82\xAC", "na\xC3\xAFve ", "\xF0\x9F\x98\x80", "x", "yz "};
  while (text.size() < 400'000) text += words[rng() % 6];
  auto got = run([&]() { return round_trip(room, text); });
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got.value(), text);
  const auto& h = header_of(room.published.front());
  EXPECT_EQ(h.compression, 1);
  // The declared length counts the text before compression; the receiver's length check therefore
  // applies to inflated bytes.
  EXPECT_EQ(h.total_length, text.size());
  ASSERT_GT(room.published.size(), 3u) << "the compressed text should need several chunks";
  // Compressed bytes are cut at the full packet size without regard to characters, unlike plain
  // text. An inflated piece may end inside a character, and the equality above shows that the
  // receiver joins the halves again.
  EXPECT_EQ(chunk_of(room.published[1]).content.size(), kMaxPacketBytes);
}

TEST(TextStreams, FormFollowsTheReceiversAndTheSizeRule) {
  struct Case {
    const char* name;
    std::shared_ptr<Peers> peers;
    std::string text;
    std::vector<std::string> attached;
    // One packet is a header with inline content, three are header, chunk and trailer. Empty text
    // in the full form has no chunk and needs two.
    std::size_t want_packets;
    int32_t want_compression;
  };
  // With no remote participant there is nobody whose older protocol would hold the sender back, so
  // it picks the compact form.
  auto nobody = std::make_shared<Peers>();
  // Compression is kept when it saves bytes. Deflating "hi" takes 3 + 8 + 8 + 7 = 26 bits, thus
  // four bytes against two, and the text goes plain. The old receiver and the attached stream each
  // force the full form on their own.
  const Case cases[] = {
      {"short text, modern receiver: one compressed packet", modern_peer(), std::string(5000, 'z'), {}, 1, 1},
      {"no receiver at all: one compressed packet", nobody, std::string(5000, 'z'), {}, 1, 1},
      {"incompressible short text goes as is", modern_peer(), "hi", {}, 1, 0},
      {"old receiver: full form, no compression", old_peer(), "hi", {}, 3, 0},
      {"attached streams force the full form", modern_peer(), "hi", {"other"}, 3, 0},
      {"empty text, single packet", modern_peer(), "", {}, 1, 0},
      {"empty text, full form: header and trailer", old_peer(), "", {}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRoom room(c.peers);
    auto got = run([&]() { return round_trip(room, c.text, attached_options(c.attached)); });
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value(), c.text);
    ASSERT_EQ(room.published.size(), c.want_packets);
    const auto& h = header_of(room.published.front());
    EXPECT_EQ(h.compression, c.want_compression);
    // The empty text in a single packet still has inline content, present with zero bytes. That
    // presence tells the receiver that no chunks will follow.
    EXPECT_EQ(h.inline_content.has_value(), c.want_packets == 1);
  }
}

TEST(TextStreams, SinglePacketOnlyWhileTheHeaderPacketFitsFifteenThousandBytes) {
  // Random letters do not compress; find the length whose one-packet form is exactly 15000 bytes.
  auto header_len = [](std::size_t n) {
    // Measures with the same destination, id and length as the real send below, since each of
    // these takes room in the packet. The letter used as filler makes no difference without
    // compression.
    TextStreamOptions o;
    o.destination_identities = {"bob"};
    auto [info, c] = build_text_stream_info(o, "0123456789abcdef0123456789abcdef0123", n, Bytes(n, 'q'),
                                            Compression::None);
    return build_header_packet(info.to_header(), o.destination_identities).encoded_len();
  };
  // Starts well under the limit and climbs one letter at a time.
  std::size_t n = 14000;
  while (header_len(n) < 15000) ++n;
  // The loop stops at 15000 or beyond, so this confirms that the exact edge was hit and not jumped
  // over.
  ASSERT_EQ(header_len(n), 15000u);
  std::mt19937 rng(1);
  // With n letters the packet is 15000 bytes and goes out alone; with n + 1 it is 15001 and the
  // stream takes the full form. The text itself still fits one chunk, hence three packets and not
  // four.
  for (std::size_t len : {n, n + 1}) {
    std::string text;
    while (text.size() < len) text += static_cast<char>('!' + rng() % 90);
    LoopbackRoom room(modern_peer());
    TextStreamOptions o;
    o.destination_identities = {"bob"};
    // The id has to match the one measured; its 36 characters are also the length of a generated
    // id.
    o.stream_id = "0123456789abcdef0123456789abcdef0123";
    // Keeps the packet at the size measured above, whatever deflate might have saved.
    o.compress = false;
    auto got = run([&]() { return round_trip(room, text, o); });
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), text);
    EXPECT_EQ(room.published.size(), len == n ? 1u : 3u) << len;  // header, one chunk, trailer
    EXPECT_EQ(room.published.front().destination_identities, o.destination_identities);
  }
}

TEST(TextStreams, SenderIdentityAndIdReachEveryPacket) {
  LoopbackRoom room(old_peer());
  TextStreamOptions o;
  o.sender_identity = "agent";
  o.destination_identities = {"bob"};
  // 20,000 bytes make two chunks, 15,000 and 5,000, so the loop below covers header, both chunks
  // and trailer.
  auto got = run([&]() { return round_trip(room, std::string(20000, 'a'), o); });
  ASSERT_TRUE(got.ok());
  const auto id = header_of(room.published.front()).stream_id;
  // No id was given, so one is generated as a random UUID. In its 8-4-4-4-12 layout, index 14 is
  // the first digit of the third group, which holds the version, 4.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // The packet builders leave both fields empty for chunks and trailers; the sending side must
  // fill them in for each packet, not just for the header.
  for (const auto& p : room.published) {
    EXPECT_EQ(p.participant_identity, "agent");
    EXPECT_EQ(p.destination_identities, o.destination_identities);
  }
}

TEST(ByteStreams, TenMegabytesArriveIntactWithProgress) {
  LoopbackRoom room(old_peer());
  // The whole content waits unread until the stream is closed, so it must stay within the 16 MiB a
  // reader may leave waiting. 10,485,760 bytes do; a size above 16,777,216 would end the stream
  // instead.
  Bytes data(10 * 1024 * 1024);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto result = run([&]() -> runtime::Task<std::pair<runtime::Outcome<Bytes, StreamError>, StreamProgress>> {
    room.start();
    StreamInfo info;
    info.stream_id = "file-1";
    info.topic = "files";
    info.mime_type = "application/octet-stream";
    info.total_length = data.size();
    info.content_info = ByteContent{"blob.bin"};
    // Opening returns once the room has accepted the header, so the reader can be fetched before
    // the first chunk is written.
    auto opened = co_await RawStream::open(info, {}, std::nullopt, room.packet_sender);
    EXPECT_TRUE(opened.ok());
    auto stream = std::move(opened).value();
    auto event = co_await room.next_opened<incoming_event::ByteStreamOpened>();
    EXPECT_EQ(event.reader.info().name, "blob.bin");
    EXPECT_EQ(event.sender_identity, "alice");
    for (std::size_t pos = 0; pos < data.size(); pos += kMaxPacketBytes) {
      // The last chunk is shorter: 699 full chunks cover 10,485,000 bytes and 760 remain.
      const auto end = std::min(data.size(), pos + kMaxPacketBytes);
      EXPECT_TRUE((co_await stream.write_chunk(Bytes(data.begin() + pos, data.begin() + end))).ok());
    }
    EXPECT_TRUE((co_await stream.close()).ok());
    // Closing twice is reported as an error and sends no second trailer.
    EXPECT_EQ((co_await stream.close()).error().kind(), K::AlreadyClosed);
    // Taken before read_all consumes the reader. The handle stays usable afterwards, and borrowing
    // from it after the read gives the final figures.
    auto progress = event.reader.progress();
    auto all = co_await ByteStreamReader::read_all(std::move(event.reader));
    co_return std::pair{std::move(all), progress.borrow()};
  });
  ASSERT_TRUE(result.first.ok()) << result.first.error().to_string();
  EXPECT_TRUE(result.first.value() == data);
  // Division rounded up: (10,485,760 + 14,999) / 15,000 gives 700.
  const std::size_t chunks = (data.size() + kMaxPacketBytes - 1) / kMaxPacketBytes;
  EXPECT_EQ(result.second, (StreamProgress{data.size(), chunks, data.size()}));
}

// Drives the manager directly with hand-made inputs.
struct ManagerFixture {
  // Pushing through this handle does not suspend. Inputs pushed between two awaits are queued, and
  // the manager's task handles them in order once the test waits.
  std::shared_ptr<IncomingStreamHandle> input;
  std::optional<runtime::mpsc::Receiver<IncomingStreamEvent>> events;
  // Optional because start() moves the manager into its task. start() must therefore run once at
  // most per fixture.
  std::optional<IncomingStreamManager> manager;
  // Set this before the first header() call, which reads it.
  bool byte_streams = false;  // the headers' streams are byte streams (no UTF-8 check, no copy on reading)
  explicit ManagerFixture(std::optional<uint64_t> limit = std::nullopt) {
    auto c = IncomingStreamManager::create(limit);
    input = std::move(c.input);
    events.emplace(std::move(c.output));
    manager.emplace(std::move(c.manager));
  }
  void start() { runtime::spawn_detached(IncomingStreamManager::task(std::move(*manager))); }
  void header(std::string id, std::optional<uint64_t> total, Compression comp = Compression::None,
              std::string sender = "alice", std::optional<Bytes> inline_content = std::nullopt) {
    StreamInfo info;
    info.stream_id = std::move(id);
    info.topic = "t";
    info.total_length = total;
    info.compression = comp;
    // Both branches are wrapped in the variant type because the conditional operator needs a
    // common type.
    info.content_info = byte_streams ? StreamContentInfo(ByteContent{"f"}) : StreamContentInfo(TextContent{});
    info.inline_content = std::move(inline_content);
    // A known value for the trailer to override, so a test can see the trailer's attributes win.
    info.attributes["k"] = "header";
    (void)input->push(incoming_input::StreamHeader{std::move(info), EncryptionType::None, std::move(sender)});
  }
  void chunk(std::string id, uint64_t index, std::string content, std::string sender = "alice",
             EncryptionType enc = EncryptionType::None) {
    (void)input->push(incoming_input::StreamChunk{ReceivedChunk{std::move(id), Bytes(content.begin(), content.end()),
                                                                index, 0},
                                                  enc, std::move(sender)});
  }
  // Takes the bytes as they are, for compressed data that has no reason to be text.
  void chunk_bytes(std::string id, uint64_t index, Bytes content) {
    (void)input->push(incoming_input::StreamChunk{ReceivedChunk{std::move(id), std::move(content), index, 0},
                                                  EncryptionType::None, "alice"});
  }
  void trailer(std::string id, std::string reason = "", Attributes attrs = {}) {
    (void)input->push(incoming_input::StreamTrailer{ReceivedTrailer{std::move(id), std::move(reason), std::move(attrs)},
                                                    "alice"});
  }
  // Drops events of other kinds while looking. On a byte stream it would pass over the opening
  // event and keep waiting, so use next_byte_reader when byte_streams is set.
  runtime::Task<TextStreamReader> next_reader() {
    for (;;) {
      auto e = co_await events->recv();
      if (!e) throw std::runtime_error("no reader");
      if (auto* o = std::get_if<incoming_event::TextStreamOpened>(&*e)) co_return std::move(o->reader);
    }
  }
  runtime::Task<ByteStreamReader> next_byte_reader() {
    for (;;) {
      auto e = co_await events->recv();
      if (!e) throw std::runtime_error("no reader");
      if (auto* o = std::get_if<incoming_event::ByteStreamOpened>(&*e)) co_return std::move(o->reader);
    }
  }
};

// Folds both outcomes into one string, so a table can state success and failure alike and a
// mismatch prints the actual error.
std::string result_text(const TextOutcome& r) { return r.ok() ? "ok:" + r.value() : "err:" + r.error().to_string(); }

TEST(IncomingManager, ChecksOrderLengthLimitAndEnd) {
  using F = std::function<void(ManagerFixture&)>;
  struct Case {
    const char* name;
    // The manager's own size limit, separate from the total a header declares; none means no such
    // limit.
    std::optional<uint64_t> limit;
    F feed;
    std::string want;
  };
  const std::string payload_too_large = "err:" + StreamError(K::PayloadTooLarge).to_string();
  // An empty chunk adds no bytes but still uses up its index. A plain stream treats a repeated
  // index like a gap. At the end, completeness is checked before the trailer's reason: 3 bytes of
  // 6 with reason "boom" report Incomplete, while 3 of 3 report "boom". A stream without a
  // declared length counts as complete wherever it ends, even when the room closes.
  const Case cases[] = {
      {"complete stream", {}, [](auto& f) { f.header("s", 6); f.chunk("s", 0, "abc"); f.chunk("s", 1, ""); f.chunk("s", 2, "def"); f.trailer("s"); }, "ok:abcdef"},
      {"first chunk must be 0", {}, [](auto& f) { f.header("s", 3); f.chunk("s", 1, "abc"); }, "err:" + StreamError(K::MissedChunk).to_string()},
      {"repeated index", {}, [](auto& f) { f.header("s", 6); f.chunk("s", 0, "abc"); f.chunk("s", 0, "abc"); }, "err:" + StreamError(K::MissedChunk).to_string()},
      {"one byte over total", {}, [](auto& f) { f.header("s", 3); f.chunk("s", 0, "abcd"); }, "err:" + StreamError(K::LengthExceeded).to_string()},
      {"short stream", {}, [](auto& f) { f.header("s", 6); f.chunk("s", 0, "abc"); f.trailer("s"); }, "err:stream data is incomplete"},
      {"short stream, trailer with reason", {}, [](auto& f) { f.header("s", 6); f.chunk("s", 0, "abc"); f.trailer("s", "boom"); }, "err:stream data is incomplete"},
      {"complete stream, trailer with reason", {}, [](auto& f) { f.header("s", 3); f.chunk("s", 0, "abc"); f.trailer("s", "boom"); }, "err:stream closed abnormally: boom"},
      {"room closes on a short stream", {}, [](auto& f) { f.header("s", 6); f.chunk("s", 0, "abc"); f.input->push(incoming_input::Close{}); }, "err:stream data is incomplete"},
      {"room closes, no declared length", {}, [](auto& f) { f.header("s", std::nullopt); f.chunk("s", 0, "abc"); f.input->push(incoming_input::Close{}); }, "ok:abc"},
      {"limit reached exactly", 6, [](auto& f) { f.header("s", std::nullopt); f.chunk("s", 0, "abc"); f.chunk("s", 1, "def"); f.trailer("s"); }, "ok:abcdef"},
      {"one byte over the limit", 6, [](auto& f) { f.header("s", std::nullopt); f.chunk("s", 0, "abc"); f.chunk("s", 1, "defg"); }, payload_too_large},
      {"declared length over the limit", 6, [](auto& f) { f.header("s", 7); }, payload_too_large},
      {"inline content over the limit", 2, [](auto& f) { f.header("s", std::nullopt, Compression::None, "alice", Bytes{'a', 'b', 'c'}); }, payload_too_large},
      {"encryption mismatch", {}, [](auto& f) { f.header("s", 3); f.chunk("s", 0, "abc", "alice", EncryptionType::Gcm); }, "err:encryption type mismatch"},
      {"uncompressed text cut inside a character", {}, [](auto& f) { f.header("s", 2); f.chunk("s", 0, "\xC3"); f.chunk("s", 1, "\xA9"); f.trailer("s"); }, "err:UTF-8 decoding error: incomplete utf-8 byte sequence from index 0"},
      {"other sender leaving", {}, [](auto& f) { f.header("s", 3); f.chunk("s", 0, "abc"); f.input->push(incoming_input::SenderLeft{"carol"}); f.trailer("s"); }, "ok:abc"},
      {"sender leaving midway", {}, [](auto& f) { f.header("s", 6); f.chunk("s", 0, "abc"); f.input->push(incoming_input::SenderLeft{"alice"}); f.chunk("s", 1, "def"); },
       "err:stream closed abnormally: Participant alice unexpectedly disconnected in the middle of sending data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f(c.limit);
    auto got = run([&]() -> runtime::Task<TextOutcome> {
      f.start();
      // Nothing suspends in here, so the complete input is queued before the manager sees its
      // first item.
      c.feed(f);
      // Failing streams also get a reader, even one refused over its declared length alone; the
      // error travels through the reader and not through a separate event.
      co_return co_await TextStreamReader::read_all(co_await f.next_reader());
    });
    EXPECT_EQ(result_text(got), c.want);
  }
}

// A chunk read from the received packet's bytes reaches the reader, and the chunk event, as a slice
// of those bytes: the content is not copied on the way, and stays alive once the packet is gone.
TEST(IncomingManager, AReceivedChunkSharesThePacketsBufferWithTheReaderAndTheEvent) {
  Bytes content(kMaxPacketBytes);
  // Multiplying by an odd number makes the pattern repeat only after 256 bytes, so a slice that is
  // off by a few bytes does not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + 5);
  // This buffer plays the received packet. Everything checked at the end has to point into it.
  const SharedBytes arrived(vp::DataPacket::encode_to_vec(build_chunk_packet("file", 0, content)).first);
  auto decoded = vp::decode_data_packet(arrived);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  // Copies the chunk out of the decoded packet. Its content has to keep sharing the buffer through
  // this copy, or the checks below fail.
  vp::Chunk chunk = std::get<vp::data_packet::StreamChunk>(decoded.value().value).value;

  ManagerFixture f;
  const auto got = run([&]() -> runtime::Task<std::pair<SharedBytes, SharedBytes>> {
    f.start();
    StreamInfo info;
    info.stream_id = "file";
    info.total_length = content.size();
    info.content_info = ByteContent{"blob.bin"};
    (void)f.input->push(incoming_input::StreamHeader{std::move(info), EncryptionType::None, "alice"});
    (void)f.input->push(incoming_input::StreamChunk{
        ReceivedChunk{std::move(chunk.stream_id), std::move(chunk.content), chunk.chunk_index, chunk.version},
        EncryptionType::None, "alice"});
    std::optional<ByteStreamReader> reader;
    SharedBytes event_content;
    // Both events come over the same channel, and the loop relies on neither order: it runs until
    // it has the reader and the chunk's content, or until the channel ends.
    while (!reader || event_content.empty()) {
      auto e = co_await f.events->recv();
      if (!e) break;
      if (auto* o = std::get_if<incoming_event::ByteStreamOpened>(&*e)) reader.emplace(std::move(o->reader));
      if (auto* c = std::get_if<incoming_event::ChunkReceived>(&*e)) event_content = c->chunk.content;
    }
    if (!reader) co_return std::pair{SharedBytes(), SharedBytes()};
    auto next = co_await reader->read_next();
    // A failed read and an end of stream both become empty bytes, which the equality check then
    // reports, so nothing is dereferenced blindly.
    SharedBytes read = next.ok() && next.value() ? *next.value() : SharedBytes();
    co_return std::pair{std::move(read), std::move(event_content)};
  });
  const auto& [read, event_content] = got;
  EXPECT_TRUE(read == SharedBytes(content));
  EXPECT_TRUE(read.shares_buffer_with(arrived));
  EXPECT_TRUE(event_content.shares_buffer_with(arrived));
  // The same start address shows that reader and event hold the same slice, not two places in one
  // buffer.
  EXPECT_EQ(read.data(), event_content.data());
}

// Hides zlib's function of the same name for unqualified calls. The call with a z_stream in
// deflate_pieces still reaches zlib, because its argument type brings in the global namespace.
Bytes deflate(const std::string& s) { return compress_deflate_raw(s).value(); }

TEST(IncomingManager, CompressedStreamsDropRepeatsAndRefuseBadText) {
  log::ScopedCapture capture(log::Level::Warn);
  const std::string text = "h\xC3\xA9llo w\xC3\xB6rld";
  const Bytes z = deflate(text);
  // Cutting after four bytes needs something left over, or the second chunk would be empty and
  // prove nothing.
  ASSERT_GT(z.size(), 4u);
  // The cut falls at no special place in the deflate data, so the receiver must keep its inflate
  // state from one chunk to the next.
  const Bytes first(z.begin(), z.begin() + 4), rest(z.begin() + 4, z.end());
  {
    ManagerFixture f;
    auto got = run([&]() -> runtime::Task<TextOutcome> {
      f.start();
      // The declared length is that of the inflated text, as on the sending side.
      f.header("s", text.size(), Compression::DeflateRaw);
      f.chunk_bytes("s", 0, first);
      // The same repeat ends a plain stream with MissedChunk. Here it must not reach the inflater,
      // whose state has already moved past these bytes.
      f.chunk_bytes("s", 0, first);  // dropped with a warning
      f.chunk_bytes("s", 1, rest);
      f.trailer("s");
      co_return co_await TextStreamReader::read_all(co_await f.next_reader());
    });
    EXPECT_EQ(result_text(got), "ok:" + text);
    EXPECT_EQ(capture.sink()
                  .matching("velmora_data_stream::incoming::manager", "Dropping duplicate chunk 0 for compressed stream 's'")
                  .size(),
              1u);
  }
  // Inflated text with an invalid byte ends the stream instead of dropping the rest silently.
  const std::string bad = "good\xFFtail";
  ManagerFixture f;
  auto got = run([&]() -> runtime::Task<TextOutcome> {
    f.start();
    // Length and compression are both right, so the 0xFF after the four good letters is the one
    // thing that can fail.
    f.header("s", bad.size(), Compression::DeflateRaw);
    f.chunk_bytes("s", 0, deflate(bad));
    f.trailer("s");
    co_return co_await TextStreamReader::read_all(co_await f.next_reader());
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), K::Utf8);
  // Content that is not deflate data, inline or chunked.
  for (bool inline_form : {true, false}) {
    ManagerFixture g;
    auto r = run([&]() -> runtime::Task<TextOutcome> {
      g.start();
      if (inline_form) {
        // The low three bits of 0xFF mark a final block of type 3, which deflate reserves, so
        // inflating fails on the first byte.
        g.header("s", 3, Compression::DeflateRaw, "alice", Bytes{0xFF, 0xFF, 0xFF});
      } else {
        g.header("s", 3, Compression::DeflateRaw);
        g.chunk_bytes("s", 0, Bytes{0xFF, 0xFF, 0xFF});
      }
      // The stream opens in both forms, and the reader delivers the failure.
      co_return co_await TextStreamReader::read_all(co_await g.next_reader());
    });
    EXPECT_EQ(result_text(r), "err:decompression failed") << inline_form;
  }
}

TEST(IncomingManager, HeadersThatAreRefusedOrRepeated) {
  log::ScopedCapture capture(log::Level::Warn);
  ManagerFixture f;
  auto got = run([&]() -> runtime::Task<TextOutcome> {
    f.start();
    // Left without content information, which makes the header invalid: the manager logs it and
    // opens nothing.
    StreamInfo none;
    none.stream_id = "n";
    (void)f.input->push(incoming_input::StreamHeader{none, EncryptionType::None, "alice"});
    f.header("u", 1, Compression::Unrecognized);
    f.header("s", 3);
    // Had this replaced the first header, the three bytes sent below would leave the stream
    // incomplete at 3 of 9.
    f.header("s", 9);  // already open: ignored
    f.chunk("s", 0, "abc");
    f.trailer("s", "", {{"k", "trailer"}, {"extra", "1"}});
    // The first reader to arrive belongs to "s", because the two headers before it were dropped
    // without one.
    auto reader = co_await f.next_reader();
    EXPECT_EQ(reader.info().stream_id, "s");
    auto text = co_await reader.read_next();
    EXPECT_EQ(*text.value(), "abc");
    auto end = co_await reader.read_next();
    // Success without a value is the plain end of a stream; an error would show up as a failed
    // outcome.
    EXPECT_TRUE(end.ok() && !end.value());
    // Read after the end, because the trailer's attributes join the header's once the trailer has
    // been handled, replacing "k" and adding "extra".
    const auto attrs = reader.info().attributes();
    EXPECT_EQ(attrs.at("k"), "trailer");
    EXPECT_EQ(attrs.at("extra"), "1");
    // The checks sit inside the coroutine, so the returned value carries nothing.
    co_return TextOutcome::success("");
  });
  const char* target = "velmora_data_stream::incoming::manager";
  EXPECT_EQ(capture.sink().matching(target, "Invalid header: incoming header was invalid").size(), 1u);
  EXPECT_EQ(capture.sink().matching(target, "Stream 'u' received with an unrecognized compression type, dropping").size(), 1u);
  EXPECT_EQ(capture.sink().matching(target, "Stream 's' already open").size(), 1u);
}

// Pieces of one raw-deflate stream, each sync-flushed so that it inflates on its own: what a sender
// cuts a compressed stream into, without the final block.
std::vector<Bytes> deflate_pieces(const std::vector<std::string>& texts) {
  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and checksum.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<Bytes> pieces;
  for (const auto& text : texts) {
    // deflateBound assumes one finishing call, while a sync flush adds its own marker bytes; the
    // extra 64 bytes leave room for them. One call per text therefore suffices.
    Bytes out(deflateBound(&z, text.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // A sync flush puts out everything pending and ends on a byte boundary, so the receiver can
    // inflate the piece fully as it arrives. The window carries over, so later pieces may refer
    // back to earlier text and must be fed in order.
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    pieces.push_back(std::move(out));
  }
  // The result is not checked: ending without a final block makes zlib report a data error
  // although the memory is freed.
  deflateEnd(&z);
  return pieces;
}

constexpr const char* kManagerTarget = "velmora_data_stream::incoming::manager";
// 16,777,216, the figure that appears in the warnings and error texts below.
constexpr std::size_t kSixteenMiB = 16 * 1024 * 1024;

// What one packet may inflate to is bounded whatever the stream's own limit: 16 MiB, more than a
// packet of 15000 bytes can inflate to. Inline content and a chunk alike.
TEST(IncomingManagerBounds, OnePacketInflatesToSixteenMebibytesAtMost) {
  struct Case {
    const char* name;
    bool inline_form;
    std::size_t letters;
    bool refused;
  };
  const Case cases[] = {
      {"inline content of exactly 16 MiB", true, kSixteenMiB, false},
      {"inline content one byte over", true, kSixteenMiB + 1, true},
      {"a chunk of exactly 16 MiB", false, kSixteenMiB, false},
      {"a chunk one byte over", false, kSixteenMiB + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::Warn);
    // Deflate shrinks data by at most about 1032 to 1, so 16 MiB needs some 16,260 bytes. A
    // 15,000-byte packet reaches about 15.5 million at best and stays under the bound.
    const Bytes z = deflate(std::string(c.letters, 'a'));  // a little more than one packet of 15000 bytes
    ManagerFixture f;
    // Byte streams leave out the UTF-8 check, so the inflated size alone decides the outcome.
    f.byte_streams = true;
    auto got = run([&]() -> runtime::Task<runtime::Outcome<std::size_t, StreamError>> {
      f.start();
      if (c.inline_form) {
        // No declared length and no manager limit, which leaves the bound per packet as the one
        // that can refuse.
        f.header("s", std::nullopt, Compression::DeflateRaw, "alice", z);
      } else {
        f.header("s", std::nullopt, Compression::DeflateRaw);
        f.chunk_bytes("s", 0, z);
        // The chunked form needs the trailer for read_all to finish; inline content ends its
        // stream by itself.
        f.trailer("s");
      }
      auto all = co_await ByteStreamReader::read_all(co_await f.next_byte_reader());
      if (!all.ok()) co_return runtime::Outcome<std::size_t, StreamError>::failure(all.error());
      // Hands back the size alone, which is what the table states.
      co_return runtime::Outcome<std::size_t, StreamError>::success(all.value().size());
    });
    const auto warned = capture.sink().matching(
        kManagerTarget, "Stream 's' ended: a packet inflates to more than 16777216 bytes");
    // A refusal must show up twice, as the reader's error and as one warning in the log. An
    // accepted stream leaves no such warning.
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), K::PayloadTooLarge);
      EXPECT_EQ(warned.size(), 1u);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got.value(), c.letters);
      EXPECT_TRUE(warned.empty());
    }
  }
}

// A reader that leaves more than 16 MiB unread loses its stream, with an error of its own; a reader
// of another stream that keeps up is not touched, and neither is the order of what it reads.
TEST(IncomingManagerBounds, AReaderThatFallsBehindLosesOnlyItsOwnStream) {
  // One piece of 10,000,000 bytes fits under 16,777,216 and two do not, so the second unread piece
  // is the one that tips the balance.
  const std::string ten_mb(10'000'000, 'a');
  const Bytes plain(ten_mb.begin(), ten_mb.end());
  for (const auto compression : {Compression::DeflateRaw, Compression::None}) {
    SCOPED_TRACE(compression == Compression::DeflateRaw ? "compressed" : "plain");
    // The plain pieces are far larger than a real packet. That works because they are pushed
    // straight into the manager, past the sender's chunking.
    const auto pieces = compression == Compression::DeflateRaw ? deflate_pieces({ten_mb, ten_mb, ten_mb})
                                                               : std::vector<Bytes>{plain, plain, plain};
    log::ScopedCapture capture(log::Level::Warn);
    ManagerFixture f;
    f.byte_streams = true;
    run([&]() -> runtime::Task<void> {
      f.start();
      f.header("slow", std::nullopt, compression);
      f.chunk_bytes("slow", 0, pieces[0]);
      f.chunk_bytes("slow", 1, pieces[1]);  // 20 MB would wait unread
      f.header("fast", std::nullopt, compression);
      // Readers arrive in the order of their headers, so the first one is the slow stream's.
      auto slow = co_await f.next_byte_reader();
      auto fast = co_await f.next_byte_reader();
      std::size_t fast_read = 0;
      for (uint64_t i = 0; i < pieces.size(); ++i) {
        f.chunk_bytes("fast", i, pieces[i]);
        // Each piece is read before the next is pushed, so no more than 10 MB of this stream waits
        // at a time although 30 MB pass through.
        auto next = co_await fast.read_next();
        EXPECT_TRUE(next.ok() && next.value());
        if (next.ok() && next.value()) fast_read += next.value()->size();
      }
      f.trailer("fast");
      auto end = co_await fast.read_next();
      EXPECT_TRUE(end.ok() && !end.value()) << "the stream that was read ends plainly";
      EXPECT_EQ(fast_read, 3 * ten_mb.size());

      // The overflow discards the piece that did not fit, not the one already queued. The reader
      // gets that piece first, then the error, then a plain end.
      auto first = co_await slow.read_next();
      EXPECT_TRUE(first.ok() && first.value() && first.value()->size() == ten_mb.size())
          << "what fitted is still read";
      auto second = co_await slow.read_next();
      EXPECT_FALSE(second.ok());
      if (!second.ok()) {
        EXPECT_EQ(second.error().to_string(),
                  "stream closed abnormally: more than 16777216 bytes waited unread");
      }
      f.chunk_bytes("slow", 2, pieces[2]);  // the stream is gone: nothing more is delivered
      // Suspending lets the manager's task handle the late chunk, and the paused clock makes the
      // wait cost no real time. Without it the read below could pass before the chunk was looked
      // at.
      co_await runtime::sleep(std::chrono::milliseconds(1));
      auto after = co_await slow.read_next();
      EXPECT_TRUE(after.ok() && !after.value());
    });
    EXPECT_EQ(
        capture.sink()
            .matching(kManagerTarget, "Stream 'slow' ended: its reader left more than 16777216 bytes unread")
            .size(),
        1u);
    EXPECT_TRUE(capture.sink().matching(kManagerTarget, "Stream 'fast'").empty());
  }
}

// At most 64 open streams from one sender and 256 in all: a header past either is dropped with a
// warning and gets no reader; a stream that ends makes room again.
TEST(IncomingManagerBounds, OpenStreamsAreCappedPerSenderAndInAll) {
  log::ScopedCapture capture(log::Level::Warn);
  ManagerFixture f;
  std::vector<std::string> opened;
  // The ids of the streams opened since the last look (their readers go at once).
  auto drain = [&]() {
    for (;;) {
      // try_recv yields an event or an error. Anything but an event means nothing is waiting, and
      // the loop stops without suspending.
      auto e = f.events->try_recv();
      auto* event = std::get_if<IncomingStreamEvent>(&e);
      if (!event) return;
      if (auto* o = std::get_if<incoming_event::TextStreamOpened>(event))
        opened.push_back(o->reader.info().stream_id);
    }
  };
  run([&]() -> runtime::Task<void> {
    f.start();
    const std::vector<std::string> senders = {"alice", "bob", "carol", "dave"};
    // Each sender offers 65 streams and gets 64, so the four of them fill the 256 places. The next
    // header is erin's first: she is far from her own cap and is turned away by the total.
    for (const auto& sender : senders)
      for (int i = 0; i <= 64; ++i) f.header(sender + "-" + std::to_string(i), 3, Compression::None, sender);
    f.header("erin-0", 3, Compression::None, "erin");
    // Streams that never open one count for nothing: inline content, a declared length over the limit.
    f.header("inline", 1, Compression::None, "alice", Bytes{'x'});
    // The manager handles the queued headers during this wait; drain() looks only at what is
    // already there.
    co_await runtime::sleep(std::chrono::milliseconds(1));
    drain();
    // 4 × 64 = 256 streams plus the inline one.
    EXPECT_EQ(opened.size(), 4u * 64 + 1);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "alice-64"), 0);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "erin-0"), 0);
    EXPECT_EQ(opened.back(), "inline");

    f.chunk("alice-0", 0, "abc");
    // Dropping the readers in drain() freed no place; the end of a stream does. One place opens,
    // so erin-1 gets in and erin-2 meets a full house again.
    f.trailer("alice-0");  // alice's first stream ends: a slot of hers and one in all are free again
    f.header("erin-1", 3, Compression::None, "erin");
    f.header("erin-2", 3, Compression::None, "erin");
    co_await runtime::sleep(std::chrono::milliseconds(1));
    // Cleared so that the comparison sees the second round alone.
    opened.clear();
    drain();
    EXPECT_EQ(opened, std::vector<std::string>{"erin-1"});
  });
  EXPECT_EQ(capture.sink()
                .matching(kManagerTarget, "Stream 'alice-64' dropped: 64 streams from 'alice' are open")
                .size(),
            1u);
  // When this header arrives, dave's own cap and the total are both reached, so the check leaves
  // open which of them the warning names.
  EXPECT_EQ(capture.sink().matching(kManagerTarget, "Stream 'dave-64' dropped: ").size(), 1u);
  EXPECT_EQ(capture.sink().matching(kManagerTarget, "Stream 'erin-0' dropped: 256 streams are open").size(),
            1u);
  EXPECT_EQ(capture.sink().matching(kManagerTarget, "Stream 'erin-2' dropped: 256 streams are open").size(),
            1u);
}

// A stream that goes a minute without a chunk ends with an error and a warning; a chunk within the
// minute keeps it open for another.
TEST(IncomingManagerBounds, AStreamIdleForAMinuteEnds) {
  log::ScopedCapture capture(log::Level::Warn);
  ManagerFixture f;
  runtime::Duration took{};
  auto got = run([&]() -> runtime::Task<TextOutcome> {
    f.start();
    // Taken from the runtime's paused clock, which jumps ahead when everything is waiting; the two
    // minutes below take no real time.
    const auto start = runtime::Instant::now();
    f.header("s", 6);
    // A second stream that ends in time, to show that an ended stream leaves no idle timer behind.
    f.header("done", 3);
    f.chunk("done", 0, "abc");
    f.trailer("done");
    // "s" was opened first, so this is its reader. The one for "done" stays in the channel.
    auto reader = co_await f.next_reader();
    // One second short of the minute, so the chunk that follows arrives just in time and restarts
    // the count.
    co_await runtime::sleep(std::chrono::seconds(59));
    f.chunk("s", 0, "abc");
    // (ten minutes at most: a stream that stays open for good fails the test)
    auto reading = runtime::timeout(std::chrono::minutes(10), TextStreamReader::read_all(std::move(reader)));
    auto text = co_await std::move(reading);
    took = runtime::Instant::now().duration_since(start);
    // This outer failure is the ten-minute timeout. It gets a text of its own so that it cannot be
    // mistaken for the idle error the test expects.
    if (!text.ok()) co_return TextOutcome::failure(StreamError::abnormal_end("still open"));
    co_return std::move(text).value();
  });
  EXPECT_EQ(result_text(got), "err:stream closed abnormally: no data for 60 s");
  // 59 s until the chunk plus 60 s of silence after it. Counting from the header would give 60
  // instead.
  EXPECT_EQ(took, std::chrono::seconds(119));
  EXPECT_EQ(capture.sink().matching(kManagerTarget, "Stream 's' ended: no data for 60 s").size(), 1u);
  EXPECT_TRUE(capture.sink().matching(kManagerTarget, "Stream 'done'").empty());
}

TEST(OutgoingStreams, SendFailuresAreReportedAndATrailerStillFollows) {
  {  // the room refuses the first chunk: SendFailed, then the dropped stream's trailer goes out
    LoopbackRoom room(old_peer());
    // The header is still accepted, so the stream is open when its first chunk fails.
    room.refuse = [](const vp::DataPacket& p) { return std::holds_alternative<vp::data_packet::StreamChunk>(p.value); };
    auto r = run([&]() -> runtime::Task<runtime::Outcome<TextStreamInfo, StreamError>> {
      room.start();
      auto out = room.outgoing();
      // (arguments are named: GCC 12 mis-moves a braced temporary passed to a coroutine inside one)
      std::string text(20000, 'a');
      TextStreamOptions options;
      auto sent = co_await out.send_text(std::move(text), std::move(options));
      // The trailer of an abandoned stream goes out after send_text has returned. The wait gives
      // it time to pass through the room before the runtime is gone.
      co_await runtime::sleep(std::chrono::milliseconds(1));
      co_return sent;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::SendFailed);
    // Header and trailer: the room keeps no record of the refused chunk, and the sender does not
    // try the second one.
    ASSERT_EQ(room.published.size(), 2u);
    EXPECT_TRUE(is_trailer(room.published[1]));
  }
  {  // the forwarding task is gone
    auto [tx, rx] = create_packet_request_channel();
    { auto gone = std::move(rx); }
    OutgoingStreamManager out(tx, old_peer());
    // With the receiving end destroyed, no request can be answered. That is reported as Internal,
    // distinct from the SendFailed of a room that answers and refuses.
    auto r = run([&]() { return out.send_text("hi", TextStreamOptions{}); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::Internal);
  }
  {  // a header too large for the full form: nothing is sent
    LoopbackRoom room(old_peer());
    TextStreamOptions o;
    // The attribute alone exceeds the 15,000 bytes a header packet may take, and splitting into
    // chunks does not help, since attributes travel in the header.
    o.attributes["big"] = std::string(16000, 'x');
    auto r = run([&]() -> runtime::Task<runtime::Outcome<TextStreamInfo, StreamError>> {
      room.start();
      auto out = room.outgoing();
      auto sending = out.send_text("hi", o);
      co_return co_await std::move(sending);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::HeaderTooLarge);
    // The size is checked before the first request, so no receiver is left with a stream that
    // opened and went nowhere.
    EXPECT_TRUE(room.published.empty());
  }
}

TEST(OutgoingStreams, AStreamDroppedOutsideARuntimeSendsNoTrailer) {
  auto [tx, rx] = create_packet_request_channel();
  // Held here rather than inside run(), because the stream has to leave block_on and be dropped
  // while no task is running.
  auto rt = paused_runtime();
  // The header's request is answered by hand; the open stream leaves the runtime unclosed.
  auto stream = rt->block_on([&]() -> runtime::Task<std::optional<RawStream>> {
    StreamInfo info;
    info.stream_id = "s";
    info.content_info = ByteContent{"f"};
    // The coroutine refers to its closure in this frame. Opening cannot return before the reply is
    // sent, and after that the coroutine does not suspend again, so the closure lives long enough.
    auto answer = [&]() -> runtime::Task<void> {
      auto req = co_await rx.recv();
      (void)req->reply.send(PacketReply{true});
    };
    // Has to be spawned before opening, which waits for this reply.
    runtime::spawn_detached(answer());
    auto opened = co_await RawStream::open(info, {}, std::nullopt, tx);
    co_return std::optional<RawStream>(std::move(opened).value());
  }());
  ASSERT_TRUE(stream.has_value());
  // The destructor runs here with no current runtime to send a trailer from; it must neither fail
  // nor block.
  stream.reset();
  // The sender tx is still alive, so the error means an empty queue: no trailer request was left
  // behind.
  EXPECT_TRUE(std::holds_alternative<runtime::mpsc::TryRecvError>(rx.try_recv()));
}

}  // namespace
}  // namespace velmora::data_stream
