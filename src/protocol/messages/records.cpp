#include "protocol/messages/records.h"

#include "protocol/messages/field_table.h"

namespace velmora_protocol {

template <>
struct Table<TimedVersion> {
  static constexpr const char* name = "TimedVersion";
  static constexpr auto fields = std::make_tuple(F<1, &TimedVersion::unix_micro>{"unix_micro"},
                                                 F<2, &TimedVersion::ticks>{"ticks"});
};

template <>
struct Table<Codec> {
  static constexpr const char* name = "Codec";
  static constexpr auto fields = std::make_tuple(F<1, &Codec::mime>{"mime"}, F<2, &Codec::fmtp_line>{"fmtp_line"});
};

template <>
struct Table<VideoLayer> {
  static constexpr const char* name = "VideoLayer";
  static constexpr auto fields = std::make_tuple(
      F<1, &VideoLayer::quality, VideoQuality>{"quality"}, F<2, &VideoLayer::width>{"width"},
      F<3, &VideoLayer::height>{"height"}, F<4, &VideoLayer::bitrate>{"bitrate"}, F<5, &VideoLayer::ssrc>{"ssrc"},
      F<6, &VideoLayer::spatial_layer>{"spatial_layer"}, F<7, &VideoLayer::rid>{"rid"},
      F<8, &VideoLayer::repair_ssrc>{"repair_ssrc"});
};

template <>
struct Table<DataTrackFrameEncoding> {
  static constexpr const char* name = "DataTrackFrameEncoding";
  static constexpr auto fields = std::make_tuple(oneof<&DataTrackFrameEncoding::value>(
      "value", Alt<1, data_track_frame_encoding::WellKnown, DataTrackFrameEncodingKind>{"WellKnown"},
      Alt<2, data_track_frame_encoding::Custom>{"Custom"}));
};

template <>
struct Table<DataTrackSchemaEncoding> {
  static constexpr const char* name = "DataTrackSchemaEncoding";
  static constexpr auto fields = std::make_tuple(oneof<&DataTrackSchemaEncoding::value>(
      "value", Alt<1, data_track_schema_encoding::WellKnown, DataTrackSchemaEncodingKind>{"WellKnown"},
      Alt<2, data_track_schema_encoding::Custom>{"Custom"}));
};

template <>
struct Table<DataTrackSchemaId> {
  static constexpr const char* name = "DataTrackSchemaId";
  static constexpr auto fields = std::make_tuple(F<1, &DataTrackSchemaId::name>{"name"},
                                                 F<2, &DataTrackSchemaId::encoding>{"encoding"});
};

template <>
struct Table<DataTrackInfo> {
  static constexpr const char* name = "DataTrackInfo";
  static constexpr auto fields = std::make_tuple(
      F<1, &DataTrackInfo::pub_handle>{"pub_handle"}, F<2, &DataTrackInfo::sid>{"sid"},
      F<3, &DataTrackInfo::name>{"name"}, F<4, &DataTrackInfo::encryption, EncryptionType>{"encryption"},
      F<5, &DataTrackInfo::frame_encoding>{"frame_encoding"}, F<6, &DataTrackInfo::schema>{"schema"});
};

template <>
struct Table<SimulcastCodecInfo> {
  static constexpr const char* name = "SimulcastCodecInfo";
  static constexpr auto fields = std::make_tuple(
      F<1, &SimulcastCodecInfo::mime_type>{"mime_type"}, F<2, &SimulcastCodecInfo::mid>{"mid"},
      F<3, &SimulcastCodecInfo::cid>{"cid"}, F<4, &SimulcastCodecInfo::layers>{"layers"},
      F<5, &SimulcastCodecInfo::video_layer_mode, VideoLayerMode>{"video_layer_mode"},
      F<6, &SimulcastCodecInfo::sdp_cid>{"sdp_cid"});
};

template <>
struct Table<TrackInfo> {
  static constexpr const char* name = "TrackInfo";
  static constexpr auto fields = std::make_tuple(
      F<1, &TrackInfo::sid>{"sid"}, F<2, &TrackInfo::type, TrackType>{"r#type"}, F<3, &TrackInfo::name>{"name"},
      F<4, &TrackInfo::muted>{"muted"}, F<5, &TrackInfo::width>{"width"}, F<6, &TrackInfo::height>{"height"},
      F<7, &TrackInfo::simulcast>{"simulcast"}, F<8, &TrackInfo::disable_dtx>{"disable_dtx"},
      F<9, &TrackInfo::source, TrackSource>{"source"}, F<10, &TrackInfo::layers>{"layers"},
      F<11, &TrackInfo::mime_type>{"mime_type"}, F<12, &TrackInfo::mid>{"mid"}, F<13, &TrackInfo::codecs>{"codecs"},
      F<14, &TrackInfo::stereo>{"stereo"}, F<15, &TrackInfo::disable_red>{"disable_red"},
      F<16, &TrackInfo::encryption, EncryptionType>{"encryption"}, F<17, &TrackInfo::stream>{"stream"},
      F<18, &TrackInfo::version>{"version"}, F<19, &TrackInfo::audio_features, AudioTrackFeature>{"audio_features"},
      F<20, &TrackInfo::backup_codec_policy, BackupCodecPolicy>{"backup_codec_policy"},
      F<21, &TrackInfo::packet_trailer_features, PacketTrailerFeature>{"packet_trailer_features"});
};

template <>
struct Table<ParticipantPermission> {
  static constexpr const char* name = "ParticipantPermission";
  static constexpr auto fields = std::make_tuple(
      F<1, &ParticipantPermission::can_subscribe>{"can_subscribe"},
      F<2, &ParticipantPermission::can_publish>{"can_publish"},
      F<3, &ParticipantPermission::can_publish_data>{"can_publish_data"},
      F<7, &ParticipantPermission::hidden>{"hidden"}, F<8, &ParticipantPermission::recorder>{"recorder"},
      F<9, &ParticipantPermission::can_publish_sources, TrackSource>{"can_publish_sources"},
      F<10, &ParticipantPermission::can_update_metadata>{"can_update_metadata"},
      F<11, &ParticipantPermission::agent>{"agent"},
      F<12, &ParticipantPermission::can_subscribe_metrics>{"can_subscribe_metrics"},
      F<13, &ParticipantPermission::can_manage_agent_session>{"can_manage_agent_session"});
};

template <>
struct Table<ParticipantInfo> {
  static constexpr const char* name = "ParticipantInfo";
  static constexpr auto fields = std::make_tuple(
      F<1, &ParticipantInfo::sid>{"sid"}, F<2, &ParticipantInfo::identity>{"identity"},
      F<3, &ParticipantInfo::state, ParticipantState>{"state"}, F<4, &ParticipantInfo::tracks>{"tracks"},
      F<5, &ParticipantInfo::metadata>{"metadata"}, F<6, &ParticipantInfo::joined_at>{"joined_at"},
      F<9, &ParticipantInfo::name>{"name"}, F<10, &ParticipantInfo::version>{"version"},
      F<11, &ParticipantInfo::permission>{"permission"}, F<12, &ParticipantInfo::region>{"region"},
      F<13, &ParticipantInfo::is_publisher>{"is_publisher"}, F<14, &ParticipantInfo::kind, ParticipantKind>{"kind"},
      F<15, &ParticipantInfo::attributes>{"attributes"},
      F<16, &ParticipantInfo::disconnect_reason, DisconnectReason>{"disconnect_reason"},
      F<17, &ParticipantInfo::joined_at_ms>{"joined_at_ms"},
      F<18, &ParticipantInfo::kind_details, ParticipantKindDetail>{"kind_details"},
      F<19, &ParticipantInfo::data_tracks>{"data_tracks"},
      F<20, &ParticipantInfo::client_protocol>{"client_protocol"},
      F<21, &ParticipantInfo::capabilities, ClientCapability>{"capabilities"});
};

template <>
struct Table<Room> {
  static constexpr const char* name = "Room";
  static constexpr auto fields = std::make_tuple(
      F<1, &Room::sid>{"sid"}, F<2, &Room::name>{"name"}, F<3, &Room::empty_timeout>{"empty_timeout"},
      F<4, &Room::max_participants>{"max_participants"}, F<5, &Room::creation_time>{"creation_time"},
      F<6, &Room::turn_password>{"turn_password"}, F<7, &Room::enabled_codecs>{"enabled_codecs"},
      F<8, &Room::metadata>{"metadata"}, F<9, &Room::num_participants>{"num_participants"},
      F<10, &Room::active_recording>{"active_recording"}, F<11, &Room::num_publishers>{"num_publishers"},
      F<13, &Room::version>{"version"}, F<14, &Room::departure_timeout>{"departure_timeout"},
      F<15, &Room::creation_time_ms>{"creation_time_ms"});
};

template <>
struct Table<TrackPublishedResponse> {
  static constexpr const char* name = "TrackPublishedResponse";
  static constexpr auto fields = std::make_tuple(F<1, &TrackPublishedResponse::cid>{"cid"},
                                                 F<2, &TrackPublishedResponse::track>{"track"});
};

template <>
struct Table<PublishDataTrackResponse> {
  static constexpr const char* name = "PublishDataTrackResponse";
  static constexpr auto fields = std::make_tuple(F<1, &PublishDataTrackResponse::info>{"info"});
};

VX_PROTOCOL_RECORD(TimedVersion)
VX_PROTOCOL_RECORD(Codec)
VX_PROTOCOL_RECORD(VideoLayer)
VX_PROTOCOL_RECORD(DataTrackFrameEncoding)
VX_PROTOCOL_RECORD(DataTrackSchemaEncoding)
VX_PROTOCOL_RECORD(DataTrackSchemaId)
VX_PROTOCOL_RECORD(DataTrackInfo)
VX_PROTOCOL_RECORD(SimulcastCodecInfo)
VX_PROTOCOL_RECORD(TrackInfo)
VX_PROTOCOL_RECORD(ParticipantPermission)
VX_PROTOCOL_RECORD(ParticipantInfo)
VX_PROTOCOL_RECORD(Room)
VX_PROTOCOL_RECORD(TrackPublishedResponse)
VX_PROTOCOL_RECORD(PublishDataTrackResponse)

}  // namespace velmora_protocol
