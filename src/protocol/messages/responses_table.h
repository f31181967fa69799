/*
 * Binds the members of the response structs to the field numbers used on the wire, as data from
 * which both the readers and the writers are derived. One entry therefore changes both directions
 * at once: a wrong number still survives a write and read inside this program, and shows only
 * against the service. Nested messages need no special entry, since a member's own type leads to
 * its table. SignalResponse is the root; its alternatives lead to the other response messages and
 * to records whose tables belong to the request side.
 */
#pragma once
// Field tables of responses.h, shared by its .cpp (which derives the readers and writers from them)
// and by the tests that walk every record. Not for other code: it pulls in the table templates.

#include "protocol/messages/field_table.h"
#include "protocol/messages/responses.h"

namespace velmora_protocol {

// VX_F pairs a number with a member, VX_E also names the enum behind an int32_t, and oneof lists
// the alternatives of a variant member. The numbers are explicit and do not follow from position.
// In RequestResponse the alternatives share the numbering of the plain fields 1 to 3 and so begin
// at 4, although Trickle is index 1 in the variant. In SignalResponse 7 is unused: TrackPublished
// is 6 and Leave is 8, while Leave has variant index 7. Never compute a field number from
// variant::index().
VX_TABLE_DECL(IceServer, VX_F(1, urls), VX_F(2, username), VX_F(3, credential))
VX_TABLE_DECL(VideoConfiguration, VX_E(1, hardware_encoder, ConfigToggle))
VX_TABLE_DECL(DisabledCodecs, VX_F(1, codecs), VX_F(2, publish))
VX_TABLE_DECL(ClientConfiguration, VX_F(1, video), VX_F(2, screen), VX_E(3, resume_connection, ConfigToggle),
              VX_F(4, disabled_codecs), VX_E(5, force_relay, ConfigToggle))
VX_TABLE_DECL(ServerInfo, VX_E(1, edition, ServerEdition), VX_F(2, version), VX_F(3, protocol), VX_F(4, region),
              VX_F(5, node_id), VX_F(6, debug_info), VX_F(7, agent_protocol))
VX_TABLE_DECL(JoinResponse, VX_F(1, room), VX_F(2, participant), VX_F(3, other_participants), VX_F(4, server_version),
              VX_F(5, ice_servers), VX_F(6, subscriber_primary), VX_F(7, alternative_url),
              VX_F(8, client_configuration), VX_F(9, server_region), VX_F(10, ping_timeout), VX_F(11, ping_interval),
              VX_F(12, server_info), VX_F(13, sif_trailer), VX_F(14, enabled_publish_codecs), VX_F(15, fast_publish))
VX_TABLE_DECL(ReconnectResponse, VX_F(1, ice_servers), VX_F(2, client_configuration), VX_F(3, server_info),
              VX_F(4, last_message_seq))
VX_TABLE_DECL(RoomMovedResponse, VX_F(1, room), VX_F(2, token), VX_F(3, participant), VX_F(4, other_participants))

VX_TABLE_DECL(ParticipantUpdate, VX_F(1, participants))
VX_TABLE_DECL(SpeakersChanged, VX_F(1, speakers))
VX_TABLE_DECL(RoomUpdate, VX_F(1, room))
VX_TABLE_DECL(ConnectionQualityInfo, VX_F(1, participant_sid), VX_E(2, quality, ConnectionQualityLevel), VX_F(3, score))
VX_TABLE_DECL(ConnectionQualityUpdate, VX_F(1, updates))
VX_TABLE_DECL(StreamStateInfo, VX_F(1, participant_sid), VX_F(2, track_sid), VX_E(3, state, StreamState))
VX_TABLE_DECL(StreamStateUpdate, VX_F(1, stream_states))
VX_TABLE_DECL(SubscribedQuality, VX_E(1, quality, VideoQuality), VX_F(2, enabled))
VX_TABLE_DECL(SubscribedCodec, VX_F(1, codec), VX_F(2, qualities))
VX_TABLE_DECL(SubscribedQualityUpdate, VX_F(1, track_sid), VX_F(2, subscribed_qualities), VX_F(3, subscribed_codecs))
VX_TABLE_DECL(SubscriptionPermissionUpdate, VX_F(1, participant_sid), VX_F(2, track_sid), VX_F(3, allowed))
VX_TABLE_DECL(TrackUnpublishedResponse, VX_F(1, track_sid))
VX_TABLE_DECL(TrackSubscribed, VX_F(1, track_sid))
VX_TABLE_DECL(Pong, VX_F(1, last_ping_timestamp), VX_F(2, timestamp))
VX_TABLE_DECL(SubscriptionResponse, VX_F(1, track_sid), VX_E(2, err, SubscriptionError))
VX_TABLE_DECL(MediaSectionsRequirement, VX_F(1, num_audios), VX_F(2, num_videos))
VX_TABLE_DECL(SubscribedAudioCodec, VX_F(1, codec), VX_F(2, enabled))
VX_TABLE_DECL(SubscribedAudioCodecUpdate, VX_F(1, track_sid), VX_F(2, subscribed_audio_codecs))
VX_TABLE_DECL(RequestResponse, VX_F(1, request_id), VX_E(2, reason, RequestResponseReason), VX_F(3, message),
              oneof<&R::request>("request", Alt<4, request_response::Trickle>{"Trickle"},
                                 Alt<5, request_response::AddTrack>{"AddTrack"}, Alt<6, request_response::Mute>{"Mute"},
                                 Alt<7, request_response::UpdateMetadata>{"UpdateMetadata"},
                                 Alt<8, request_response::UpdateAudioTrack>{"UpdateAudioTrack"},
                                 Alt<9, request_response::UpdateVideoTrack>{"UpdateVideoTrack"},
                                 Alt<10, request_response::PublishDataTrack>{"PublishDataTrack"},
                                 Alt<11, request_response::UnpublishDataTrack>{"UnpublishDataTrack"}))

VX_TABLE_DECL(UnpublishDataTrackResponse, VX_F(1, info))
VX_TABLE_DECL(PublishedDataTrack, VX_F(1, publisher_identity), VX_F(2, publisher_sid), VX_F(3, track_sid))
VX_TABLE_DECL(DataTrackSubscriberHandles, VX_F(1, sub_handles))
VX_TABLE_DECL(StoreDataBlobResponse, VX_F(1, request_id), VX_F(2, key))
VX_TABLE_DECL(GetDataBlobResponse, VX_F(1, request_id), VX_F(2, blob))

VX_TABLE_DECL(
    SignalResponse,
    oneof<&R::message>(
        "message", Alt<1, signal_response::Join>{"Join"}, Alt<2, signal_response::Answer>{"Answer"},
        Alt<3, signal_response::Offer>{"Offer"}, Alt<4, signal_response::Trickle>{"Trickle"},
        Alt<5, signal_response::Update>{"Update"}, Alt<6, signal_response::TrackPublished>{"TrackPublished"},
        Alt<8, signal_response::Leave>{"Leave"}, Alt<9, signal_response::Mute>{"Mute"},
        Alt<10, signal_response::SpeakersChanged>{"SpeakersChanged"},
        Alt<11, signal_response::RoomUpdate>{"RoomUpdate"},
        Alt<12, signal_response::ConnectionQuality>{"ConnectionQuality"},
        Alt<13, signal_response::StreamStateUpdate>{"StreamStateUpdate"},
        Alt<14, signal_response::SubscribedQualityUpdate>{"SubscribedQualityUpdate"},
        Alt<15, signal_response::SubscriptionPermissionUpdate>{"SubscriptionPermissionUpdate"},
        Alt<16, signal_response::RefreshToken>{"RefreshToken"},
        Alt<17, signal_response::TrackUnpublished>{"TrackUnpublished"}, Alt<18, signal_response::Pong>{"Pong"},
        Alt<19, signal_response::Reconnect>{"Reconnect"}, Alt<20, signal_response::PongResp>{"PongResp"},
        Alt<21, signal_response::SubscriptionResponse>{"SubscriptionResponse"},
        Alt<22, signal_response::RequestResponse>{"RequestResponse"},
        Alt<23, signal_response::TrackSubscribed>{"TrackSubscribed"},
        Alt<24, signal_response::RoomMoved>{"RoomMoved"},
        Alt<25, signal_response::MediaSectionsRequirement>{"MediaSectionsRequirement"},
        Alt<26, signal_response::SubscribedAudioCodecUpdate>{"SubscribedAudioCodecUpdate"},
        Alt<27, signal_response::PublishDataTrackResponse>{"PublishDataTrackResponse"},
        Alt<28, signal_response::UnpublishDataTrackResponse>{"UnpublishDataTrackResponse"},
        Alt<29, signal_response::DataTrackSubscriberHandles>{"DataTrackSubscriberHandles"},
        Alt<30, signal_response::StoreDataBlobResponse>{"StoreDataBlobResponse"},
        Alt<31, signal_response::GetDataBlobResponse>{"GetDataBlobResponse"}))

}  // namespace velmora_protocol
