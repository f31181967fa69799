/*
 * Binds the members of each record to field numbers and printed names at compile time; the wire
 * type follows from the member's C++ type. The length pass and the write pass walk the same tuple,
 * so the computed length matches the bytes appended. The order of entries in a tuple is the order
 * of the bytes, whatever the order of the struct members. A nested record goes through its own
 * encoded_len and encode_raw, which use its own table in turn.
 */
#pragma once
// Field tables of records.h, shared by its .cpp (which derives the writers and readers from them) and
// by the tests that walk every record. Not for other code: it pulls in the table templates.

#include "protocol/messages/field_table.h"
#include "protocol/messages/records.h"

namespace velmora_protocol {

// For example, unix_micro 300 with ticks 0 gives the bytes 0x08 0xAC 0x02: a key, a two-byte
// varint, and nothing for ticks. Keys of fields 1 to 15 take one byte and those of 16 to 21 take
// two, so encryption in TrackInfo starts with 0x80 0x01. Keep the entries in ascending number
// order and do not renumber them, since the name is not written and the number alone tells fields
// apart; gaps, such as 12 in Room, write nothing. VX_E gives the same bytes as VX_F, as len and
// write do not use the enumeration type.
VX_TABLE_DECL(TimedVersion, VX_F(1, unix_micro), VX_F(2, ticks))

VX_TABLE_DECL(Codec, VX_F(1, mime), VX_F(2, fmtp_line))

VX_TABLE_DECL(VideoLayer, VX_E(1, quality, VideoQuality), VX_F(2, width), VX_F(3, height), VX_F(4, bitrate),
              VX_F(5, ssrc), VX_F(6, spatial_layer), VX_F(7, rid), VX_F(8, repair_ssrc))

VX_TABLE_DECL(DataTrackFrameEncoding,
              oneof<&R::value>("value",
                               Alt<1, data_track_frame_encoding::WellKnown, DataTrackFrameEncodingKind>{
                                   "WellKnown"},
                               Alt<2, data_track_frame_encoding::Custom>{"Custom"}))

VX_TABLE_DECL(DataTrackSchemaEncoding,
              oneof<&R::value>("value",
                               Alt<1, data_track_schema_encoding::WellKnown, DataTrackSchemaEncodingKind>{
                                   "WellKnown"},
                               Alt<2, data_track_schema_encoding::Custom>{"Custom"}))

VX_TABLE_DECL(DataTrackSchemaId, VX_F(1, name), VX_F(2, encoding))

VX_TABLE_DECL(DataTrackInfo, VX_F(1, pub_handle), VX_F(2, sid), VX_F(3, name),
              VX_E(4, encryption, EncryptionType), VX_F(5, frame_encoding), VX_F(6, schema))

VX_TABLE_DECL(SimulcastCodecInfo, VX_F(1, mime_type), VX_F(2, mid), VX_F(3, cid), VX_F(4, layers),
              VX_E(5, video_layer_mode, VideoLayerMode), VX_F(6, sdp_cid))

VX_TABLE_DECL(TrackInfo, VX_F(1, sid), VX_N(2, type, "r#type", TrackType), VX_F(3, name), VX_F(4, muted),
              VX_F(5, width), VX_F(6, height), VX_F(7, simulcast), VX_F(8, disable_dtx),
              VX_E(9, source, TrackSource), VX_F(10, layers), VX_F(11, mime_type), VX_F(12, mid),
              VX_F(13, codecs), VX_F(14, stereo), VX_F(15, disable_red), VX_E(16, encryption, EncryptionType),
              VX_F(17, stream), VX_F(18, version), VX_E(19, audio_features, AudioTrackFeature),
              VX_E(20, backup_codec_policy, BackupCodecPolicy),
              VX_E(21, packet_trailer_features, PacketTrailerFeature))

VX_TABLE_DECL(ParticipantPermission, VX_F(1, can_subscribe), VX_F(2, can_publish), VX_F(3, can_publish_data),
              VX_F(7, hidden), VX_F(8, recorder), VX_E(9, can_publish_sources, TrackSource),
              VX_F(10, can_update_metadata), VX_F(11, agent), VX_F(12, can_subscribe_metrics),
              VX_F(13, can_manage_agent_session))

VX_TABLE_DECL(ParticipantInfo, VX_F(1, sid), VX_F(2, identity), VX_E(3, state, ParticipantState),
              VX_F(4, tracks), VX_F(5, metadata), VX_F(6, joined_at), VX_F(9, name), VX_F(10, version),
              VX_F(11, permission), VX_F(12, region), VX_F(13, is_publisher), VX_E(14, kind, ParticipantKind),
              VX_F(15, attributes), VX_E(16, disconnect_reason, DisconnectReason), VX_F(17, joined_at_ms),
              VX_E(18, kind_details, ParticipantKindDetail), VX_F(19, data_tracks), VX_F(20, client_protocol),
              VX_E(21, capabilities, ClientCapability))

VX_TABLE_DECL(Room, VX_F(1, sid), VX_F(2, name), VX_F(3, empty_timeout), VX_F(4, max_participants),
              VX_F(5, creation_time), VX_F(6, turn_password), VX_F(7, enabled_codecs), VX_F(8, metadata),
              VX_F(9, num_participants), VX_F(10, active_recording), VX_F(11, num_publishers),
              VX_F(13, version), VX_F(14, departure_timeout), VX_F(15, creation_time_ms))

VX_TABLE_DECL(TrackPublishedResponse, VX_F(1, cid), VX_F(2, track))

VX_TABLE_DECL(PublishDataTrackResponse, VX_F(1, info))

}  // namespace velmora_protocol
