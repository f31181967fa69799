// The record of a published data track, its encodings and schema, the publish options and errors, and
// the conversions between them and the signal messages.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "data/data_track/handle.h"
#include "protocol/messages/data_track_requests.h"
#include "protocol/messages/records.h"
#include "protocol/messages/responses.h"
#include "protocol/text/text_sink.h"
#include "runtime/outcome.h"
#include "runtime/thread_safety.h"

namespace velmora::data_track {

// A general error value: its text, and the text of its cause when it has one.
struct Error {
  Error() = default;
  Error(std::string text_, std::string cause_ = {}) : text(std::move(text_)), cause(std::move(cause_)) {}
  std::string text;
  std::string cause;
  bool operator==(const Error&) const = default;
};
template <class T>
using Result = runtime::Outcome<T, Error>;

// A closed enumeration with a free-text escape; protocol values 1 to 7 are the named variants in this
// order, `Other` is 0.
enum class FrameEncodingKind { Ros1, Cdr, Protobuf, Flatbuffer, Cbor, Msgpack, Json, Other, Custom };
enum class SchemaEncodingKind { Protobuf, Flatbuffer, Ros1Msg, Ros2Msg, Ros2Idl, OmgIdl, JsonSchema, Other, Custom };

struct FrameEncoding {
  FrameEncodingKind kind = FrameEncodingKind::Other;
  std::string custom;  // Custom only
  bool operator==(const FrameEncoding&) const = default;
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
};

struct SchemaEncoding {
  SchemaEncodingKind kind = SchemaEncodingKind::Other;
  std::string custom;
  bool operator==(const SchemaEncoding&) const = default;
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
};

struct DataTrackSchemaId {
  std::string name;
  SchemaEncoding encoding;
  bool operator==(const DataTrackSchemaId&) const = default;
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  static velmora_protocol::DataTrackSchemaId to_protocol(std::shared_ptr<const DataTrackSchemaId> schema);
};
using SchemaPtr = std::shared_ptr<const DataTrackSchemaId>;

// Equal schemas, compared by value (either may be absent).
bool same_schema(const SchemaPtr& a, const SchemaPtr& b);

struct DataTrackOptions {
  std::string name;
  std::optional<FrameEncoding> frame_encoding;
  SchemaPtr schema;
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug() const;
};

// A sid that every holder of the record (and of its copies) shares; replaced under the write lock.
class SidCell {
 public:
  explicit SidCell(DataTrackSid sid) : sid_(std::move(sid)) {}
  DataTrackSid get() const {
    runtime::BlockingSharedLock lock(mutex_);
    return sid_;
  }
  void set(DataTrackSid sid) {
    runtime::BlockingLock lock(mutex_);
    sid_ = std::move(sid);
  }

 private:
  // Replaced by the local and the remote manager's tasks (a new sid from the service), read by every
  // holder.
  mutable runtime::BlockingSharedMutex mutex_;
  DataTrackSid sid_ VX_GUARDED_BY(mutex_);
};

struct DataTrackInfo {
  std::shared_ptr<SidCell> sid;
  Handle pub_handle;
  std::string name;
  bool uses_e2ee = false;
  SchemaPtr schema;
  std::optional<FrameEncoding> frame_encoding;

  DataTrackSid current_sid() const { return sid->get(); }
};

enum class SchemaError { MissingFrameEncoding, MissingSchemaId, Incompatible };

struct PublishError {
  enum class Kind { NotAllowed, DuplicateName, InvalidName, Timeout, LimitReached, Disconnected, InvalidSchema, Internal };
  Kind kind = Kind::Internal;
  SchemaError schema_error = SchemaError::MissingFrameEncoding;  // InvalidSchema
  Error internal;                                                // Internal
  std::string debug() const;
  bool operator==(const PublishError&) const = default;
};

// The pair check of a publish request: frame encoding against schema.
std::optional<SchemaError> check_schema(const std::optional<FrameEncoding>& encoding, const SchemaPtr& schema);

// Incoming conversions.
Result<DataTrackInfo> data_track_info_from_protocol(velmora_protocol::DataTrackInfo info);
using PublicationUpdates = std::map<std::string, std::vector<DataTrackInfo>>;
Result<PublicationUpdates> publication_updates_from_participants(std::vector<velmora_protocol::ParticipantInfo> participants,
                                                                 const std::optional<std::string>& local_identity);
Result<std::unordered_map<Handle, DataTrackSid>> subscriber_handles_from_signal(
    velmora_protocol::DataTrackSubscriberHandles message);
Result<std::pair<Handle, DataTrackInfo>> sfu_publish_response_from_signal(velmora_protocol::PublishDataTrackResponse response);
Result<Handle> sfu_unpublish_response_from_signal(const velmora_protocol::UnpublishDataTrackResponse& response);
std::optional<std::pair<Handle, PublishError>> sfu_publish_error_from_response(const velmora_protocol::RequestResponse& response);

// Outgoing conversions.
struct SfuPublishRequest {
  Handle handle;
  std::string name;
  std::optional<FrameEncoding> frame_encoding;
  SchemaPtr schema;
  bool uses_e2ee = false;
};
velmora_protocol::PublishDataTrackRequest publish_request_from_output(const SfuPublishRequest& request);
velmora_protocol::DataTrackInfo published_track_for_sync(DataTrackInfo info);

}  // namespace velmora::data_track
