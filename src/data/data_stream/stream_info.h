// The packets of a data stream (header, chunks, trailer), the stream information both sides read a
// header through, and the error of every data-stream operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/messages/data_packet.h"

namespace velmora::data_stream {

using Bytes = std::vector<uint8_t>;
// Received content: shares the buffer the packet arrived in.
using SharedBytes = velmora_protocol::SharedBytes;
using Attributes = velmora_protocol::StringMap;
using velmora_protocol::EncryptionType;
using velmora_protocol::StreamOperationType;

// Largest encoded header packet, and largest chunk content, in bytes.
inline constexpr std::size_t kMaxPacketBytes = 15000;

// Where a UTF-8 check failed: the valid prefix's length and, for an invalid sequence, its length
// (absent when the bytes end inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  std::string to_string() const;
  bool operator==(const Utf8Error&) const = default;
};
// None when `bytes` are valid UTF-8. Invalid sequences are measured as maximal subparts.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

class StreamError {
 public:
  enum class Kind {
    AlreadyClosed,
    AbnormalEnd,
    Utf8,
    InvalidHeader,
    MissedChunk,
    LengthExceeded,
    Incomplete,
    SendFailed,
    Io,
    Internal,
    EncryptionTypeMismatch,
    HeaderTooLarge,
    PayloadTooLarge,
    Decompression,
    InvalidFileName,
  };
  StreamError(Kind kind) : kind_(kind) {}  // NOLINT: the plain variants convert
  static StreamError abnormal_end(std::string reason);
  static StreamError utf8(Bytes bytes, Utf8Error error);
  static StreamError io(std::string message);

  Kind kind() const { return kind_; }
  // The reason of AbnormalEnd, the message of Io.
  const std::string& text() const { return text_; }
  const Bytes& utf8_bytes() const { return bytes_; }
  const Utf8Error& utf8_error() const { return utf8_; }

  std::string to_string() const;  // the display text
  std::string debug() const;      // the variant name, with the carried value for three of them
  bool operator==(const StreamError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  Kind kind_;
  std::string text_;
  Bytes bytes_;
  Utf8Error utf8_;
};

enum class Compression { None, DeflateRaw, Unrecognized };

struct ByteContent {
  std::string name;
  bool operator==(const ByteContent&) const = default;
};
struct TextContent {
  std::vector<std::string> attached_stream_ids;
  std::optional<std::string> reply_to_stream_id;
  int32_t version = 0;
  bool generated = false;
  StreamOperationType operation_type = StreamOperationType::Create;
  bool operator==(const TextContent&) const = default;
};
using StreamContentInfo = std::variant<std::monostate, ByteContent, TextContent>;

struct StreamInfo {
  std::optional<uint64_t> total_length;
  std::string stream_id;
  std::string topic;
  std::string mime_type;
  std::optional<Bytes> inline_content;
  StreamContentInfo content_info;
  Attributes attributes;
  int64_t timestamp = 0;
  Compression compression = Compression::None;

  static StreamInfo from_header(velmora_protocol::Header header);
  velmora_protocol::Header to_header() const;
};

// Whether the packet of `header` and `destinations` (every other field at its default) encodes to at
// most 15000 bytes.
bool header_fits(const velmora_protocol::Header& header, const std::vector<std::string>& destinations);
// Success, or HeaderTooLarge.
std::optional<StreamError> check_header_size(const StreamInfo& info, const std::vector<std::string>& destinations);

velmora_protocol::DataPacket build_header_packet(velmora_protocol::Header header,
                                                 std::vector<std::string> destinations);
velmora_protocol::DataPacket build_chunk_packet(std::string stream_id, uint64_t chunk_index, Bytes content);
velmora_protocol::DataPacket build_trailer_packet(std::string stream_id, std::optional<std::string> reason,
                                                  std::optional<Attributes> attributes);

}  // namespace velmora::data_stream
