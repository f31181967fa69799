/*
 * Converts data track records between the signal messages and this layer's own types, checks a
 * frame encoding against its schema, and writes debug text. Incoming conversions validate handles,
 * encryption and sids and stop at the first bad value, so a batch is converted whole or not at
 * all. Outgoing ones take records that are already valid and cannot fail. Encodings pass through
 * an integer index that the enums, the name tables and the protocol numbers share, so their order
 * must stay in step.
 */
#include "data/data_track/info.h"

#include <array>

#include "protocol/messages/enums.h"
#include "runtime/overloaded.h"

namespace velmora::data_track {
namespace vp = velmora_protocol;
using vp::FmtResult;
using vp::TextSink;

namespace {

// Indexed by the integer value of FrameEncodingKind, so the entries must keep the order of that
// enum.
constexpr std::array<const char*, 9> kFrameNames = {"Ros1", "Cdr", "Protobuf", "Flatbuffer", "Cbor",
                                                   "Msgpack", "Json", "Other", "Custom"};
// Same rule as above, for SchemaEncodingKind.
constexpr std::array<const char*, 9> kSchemaNames = {"Protobuf", "Flatbuffer", "Ros1Msg", "Ros2Msg", "Ros2Idl",
                                                    "OmgIdl", "JsonSchema", "Other", "Custom"};
// Both enums have seven named kinds, then Other and Custom, which lets one pair of constants and
// one template serve both. A kind added to either enum moves these positions and the 1 to 7 range
// below.
constexpr int kOtherIndex = 7;
constexpr int kCustomIndex = 8;

// The free text is written only for Custom; for other kinds it is ignored, even if it is set.
FmtResult write_named(TextSink& sink, const char* name, bool custom, const std::string& text) {
  if (!custom) return vp::text::write(sink, name);
  return vp::text::write_kind(sink, name, [&](TextSink& s) { return vp::text::write_quoted(s, text); });
}

// Protocol oneof (monostate / WellKnown / Custom) to (index, custom text).
template <class Value, class WellKnown, class CustomT>
std::pair<int, std::string> index_from(const Value& value) {
  using Result = std::pair<int, std::string>;
  return std::visit(runtime::Overloaded{
                        [](std::monostate) { return Result{kOtherIndex, {}}; },
                        [](const WellKnown& w) {
                          // Protocol numbers start at 1 and the index at 0: 3 becomes index 2,
                          // which is Protobuf for frames and Ros1Msg for schemas. An unknown
                          // number such as 12 becomes Other, so the number itself is lost and
                          // would go out again as 0.
                          if (w.value >= 1 && w.value <= 7) return Result{w.value - 1, {}};
                          return Result{kOtherIndex, {}};
                        },
                        [](const CustomT& c) { return Result{kCustomIndex, c.value}; },
                    },
                    value);
}

FrameEncoding frame_from(const vp::DataTrackFrameEncoding& e) {
  namespace f = vp::data_track_frame_encoding;
  auto [i, text] = index_from<f::Value, f::WellKnown, f::Custom>(e.value);
  // The cast is valid because index_from yields only 0 to 8, the range of the enum.
  return FrameEncoding{static_cast<FrameEncodingKind>(i), std::move(text)};
}
SchemaEncoding schema_encoding_from(const vp::DataTrackSchemaEncoding& e) {
  namespace f = vp::data_track_schema_encoding;
  auto [i, text] = index_from<f::Value, f::WellKnown, f::Custom>(e.value);
  return SchemaEncoding{static_cast<SchemaEncodingKind>(i), std::move(text)};
}

vp::DataTrackFrameEncoding frame_to(const FrameEncoding& e) {
  namespace f = vp::data_track_frame_encoding;
  vp::DataTrackFrameEncoding out;
  int i = static_cast<int>(e.kind);
  if (i == kCustomIndex) out.value = f::Custom{e.custom};
  else out.value = f::WellKnown{i == kOtherIndex ? 0 : i + 1};
  return out;
}
vp::DataTrackSchemaEncoding schema_encoding_to(const SchemaEncoding& e) {
  namespace f = vp::data_track_schema_encoding;
  vp::DataTrackSchemaEncoding out;
  int i = static_cast<int>(e.kind);
  if (i == kCustomIndex) out.value = f::Custom{e.custom};
  else out.value = f::WellKnown{i == kOtherIndex ? 0 : i + 1};
  return out;
}

// Yields Gcm or None only; the incoming side refuses Custom, so no record here can stand for it.
int32_t encryption_of(bool uses_e2ee) {
  return static_cast<int32_t>(uses_e2ee ? vp::EncryptionType::Gcm : vp::EncryptionType::None);
}

template <class T>
Result<T> failure(std::string text) {
  return Result<T>::failure(Error{std::move(text)});
}

}  // namespace

FmtResult FrameEncoding::fmt_debug(TextSink& sink) const {
  return write_named(sink, kFrameNames[static_cast<int>(kind)], kind == FrameEncodingKind::Custom, custom);
}
FmtResult SchemaEncoding::fmt_debug(TextSink& sink) const {
  return write_named(sink, kSchemaNames[static_cast<int>(kind)], kind == SchemaEncodingKind::Custom, custom);
}
// Nests the encoding through its own fmt_debug, so a custom encoding shows its text here too.
FmtResult DataTrackSchemaId::fmt_debug(TextSink& sink) const {
  return vp::text::RecordWriter(sink, "DataTrackSchemaId")
      .field("name", [&](TextSink& s) { return vp::text::write_quoted(s, name); })
      .field("encoding", [&](TextSink& s) { return encoding.fmt_debug(s); })
      .finish();
}

FmtResult DataTrackOptions::fmt_debug(TextSink& sink) const {
  return vp::text::RecordWriter(sink, "DataTrackOptions")
      .field("name", [&](TextSink& s) { return vp::text::write_quoted(s, name); })
      .field("schema",
             [&](TextSink& s) {
               if (!schema) return vp::text::write(s, "None");
               return vp::text::write_kind(s, "Some", [&](TextSink& in) { return schema->fmt_debug(in); });
             })
      .field("frame_encoding",
             [&](TextSink& s) {
               if (!frame_encoding) return vp::text::write(s, "None");
               return vp::text::write_kind(s, "Some", [&](TextSink& in) { return frame_encoding->fmt_debug(in); });
             })
      .finish();
}
std::string DataTrackOptions::debug() const {
  vp::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

// Two absent schemas are equal, one absent and one present are not. The first test also keeps a
// null pointer from being dereferenced in the second.
bool same_schema(const SchemaPtr& a, const SchemaPtr& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Only two kinds carry a detail, in parentheses, for example InvalidSchema(Incompatible). The
// tables are indexed by enum value and must follow the order of Kind and SchemaError.
std::string PublishError::debug() const {
  static constexpr std::array<const char*, 8> names = {"NotAllowed", "DuplicateName", "InvalidName", "Timeout",
                                                      "LimitReached", "Disconnected", "InvalidSchema", "Internal"};
  static constexpr std::array<const char*, 3> schema_names = {"MissingFrameEncoding", "MissingSchemaId", "Incompatible"};
  std::string out = names[static_cast<int>(kind)];
  if (kind == Kind::InvalidSchema) out += std::string("(") + schema_names[static_cast<int>(schema_error)] + ")";
  if (kind == Kind::Internal) out += "(" + vp::text::quoted_text(internal.text) + ")";
  return out;
}

// An empty result means the pair is accepted. Cdr with Ros2Idl passes, Cdr with JsonSchema is
// Incompatible, and Cdr without a schema is MissingSchemaId.
std::optional<SchemaError> check_schema(const std::optional<FrameEncoding>& encoding, const SchemaPtr& schema) {
  using F = FrameEncodingKind;
  using S = SchemaEncodingKind;
  if (!encoding) {
    // A schema means nothing without a frame encoding, but leaving out both is allowed.
    if (schema) return SchemaError::MissingFrameEncoding;
    return std::nullopt;
  }
  const F f = encoding->kind;
  // These four cannot go without a schema. Json may have one or not, and the remaining kinds need
  // none.
  const bool needs_schema = f == F::Ros1 || f == F::Cdr || f == F::Protobuf || f == F::Flatbuffer;
  if (!schema) return needs_schema ? std::optional(SchemaError::MissingSchemaId) : std::nullopt;
  const S s = schema->encoding.kind;
  bool accepted = false;
  switch (f) {
    case F::Ros1: accepted = s == S::Ros1Msg; break;
    case F::Cdr: accepted = s == S::Ros2Msg || s == S::Ros2Idl || s == S::OmgIdl; break;
    case F::Protobuf: accepted = s == S::Protobuf; break;
    case F::Flatbuffer: accepted = s == S::Flatbuffer; break;
    case F::Cbor:
    // Reached only when a schema is present, so these two formats are accepted solely without one.
    case F::Msgpack: accepted = false; break;
    case F::Json: accepted = s == S::JsonSchema; break;
    case F::Other:
    // The layer cannot judge a format it has no name for, so whatever schema comes with it is
    // accepted.
    case F::Custom: accepted = true; break;
  }
  if (!accepted) return SchemaError::Incompatible;
  return std::nullopt;
}

// The pointer must not be null, as it is dereferenced untested; both callers in this file check it
// first. The schema is copied, since other holders may share it.
vp::DataTrackSchemaId DataTrackSchemaId::to_protocol(std::shared_ptr<const DataTrackSchemaId> schema) {
  vp::DataTrackSchemaId out;
  out.name = schema->name;
  out.encoding = schema_encoding_to(schema->encoding);
  return out;
}

// Takes the message by value so that its strings can be moved out. The checks run in the order
// handle, encryption, sid, and the first that fails supplies the error text.
Result<DataTrackInfo> data_track_info_from_protocol(vp::DataTrackInfo info) {
  auto handle = Handle::from_u32(info.pub_handle);
  if (!handle) return failure<DataTrackInfo>(handle.error().text());
  bool uses_e2ee = false;
  switch (vp::encryption(info)) {
    case vp::EncryptionType::None: break;
    case vp::EncryptionType::Gcm: uses_e2ee = true; break;
    // Custom encryption cannot be expressed by the uses_e2ee flag, so the record is refused rather
    // than taken as encrypted or plain.
    case vp::EncryptionType::Custom: return failure<DataTrackInfo>("Unsupported E2EE type: Custom");
  }
  std::optional<FrameEncoding> frame_encoding;
  if (info.frame_encoding) frame_encoding = frame_from(*info.frame_encoding);
  auto sid = DataTrackSid::parse(std::move(info.sid));
  if (!sid) return failure<DataTrackInfo>(std::string(DataTrackSidError::text()));
  SchemaPtr schema;
  if (info.schema) {
    SchemaEncoding enc;
    // A schema without an encoding keeps the default, Other. A missing frame encoding, in
    // contrast, stays absent, and check_schema tells absent from Other.
    if (info.schema->encoding) enc = schema_encoding_from(*info.schema->encoding);
    schema = std::make_shared<const DataTrackSchemaId>(DataTrackSchemaId{std::move(info.schema->name), std::move(enc)});
  }
  // Creates the one sid cell that later copies of this record share, so replacing the sid through
  // one copy shows in all of them.
  return Result<DataTrackInfo>::success(DataTrackInfo{std::make_shared<SidCell>(std::move(sid).value()), handle.value(),
                                                      std::move(info.name), uses_e2ee, std::move(schema),
                                                      std::move(frame_encoding)});
}

// Builds a map from participant identity to tracks. One invalid track fails the whole call, so the
// caller never gets a partial update.
Result<PublicationUpdates> publication_updates_from_participants(std::vector<vp::ParticipantInfo> participants,
                                                                 const std::optional<std::string>& local_identity) {
  PublicationUpdates out;
  for (auto& participant : participants) {
    // The local participant's own tracks are left out; with no local identity given, nobody is
    // skipped.
    if (local_identity && participant.identity == *local_identity) continue;
    std::vector<DataTrackInfo> tracks;
    for (auto& track : std::exchange(participant.data_tracks, {})) {
      auto info = data_track_info_from_protocol(std::move(track));
      if (!info) return Result<PublicationUpdates>::failure(info.error());
      tracks.push_back(std::move(info).value());
    }
    // A participant without tracks still gets an entry, with an empty list. If an identity occurs
    // twice, the later entry replaces the earlier one.
    out.insert_or_assign(participant.identity, std::move(tracks));
  }
  return Result<PublicationUpdates>::success(std::move(out));
}

Result<std::unordered_map<Handle, DataTrackSid>> subscriber_handles_from_signal(vp::DataTrackSubscriberHandles message) {
  using R = Result<std::unordered_map<Handle, DataTrackSid>>;
  std::unordered_map<Handle, DataTrackSid> out;
  // The map key is the subscriber handle and comes as a plain number, so it needs the same check
  // as a publisher's handle; key 0 or 65536 fails the whole message.
  for (auto& [key, entry] : message.sub_handles) {
    auto handle = Handle::from_u32(key);
    if (!handle) return R::failure(Error{handle.error().text()});
    auto sid = DataTrackSid::parse(std::move(entry.track_sid));
    if (!sid) return R::failure(Error{std::string(DataTrackSidError::text())});
    out.insert_or_assign(handle.value(), std::move(sid).value());
  }
  return R::success(std::move(out));
}

Result<std::pair<Handle, DataTrackInfo>> sfu_publish_response_from_signal(vp::PublishDataTrackResponse response) {
  using R = Result<std::pair<Handle, DataTrackInfo>>;
  if (!response.info) return R::failure(Error{"Missing info"});
  auto info = data_track_info_from_protocol(std::move(*response.info));
  if (!info) return R::failure(info.error());
  // Copied out before the record is moved into the result.
  Handle handle = info.value().pub_handle;
  return R::success({handle, std::move(info).value()});
}

// Checks the handle alone: the sid and encryption of a track that is going away are not looked at.
Result<Handle> sfu_unpublish_response_from_signal(const vp::UnpublishDataTrackResponse& response) {
  if (!response.info) return Result<Handle>::failure(Error{"Missing info"});
  auto handle = Handle::from_u32(response.info->pub_handle);
  if (!handle) return Result<Handle>::failure(Error{handle.error().text()});
  return Result<Handle>::success(handle.value());
}

// Returns nothing when the response answers another kind of request or names no valid handle,
// since the error could not then be matched to a pending publish.
std::optional<std::pair<Handle, PublishError>> sfu_publish_error_from_response(const vp::RequestResponse& response) {
  auto* publish = std::get_if<vp::request_response::PublishDataTrack>(&response.request);
  if (!publish) return std::nullopt;
  auto handle = Handle::from_u32(publish->value.pub_handle);
  if (!handle) return std::nullopt;
  PublishError error;
  switch (vp::reason(response)) {
    case vp::RequestResponseReason::NotAllowed: error.kind = PublishError::Kind::NotAllowed; break;
    case vp::RequestResponseReason::DuplicateName: error.kind = PublishError::Kind::DuplicateName; break;
    case vp::RequestResponseReason::InvalidName: error.kind = PublishError::Kind::InvalidName; break;
    default:
      // Reasons without a kind of their own become Internal and keep the service's message, as in
      // "SFU rejected: " followed by that text.
      error.kind = PublishError::Kind::Internal;
      error.internal = Error{"SFU rejected: " + response.message};
  }
  return std::pair{handle.value(), std::move(error)};
}

vp::PublishDataTrackRequest publish_request_from_output(const SfuPublishRequest& request) {
  vp::PublishDataTrackRequest out;
  out.pub_handle = request.handle.value();
  out.name = request.name;
  out.encryption = encryption_of(request.uses_e2ee);
  // An absent encoding or schema is left unset in the message, so it is not confused with Other.
  if (request.frame_encoding) out.frame_encoding = frame_to(*request.frame_encoding);
  if (request.schema) out.schema = DataTrackSchemaId::to_protocol(request.schema);
  return out;
}

vp::DataTrackInfo published_track_for_sync(DataTrackInfo info) {
  vp::DataTrackInfo out;
  // Reads the shared cell at this moment, so a sid replaced after a republish is the one sent. The
  // record's sid pointer must not be null.
  out.sid = info.current_sid().str();
  out.name = std::move(info.name);
  out.pub_handle = info.pub_handle.value();
  out.encryption = encryption_of(info.uses_e2ee);
  if (info.frame_encoding) out.frame_encoding = frame_to(*info.frame_encoding);
  if (info.schema) out.schema = DataTrackSchemaId::to_protocol(std::move(info.schema));
  return out;
}

}  // namespace velmora::data_track
