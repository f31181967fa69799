#pragma once
// The join request that the signal client puts into its connect URL (v1 path), with its wrapper and
// the records inside it. Written by the same rules as every request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/message.h"
#include "protocol/messages/signal_request.h"

namespace velmora_protocol {

// Fields 7 to 10 (four texts) are never set by this client and are left out of the record.
struct ClientInfo {
  int32_t sdk = 0;  // the SDK kind number
  std::string version;
  int32_t protocol = 0;
  std::string os;
  std::string os_version;
  std::string device_model;
  std::string other_sdks;
  int32_t client_protocol = 0;
  std::vector<int32_t> capabilities;  // ClientCapability
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct ConnectionSettings {
  bool auto_subscribe = false;
  bool adaptive_stream = false;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct JoinRequest {
  std::optional<ClientInfo> client_info;
  std::optional<ConnectionSettings> connection_settings;
  StringMap attributes;
  std::optional<SessionDescription> publisher_offer;
  bool reconnect = false;
  int32_t reconnect_reason = 0;
  std::string participant_sid;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct JoinRequestWrapper {
  int32_t compression = 0;  // 1: join_request is gzip-compressed
  Bytes join_request;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

}  // namespace velmora_protocol
