/*
 * Plain value records that own their contents. Requests nest smaller records: an update list holds
 * per-track updates with optional options, and storing and fetching a blob share one key type.
 */
#pragma once
// The data-track and data-blob requests, and the blob records the service also sends back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/messages/message.h"
#include "protocol/messages/records.h"

namespace velmora_protocol {

struct PublishDataTrackRequest {
  uint32_t pub_handle = 0;
  std::string name;
  // Holds the raw number, so a value the enumeration doesn't list is kept rather than rejected.
  int32_t encryption = 0;  // EncryptionType
  std::optional<DataTrackFrameEncoding> frame_encoding;
  std::optional<DataTrackSchemaId> schema;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct UnpublishDataTrackRequest {
  uint32_t pub_handle = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct DataSubscriptionOptions {
  // Optional so that an explicit 0 differs from no value given.
  std::optional<uint32_t> value;
  VX_PROTOCOL_RECORD_OPERATIONS
};

struct DataSubscriptionUpdate {
  std::string track_sid;
  bool subscribe = false;
  std::optional<DataSubscriptionOptions> options;
  VX_PROTOCOL_RECORD_OPERATIONS
};

struct UpdateDataSubscription {
  std::vector<DataSubscriptionUpdate> updates;
  VX_PROTOCOL_RECORD_OPERATIONS
};

namespace data_blob_key {
struct Generic {
  std::string value;
};
struct SchemaId {
  DataTrackSchemaId value;
};
using Key = std::variant<std::monostate, Generic, SchemaId>;
}  // namespace data_blob_key

struct DataBlobKey {
  // Starts as std::monostate, meaning no key kind is set; reading field 1 selects Generic and
  // field 2 SchemaId.
  data_blob_key::Key key;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct DataBlob {
  // A repeated key field merges into the existing key instead of replacing it.
  std::optional<DataBlobKey> key;
  Bytes contents;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct StoreDataBlobRequest {
  uint32_t request_id = 0;
  std::optional<DataBlob> blob;
  VX_PROTOCOL_RECORD_OPERATIONS
};

struct GetDataBlobRequest {
  uint32_t request_id = 0;
  std::string string_2;
  std::optional<DataBlobKey> key;
  VX_PROTOCOL_RECORD_OPERATIONS
};

}  // namespace velmora_protocol
