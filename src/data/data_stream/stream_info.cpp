/*
 * Converts between wire headers and StreamInfo, builds the header, chunk and trailer packets of a
 * stream, and checks text and header size. Incoming headers pass through from_header, which
 * replaces numbers it does not know with fallback values instead of failing. For outgoing ones,
 * check_header_size converts with to_header and measures a packet filled in the same way as
 * build_header_packet does it. Failures are carried as StreamError, which renders itself as
 * display or debug text. The functions keep no shared state.
 */
#include "data/data_stream/stream_info.h"

#include <utility>

#include "protocol/text/text_sink.h"
#include "runtime/overloaded.h"

namespace velmora::data_stream {

namespace vp = velmora_protocol;

std::string Utf8Error::to_string() const {
  // A length means the bytes are malformed; no length means the input ended inside a sequence that
  // was valid so far.
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// Walks the input one sequence at a time. `i` moves only past complete, valid sequences, so
// whenever an error is returned it equals the length of the valid prefix. Empty input is valid.
std::optional<Utf8Error> check_utf8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Lead bytes outside these ranges cannot start a character: 80 to BF are continuation bytes,
    // C0 and C1 could only begin overlong forms, and F5 upward would pass U+10FFFF. Each is
    // reported as an invalid sequence of one byte.
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) width = 3;
    else if (c >= 0xF0 && c <= 0xF4) width = 4;
    else return Utf8Error{i, 1};
    // The second byte's range depends on the first (no overlong forms, no surrogates, nothing past
    // U+10FFFF); later bytes are plain continuation bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    // Running out of bytes is reported without a length: E2 82 at the very end is incomplete,
    // while E2 41 is invalid with length 1.
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (b[i + 1] < lo || b[i + 1] > hi) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      // `k` is the number of bytes that fitted before the bad one, and the bad byte is not
      // counted: E2 82 41 gives length 2, F0 9F 98 41 gives length 3.
      if (!cont(b[i + k])) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

StreamError StreamError::abnormal_end(std::string reason) {
  StreamError e(Kind::AbnormalEnd);
  e.text_ = std::move(reason);
  return e;
}
// The rendered error is stored in text_ as well, because operator== compares only kind and text.
// Two Utf8 errors with the same position and length are therefore equal even if their bytes
// differ.
StreamError StreamError::utf8(Bytes bytes, Utf8Error error) {
  StreamError e(Kind::Utf8);
  e.bytes_ = std::move(bytes);
  e.utf8_ = error;
  e.text_ = error.to_string();
  return e;
}
StreamError StreamError::io(std::string message) {
  StreamError e(Kind::Io);
  e.text_ = std::move(message);
  return e;
}

// The switch names every Kind and has no default, so a compiler can warn when a new one is added.
// The return after it is reached only by a value outside the enumerators.
std::string StreamError::to_string() const {
  switch (kind_) {
    case Kind::AlreadyClosed: return "stream has already been closed";
    case Kind::AbnormalEnd: return "stream closed abnormally: " + text_;
    case Kind::Utf8: return "UTF-8 decoding error: " + text_;
    case Kind::InvalidHeader: return "incoming header was invalid";
    case Kind::MissedChunk: return "expected chunk index to be exactly one more than the previous";
    case Kind::LengthExceeded: return "read length exceeded total length specified in stream header";
    case Kind::Incomplete: return "stream data is incomplete";
    case Kind::SendFailed: return "unable to send packet";
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Internal: return "internal error";
    case Kind::EncryptionTypeMismatch: return "encryption type mismatch";
    case Kind::HeaderTooLarge: return "stream header exceeds maximum size";
    case Kind::PayloadTooLarge: return "stream payload exceeds maximum size";
    case Kind::Decompression: return "decompression failed";
    case Kind::InvalidFileName:
      return "file name must be a plain file name without path separators or '..'";
  }
  return "internal error";
}

// For Utf8 only the position and length are written, not the bytes: an invalid byte after three
// valid ones gives Utf8(FromUtf8Error { valid_up_to: 3, error_len: Some(1) }).
std::string StreamError::debug() const {
  switch (kind_) {
    case Kind::AlreadyClosed: return "AlreadyClosed";
    case Kind::AbnormalEnd: return "AbnormalEnd(" + vp::text::quoted_text(text_) + ")";
    case Kind::Utf8: {
      std::string len = utf8_.error_len ? "Some(" + std::to_string(*utf8_.error_len) + ")" : "None";
      return "Utf8(FromUtf8Error { valid_up_to: " + std::to_string(utf8_.valid_up_to) + ", error_len: " + len +
             " })";
    }
    case Kind::InvalidHeader: return "InvalidHeader";
    case Kind::MissedChunk: return "MissedChunk";
    case Kind::LengthExceeded: return "LengthExceeded";
    case Kind::Incomplete: return "Incomplete";
    case Kind::SendFailed: return "SendFailed";
    case Kind::Io: return "Io(" + vp::text::quoted_text(text_) + ")";
    case Kind::Internal: return "Internal";
    case Kind::EncryptionTypeMismatch: return "EncryptionTypeMismatch";
    case Kind::HeaderTooLarge: return "HeaderTooLarge";
    case Kind::PayloadTooLarge: return "PayloadTooLarge";
    case Kind::Decompression: return "Decompression";
    case Kind::InvalidFileName: return "InvalidFileName";
  }
  return "Internal";
}

// Takes the header by value and moves its strings, lists and content out, so nothing large is
// copied when the caller moves its header in.
StreamInfo StreamInfo::from_header(vp::Header h) {
  StreamInfo info;
  // A number other than 0 or 1 is kept as Unrecognized rather than taken for uncompressed, so that
  // a caller can tell it apart.
  info.compression = h.compression == 0   ? Compression::None
                     : h.compression == 1 ? Compression::DeflateRaw
                                          : Compression::Unrecognized;
  info.content_info = std::visit(
      runtime::Overloaded{
          [](std::monostate) -> StreamContentInfo { return std::monostate{}; },
          [](vp::header::TextHeader& t) -> StreamContentInfo {
            TextContent c;
            c.attached_stream_ids = std::move(t.value.attached_stream_ids);
            // The header field is a plain string, so empty stands for "no reply"; to_header writes
            // an absent id back as empty.
            if (!t.value.reply_to_stream_id.empty()) {
              c.reply_to_stream_id = std::move(t.value.reply_to_stream_id);
            }
            c.version = t.value.version;
            c.generated = t.value.generated;
            const int32_t op = t.value.operation_type;
            // The range check comes before the cast, so operation_type holds one of the values 0
            // to 3; a header with 7, for example, is read as Create.
            c.operation_type =
                op >= 0 && op <= 3 ? static_cast<StreamOperationType>(op) : StreamOperationType::Create;
            return c;
          },
          [](vp::header::ByteHeader& b) -> StreamContentInfo { return ByteContent{std::move(b.value.name)}; },
      },
      h.content_header);
  info.total_length = h.total_length;
  info.stream_id = std::move(h.stream_id);
  info.topic = std::move(h.topic);
  info.mime_type = std::move(h.mime_type);
  info.inline_content = std::move(h.inline_content);
  info.attributes = std::move(h.attributes);
  info.timestamp = h.timestamp;
  return info;
}

// Copies every field, so the StreamInfo stays usable after its header was built, for instance just
// to measure it.
vp::Header StreamInfo::to_header() const {
  vp::Header h;
  h.stream_id = stream_id;
  h.timestamp = timestamp;
  h.topic = topic;
  h.mime_type = mime_type;
  h.total_length = total_length;
  // StreamInfo holds no encryption type, so the header gets 0; on the reading side the type is
  // passed to from_stream_info separately.
  h.encryption_type = 0;
  h.attributes = attributes;
  h.inline_content = inline_content;
  // Only DeflateRaw is written as 1. Unrecognized does not keep its original number and is written
  // as 0.
  h.compression = compression == Compression::DeflateRaw ? 1 : 0;
  h.content_header = std::visit(
      runtime::Overloaded{
          [](std::monostate) -> vp::header::ContentHeader { return std::monostate{}; },
          [](const TextContent& t) -> vp::header::ContentHeader {
            vp::TextHeader th;
            th.operation_type = static_cast<int32_t>(t.operation_type);
            th.version = t.version;
            th.reply_to_stream_id = t.reply_to_stream_id.value_or("");
            th.attached_stream_ids = t.attached_stream_ids;
            th.generated = t.generated;
            return vp::header::TextHeader{std::move(th)};
          },
          [](const ByteContent& b) -> vp::header::ContentHeader {
            return vp::header::ByteHeader{vp::ByteHeader{b.name}};
          },
      },
      content_info);
  return h;
}

// Encodes the length of a whole packet, so the destination identities count against the limit too:
// a small header with a long recipient list may not fit. Exactly 15000 bytes still fits.
bool header_fits(const vp::Header& header, const std::vector<std::string>& destinations) {
  vp::DataPacket p;
  p.value = vp::data_packet::StreamHeader{header};
  p.destination_identities = destinations;
  return p.encoded_len() <= kMaxPacketBytes;
}

// An empty result means the header fits, so a caller tests for a value to detect failure.
std::optional<StreamError> check_header_size(const StreamInfo& info, const std::vector<std::string>& destinations) {
  if (header_fits(info.to_header(), destinations)) return std::nullopt;
  return StreamError(StreamError::Kind::HeaderTooLarge);
}

vp::DataPacket build_header_packet(vp::Header header, std::vector<std::string> destinations) {
  vp::DataPacket p;
  p.value = vp::data_packet::StreamHeader{std::move(header)};
  p.destination_identities = std::move(destinations);
  return p;
}

// Neither the destinations nor the content size are dealt with here: the caller addresses the
// packet and keeps the content within kMaxPacketBytes.
vp::DataPacket build_chunk_packet(std::string stream_id, uint64_t chunk_index, Bytes content) {
  vp::Chunk c;
  c.stream_id = std::move(stream_id);
  c.chunk_index = chunk_index;
  c.content = std::move(content);
  vp::DataPacket p;
  p.value = vp::data_packet::StreamChunk{std::move(c)};
  return p;
}

// An absent reason and an empty one give the same trailer, as do absent and empty attributes, so
// the receiver cannot tell them apart. As with chunks, destinations are left for the caller to
// set.
vp::DataPacket build_trailer_packet(std::string stream_id, std::optional<std::string> reason,
                                    std::optional<Attributes> attributes) {
  vp::Trailer t;
  t.stream_id = std::move(stream_id);
  t.reason = std::move(reason).value_or("");
  t.attributes = std::move(attributes).value_or(Attributes{});
  vp::DataPacket p;
  p.value = vp::data_packet::StreamTrailer{std::move(t)};
  return p;
}

}  // namespace velmora::data_stream
