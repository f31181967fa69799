/*
 * Holds each message as plain values: nested records sit inside std::optional or std::vector, so
 * copying a holder copies its whole tree. A holder calls encoded_len on a nested record for the
 * length prefix and then encode_raw for the body, so a record must not change while it is being
 * written. Declaration order matters, as std::optional needs a complete type: TimedVersion comes
 * before TrackInfo, and TrackInfo before TrackPublishedResponse. Enumeration numbers stay raw in
 * the members, and the inline functions at the end give typed views of some of them.
 */
#pragma once
// Room, participant and track records, and the small records that travel in both directions.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/messages/enums.h"
#include "protocol/messages/message.h"

namespace velmora_protocol {

struct TimedVersion {
  int64_t unix_micro = 0;
  // Sign-extended to 64 bits when written, so a negative value takes ten bytes after its key,
  // while 0 leaves out the key as well.
  int32_t ticks = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct Codec {
  std::string mime;
  std::string fmtp_line;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct VideoLayer {
  int32_t quality = 0;  // VideoQuality
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate = 0;
  uint32_t ssrc = 0;
  int32_t spatial_layer = 0;
  std::string rid;
  uint32_t repair_ssrc = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

namespace data_track_frame_encoding {
struct WellKnown {
  int32_t value = 0;  // DataTrackFrameEncodingKind
};
struct Custom {
  std::string value;
};
using Value = std::variant<std::monostate, WellKnown, Custom>;
}  // namespace data_track_frame_encoding

// A fresh record holds std::monostate and writes nothing. A chosen kind is written even at its
// default: WellKnown{0} gives the two bytes 0x08 0x00, which keeps it distinct from no choice.
struct DataTrackFrameEncoding {
  data_track_frame_encoding::Value value;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

namespace data_track_schema_encoding {
struct WellKnown {
  int32_t value = 0;  // DataTrackSchemaEncodingKind
};
struct Custom {
  std::string value;
};
using Value = std::variant<std::monostate, WellKnown, Custom>;
}  // namespace data_track_schema_encoding

struct DataTrackSchemaEncoding {
  data_track_schema_encoding::Value value;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct DataTrackSchemaId {
  std::string name;
  // Absent writes nothing; present but empty still writes the key and a zero length, the bytes
  // 0x12 0x00.
  std::optional<DataTrackSchemaEncoding> encoding;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct DataTrackInfo {
  uint32_t pub_handle = 0;
  std::string sid;
  std::string name;
  int32_t encryption = 0;  // EncryptionType
  std::optional<DataTrackFrameEncoding> frame_encoding;
  std::optional<DataTrackSchemaId> schema;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct SimulcastCodecInfo {
  std::string mime_type;
  std::string mid;
  std::string cid;
  // Written as one length-prefixed field per element, in vector order; an all-default layer still
  // writes its key and a zero length, so the element count is kept.
  std::vector<VideoLayer> layers;
  int32_t video_layer_mode = 0;  // VideoLayerMode
  std::string sdp_cid;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct TrackInfo {
  std::string sid;
  int32_t type = 0;  // TrackType
  std::string name;
  bool muted = false;
  uint32_t width = 0;
  uint32_t height = 0;
  bool simulcast = false;
  bool disable_dtx = false;
  int32_t source = 0;  // TrackSource
  std::vector<VideoLayer> layers;
  std::string mime_type;
  std::string mid;
  std::vector<SimulcastCodecInfo> codecs;
  bool stereo = false;
  bool disable_red = false;
  int32_t encryption = 0;  // EncryptionType
  std::string stream;
  std::optional<TimedVersion> version;
  // Packed into one field, with 0 kept as an element: {0, 2} has a body of two bytes. An empty
  // vector writes nothing.
  std::vector<int32_t> audio_features;           // AudioTrackFeature
  int32_t backup_codec_policy = 0;               // BackupCodecPolicy
  std::vector<int32_t> packet_trailer_features;  // PacketTrailerFeature
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

// Members in printing order; written in field-number order.
struct ParticipantPermission {
  bool can_subscribe = false;
  bool can_publish = false;
  bool can_publish_data = false;
  // Fourth here but field 9 in the table, so it is written after hidden and recorder; moving a
  // member in this struct changes no bytes.
  std::vector<int32_t> can_publish_sources;  // TrackSource
  bool hidden = false;
  bool recorder = false;
  bool can_update_metadata = false;
  bool agent = false;
  bool can_subscribe_metrics = false;
  bool can_manage_agent_session = false;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

// Members in printing order; written in field-number order.
struct ParticipantInfo {
  std::string sid;
  std::string identity;
  int32_t state = 0;  // ParticipantState
  std::vector<TrackInfo> tracks;
  std::string metadata;
  int64_t joined_at = 0;
  // Field 17, written well after joined_at (field 6); neither is derived from the other here.
  int64_t joined_at_ms = 0;
  std::string name;
  uint32_t version = 0;
  std::optional<ParticipantPermission> permission;
  std::string region;
  bool is_publisher = false;
  int32_t kind = 0;  // ParticipantKind
  // Entries are written in hash order, so equal maps may give different bytes; compare the
  // contents, not the encodings.
  StringMap attributes;
  int32_t disconnect_reason = 0;      // DisconnectReason
  std::vector<int32_t> kind_details;  // ParticipantKindDetail
  std::vector<DataTrackInfo> data_tracks;
  int32_t client_protocol = 0;
  std::vector<int32_t> capabilities;  // ClientCapability
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

// Members in printing order; written in field-number order.
struct Room {
  std::string sid;
  std::string name;
  uint32_t empty_timeout = 0;
  uint32_t departure_timeout = 0;
  uint32_t max_participants = 0;
  int64_t creation_time = 0;
  int64_t creation_time_ms = 0;
  std::string turn_password;
  std::vector<Codec> enabled_codecs;
  std::string metadata;
  uint32_t num_participants = 0;
  uint32_t num_publishers = 0;
  bool active_recording = false;
  std::optional<TimedVersion> version;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct TrackPublishedResponse {
  std::string cid;
  std::optional<TrackInfo> track;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct PublishDataTrackResponse {
  std::optional<DataTrackInfo> info;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

// Typed views of the enumeration fields (value 0 for an unlisted number).
inline TrackType track_type(const TrackInfo& t) {
  // An unlisted number comes back as 0 while t.type still holds it, so pass on the member, not
  // this view, when the number itself must survive.
  return enum_view<TrackType>(t.type);
}
inline TrackSource source(const TrackInfo& t) {
  return enum_view<TrackSource>(t.source);
}
inline EncryptionType encryption(const TrackInfo& t) {
  return enum_view<EncryptionType>(t.encryption);
}
inline EncryptionType encryption(const DataTrackInfo& t) {
  return enum_view<EncryptionType>(t.encryption);
}
inline ParticipantState state(const ParticipantInfo& p) {
  return enum_view<ParticipantState>(p.state);
}
inline ParticipantKind kind(const ParticipantInfo& p) {
  return enum_view<ParticipantKind>(p.kind);
}
inline DisconnectReason disconnect_reason(const ParticipantInfo& p) {
  return enum_view<DisconnectReason>(p.disconnect_reason);
}

}  // namespace velmora_protocol
