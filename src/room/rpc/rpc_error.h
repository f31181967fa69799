// What the call server and client share: the call error with its built-in codes and size limits, the
// stream topics and attributes of version 2, and what a call needs from the room.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/data_stream/outgoing.h"
#include "protocol/messages/data_packet.h"
#include "room/error/room_error.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace velmora::room::rpc {

namespace vp = velmora_protocol;

inline constexpr std::size_t kMaxMessageBytes = 256;
inline constexpr std::size_t kMaxDataBytes = 15360;
inline constexpr runtime::Duration kDefaultResponseTimeout = std::chrono::milliseconds(15000);
inline constexpr std::size_t kMaxPayloadBytes = 15360;  // version 1 answers
// The text of a version 2 request: at most what a call may carry, read within a bounded time.
inline constexpr std::size_t kMaxRequestBytes = kMaxPayloadBytes;
inline constexpr runtime::Duration kRequestReadLimit = kDefaultResponseTimeout;
inline constexpr uint32_t kPacketVersion = 1;
inline constexpr uint32_t kStreamVersion = 2;

inline constexpr const char* kRequestTopic = "vx.rpc_request";
inline constexpr const char* kResponseTopic = "vx.rpc_response";
inline constexpr const char* kAttrRequestId = "vx.rpc_request_id";
inline constexpr const char* kAttrMethod = "vx.rpc_request_method";
inline constexpr const char* kAttrResponseTimeoutMs = "vx.rpc_request_response_timeout_ms";
inline constexpr const char* kAttrVersion = "vx.rpc_request_version";

enum BuiltInCode : uint32_t {
  kMethodNotSupported = 1400,
  kUnsupportedVersion = 1404,
  kApplicationError = 1500,
  kResponsePayloadTooLarge = 1504,
  kSendFailed = 1505,
};

// The longest prefix of whole characters of `text` that is at most `max_bytes` long.
std::string truncate_to_byte_len(std::string_view text, std::size_t max_bytes);

struct RpcError {
  uint32_t code = 0;
  std::string message;
  std::optional<std::string> data;

  // Message cut to 256 bytes and data to 15360, on whole characters.
  static RpcError truncated(uint32_t code, std::string message, std::optional<std::string> data);
  // The built-in errors with their fixed messages.
  static RpcError built_in(BuiltInCode code, std::optional<std::string> data = std::nullopt);
  vp::RpcError to_proto() const;
  bool operator==(const RpcError&) const = default;
};

using RpcResult = runtime::Outcome<std::string, RpcError>;

// Decimal attribute values: one leading '+', digits only, no overflow; none when unusable.
std::optional<uint64_t> parse_decimal_u64(std::string_view value);
std::optional<uint32_t> parse_decimal_u32(std::string_view value);
// The request attributes of a version 2 call as the server reads them.
struct StreamRequestAttributes {
  std::string request_id;
  std::string method;
  runtime::Duration response_timeout = kDefaultResponseTimeout;
  uint32_t version = 0;
  static StreamRequestAttributes read(const data_stream::Attributes& attributes);
};

// What calls need from the room: publishing a call packet on the reliable data channel (the room
// fills in the local identity and sid), and its outgoing streams for version 2 answers.
class RpcRoom {
 public:
  virtual ~RpcRoom() = default;
  virtual runtime::Task<RoomResult<void>> publish_rpc_packet(vp::DataPacket packet) = 0;
  virtual data_stream::OutgoingStreamManager& outgoing_streams() = 0;
};

// The envelope of every call packet: the value, and one destination.
vp::DataPacket rpc_packet(vp::data_packet::Value value, std::string destination_identity);

}  // namespace velmora::room::rpc
