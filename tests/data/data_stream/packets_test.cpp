// The stream packets, the header size rule, the conversions of a header, the error texts, UTF-8
// checking and chunking, and the timestamp of a received header.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "data/data_stream/outgoing.h"
#include "data/data_stream/readers.h"
#include "data/data_stream/stream_info.h"

namespace velmora::data_stream {
namespace {

namespace vp = velmora_protocol;
using K = StreamError::Kind;

// The content and the declared length grow together with n, so an added byte can also widen the
// varints in front of it. That is why inline_len_for measures encoded packets instead of
// subtracting a fixed overhead.
vp::Header text_header_with_inline(std::size_t n) {
  StreamInfo info;
  info.stream_id = "s";
  info.mime_type = "text/plain";
  info.total_length = n;
  info.inline_content = Bytes(n, 'a');
  info.content_info = TextContent{};
  return info.to_header();
}

// The inline length whose header packet (with `destinations`) encodes to exactly `target` bytes.
std::size_t inline_len_for(std::size_t target, const std::vector<std::string>& destinations) {
  // Starting 100 below the target assumes the envelope and the other fields cost less than that,
  // which holds for the short names used here. A target under 100 would wrap around, skip the loop
  // and land in the failure below.
  for (std::size_t n = target - 100; n < target; ++n) {
    vp::DataPacket p = build_header_packet(text_header_with_inline(n), destinations);
    if (p.encoded_len() == target) return n;
  }
  // A length can be unreachable: where a length varint gains a byte, one more byte of content adds
  // two or more to the packet. The failure is not fatal, so the caller goes on with 0 and its own
  // checks fail too.
  ADD_FAILURE() << "no inline length gives " << target;
  return 0;
}

TEST(HeaderSize, FifteenThousandBytesFitAndOneMoreDoesNot) {
  const std::vector<std::string> none;
  const std::size_t n = inline_len_for(15000, none);
  EXPECT_TRUE(header_fits(text_header_with_inline(n), none));
  // One more letter costs exactly one byte here, because varints from 128 to 16383 stay two bytes
  // wide.
  EXPECT_EQ(build_header_packet(text_header_with_inline(n + 1), none).encoded_len(), 15001u);
  EXPECT_FALSE(header_fits(text_header_with_inline(n + 1), none));

  // A destination counts; the sender identity written afterwards does not.
  EXPECT_FALSE(header_fits(text_header_with_inline(n), {"bob"}));
  // The 500-letter identity would push this full packet far past 15000, yet header_fits is handed
  // just the header and the destinations, so the identity cannot count.
  auto packet = build_header_packet(text_header_with_inline(n), none);
  packet.participant_identity = std::string(500, 'x');
  EXPECT_TRUE(header_fits(std::get<vp::data_packet::StreamHeader>(packet.value).value, packet.destination_identities));

  // Present but zero or empty fields take room.
  vp::Header empty;
  vp::Header zero = empty;
  zero.total_length = 0;
  zero.inline_content = Bytes{};
  // Two bytes for each of the two fields: a one-byte tag, then a zero value or a zero length.
  // Presence therefore has to be kept apart from emptiness when encoding.
  EXPECT_EQ(build_header_packet(zero, none).encoded_len(), build_header_packet(empty, none).encoded_len() + 4);

  StreamInfo big;
  big.content_info = TextContent{};
  // The attribute value alone is as long as the whole limit, so its key and framing carry the
  // header over without any inline content.
  big.attributes["k"] = std::string(15000, 'v');
  // Fatal on purpose, since the next line dereferences the optional.
  ASSERT_TRUE(check_header_size(big, none).has_value());
  EXPECT_EQ(check_header_size(big, none)->kind(), K::HeaderTooLarge);
}

// Reading is tolerant and does not round-trip: compression 2 or -1 becomes Unrecognized, operation
// 7 or -1 falls back to Create, and an empty reply id becomes no reply at all.
TEST(StreamInfoConversion, ReceivedHeadersReadAsThePartsSay) {
  struct Case {
    int32_t compression;
    int32_t operation;
    std::string reply_to;
    Compression want_compression;
    StreamOperationType want_operation;
    std::optional<std::string> want_reply;
  };
  const Case cases[] = {
      {0, 1, "r", Compression::None, StreamOperationType::Update, "r"},
      {1, 3, "", Compression::DeflateRaw, StreamOperationType::Reaction, std::nullopt},
      {2, 7, "", Compression::Unrecognized, StreamOperationType::Create, std::nullopt},
      {-1, -1, "x", Compression::Unrecognized, StreamOperationType::Create, "x"},
  };
  for (const auto& c : cases) {
    vp::Header h;
    h.compression = c.compression;
    vp::TextHeader th;
    th.operation_type = c.operation;
    th.reply_to_stream_id = c.reply_to;
    th.version = 3;
    th.attached_stream_ids = {"a"};
    h.content_header = vp::header::TextHeader{th};
    const auto info = StreamInfo::from_header(h);
    EXPECT_EQ(info.compression, c.want_compression) << c.compression;
    const auto& t = std::get<TextContent>(info.content_info);
    EXPECT_EQ(t.operation_type, c.want_operation) << c.operation;
    EXPECT_EQ(t.reply_to_stream_id, c.want_reply);
    EXPECT_EQ(t.version, 3);
    const auto back = info.to_header();
    // The missing reply goes back out as an empty string, so this field does survive both
    // conversions.
    EXPECT_EQ(std::get<vp::header::TextHeader>(back.content_header).value.reply_to_stream_id, c.reply_to);
    // Just DeflateRaw is written as 1. A received 2 reads as Unrecognized and is written back as
    // 0, not as 2.
    EXPECT_EQ(back.compression, c.want_compression == Compression::DeflateRaw ? 1 : 0);
  }
  vp::Header bytes;
  bytes.content_header = vp::header::ByteHeader{vp::ByteHeader{"f.bin"}};
  EXPECT_EQ(std::get<ByteContent>(StreamInfo::from_header(bytes).content_info).name, "f.bin");
  // A header with neither a text nor a byte part keeps monostate instead of defaulting to one of
  // them; the incoming manager refuses such a stream as invalid.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(StreamInfo::from_header(vp::Header{}).content_info));
}

TEST(StreamErrorText, DisplayAndDebugForms) {
  const std::pair<StreamError, const char*> display[] = {
      {K::AlreadyClosed, "stream has already been closed"},
      {StreamError::abnormal_end("gone"), "stream closed abnormally: gone"},
      {StreamError::utf8({0xC3}, Utf8Error{0, std::nullopt}),
       "UTF-8 decoding error: incomplete utf-8 byte sequence from index 0"},
      {StreamError::utf8({'a', 0xFF}, Utf8Error{1, 1}), "UTF-8 decoding error: invalid utf-8 sequence of 1 bytes from index 1"},
      {K::InvalidHeader, "incoming header was invalid"},
      {K::MissedChunk, "expected chunk index to be exactly one more than the previous"},
      {K::LengthExceeded, "read length exceeded total length specified in stream header"},
      {K::Incomplete, "stream data is incomplete"},
      {K::SendFailed, "unable to send packet"},
      {StreamError::io("broken pipe"), "I/O error: broken pipe"},
      {K::Internal, "internal error"},
      {K::EncryptionTypeMismatch, "encryption type mismatch"},
      {K::HeaderTooLarge, "stream header exceeds maximum size"},
      {K::PayloadTooLarge, "stream payload exceeds maximum size"},
      {K::Decompression, "decompression failed"},
      {K::InvalidFileName, "file name must be a plain file name without path separators or '..'"},
  };
  for (const auto& [e, text] : display) EXPECT_EQ(e.to_string(), text);
  // The debug form quotes its text and escapes quotes, backslashes, newlines, carriage returns and
  // tabs, so one error stays on one log line.
  const std::pair<StreamError, const char*> debug[] = {
      {K::MissedChunk, "MissedChunk"},
      {StreamError::abnormal_end("a \"b\""), "AbnormalEnd(\"a \\\"b\\\"\")"},
      {StreamError::abnormal_end("line\nnext\tend\\"), "AbnormalEnd(\"line\\nnext\\tend\\\\\")"},
      {StreamError::io("x"), "Io(\"x\")"},
      {StreamError::io("a\r\nb"), "Io(\"a\\r\\nb\")"},
  };
  for (const auto& [e, text] : debug) EXPECT_EQ(e.debug(), text);
  // Compares the start of the string alone, leaving the way the bytes are printed open.
  EXPECT_EQ(StreamError::utf8({0xFF}, Utf8Error{0, 1}).debug().rfind("Utf8(", 0), 0u);
}

// The first number is the offset where valid text ends, the second how many bytes the bad sequence
// spans. No second number means the input stopped inside a character that more bytes could still
// complete. In E2 82 x the first two bytes begin a character and x breaks it, giving length 2; in
// E0 80 80 the second byte is already impossible after E0, giving length 1.
TEST(Utf8Check, InvalidSequencesAreMeasuredAsMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> want;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xC3", Utf8Error{2, std::nullopt}},
      {"\xE2\x82", Utf8Error{0, std::nullopt}},
      {"a\xFF", Utf8Error{1, 1}},
      {"\xC0\x80", Utf8Error{0, 1}},          // overlong lead
      {"\xE0\x80\x80", Utf8Error{0, 1}},      // overlong second byte
      {"\xED\xA0\x80", Utf8Error{0, 1}},      // surrogate
      {"\xE2\x82x", Utf8Error{0, 2}},
      {"\xF0\x9F\x98x", Utf8Error{0, 3}},
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},  // past U+10FFFF
      {"\x80", Utf8Error{0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_utf8(c.bytes), c.want) << c.bytes;
}

// A cut aims at 15000 bytes and moves back to the start of the character it would split. With
// 14998 letters before a four-byte character it moves back two bytes, leaving 4 + 1 = 5 for the
// second chunk. Empty text gives no chunk at all, not one empty chunk.
TEST(Utf8Chunking, CutsNeverSplitACharacter) {
  auto ascii = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    std::string text;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {ascii(15000), {15000}},
      {ascii(15001), {15000, 1}},
      {ascii(14999) + "\xC3\xA9", {14999, 2}},              // byte 15000 continues a character
      {ascii(14998) + "\xF0\x9F\x98\x80" + "b", {14998, 5}},  // four bytes from 14998
      {ascii(30000), {15000, 15000}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_chunk_lengths(c.text), c.want) << c.text.size();
}

TEST(StreamTimestamp, MillisecondsBecomeUtcDateTimes) {
  // Negative times round down to the earlier second, so the fraction stays positive: -1 ms is
  // second -1 plus 999 ms. A zero fraction is left out of the text.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-86'400'001, "1969-12-30T23:59:59.999Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {-2'208'988'800'000, "1900-01-01T00:00:00Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(UtcDateTime::from_millis(ms).to_string(), text) << ms;
  EXPECT_EQ(UtcDateTime::from_millis(-1), (UtcDateTime{-1, 999'000'000}));

  // Beyond the date range: the current time.
  const auto before = UtcDateTime::now().seconds;
  // The clock is read before and after the conversion, so a second that ticks over in between does
  // not fail the test.
  for (int64_t ms : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    const auto t = UtcDateTime::from_millis(ms);
    EXPECT_GE(t.seconds, before);
    EXPECT_LE(t.seconds, UtcDateTime::now().seconds);
  }
}

TEST(PacketBuilders, ChunkAndTrailerLeaveTheEnvelopeAtDefaults) {
  auto chunk = build_chunk_packet("s", 4, Bytes{1, 2});
  EXPECT_TRUE(chunk.destination_identities.empty());
  EXPECT_TRUE(chunk.participant_identity.empty());
  const auto& c = std::get<vp::data_packet::StreamChunk>(chunk.value).value;
  EXPECT_EQ(c.chunk_index, 4u);
  EXPECT_EQ(c.version, 0);
  EXPECT_FALSE(c.iv.has_value());
  const auto trailer = build_trailer_packet("s", std::nullopt, std::nullopt);
  const auto& t = std::get<vp::data_packet::StreamTrailer>(trailer.value).value;
  // An absent reason and absent attributes turn into empty values, so a receiver cannot tell them
  // from ones given empty.
  EXPECT_EQ(t.reason, "");
  EXPECT_TRUE(t.attributes.empty());
}

}  // namespace
}  // namespace velmora::data_stream
