/*
 * Assigns field numbers to the members of the request records, from which their encoding is
 * derived. SignalRequest is the root table, and its alternatives lead through the payload records
 * down to leaves such as RegionInfo. Tables for records that also travel in responses serve the
 * response reader as well, so editing LeaveRequest or SessionDescription here changes how incoming
 * messages are understood.
 */
#pragma once
// Field tables of signal_request.h, shared by its .cpp (which derives the writers and readers from them) and
// by the tests that walk every record. Not for other code: it pulls in the table templates.

#include "protocol/messages/field_table.h"
#include "protocol/messages/signal_request.h"

namespace velmora_protocol {

// VX_N is VX_F with the field's text name given separately, for members whose name in text differs
// from the C++ one; in AddTrackRequest it takes the enum as a further argument. Numbers may have
// gaps that must stay: SimulcastCodec goes from 2 to 4, and UpdateTrackSettings from 1 to 3.
// Closing a gap would move the later fields to numbers the service reads as something else.
VX_TABLE_DECL(SessionDescription, VX_N(1, type, "r#type"), VX_F(2, sdp), VX_F(3, id),
              VX_F(4, mid_to_track_id))

VX_TABLE_DECL(TrickleRequest, VX_F(1, candidate_init), VX_E(2, target, SignalTarget),
              VX_N(3, final, "r#final"))

VX_TABLE_DECL(SimulcastCodec, VX_F(1, codec), VX_F(2, cid), VX_F(4, layers),
              VX_E(5, video_layer_mode, VideoLayerMode))

VX_TABLE_DECL(AddTrackRequest, VX_F(1, cid), VX_F(2, name), VX_N(3, type, "r#type", TrackType),
              VX_F(4, width), VX_F(5, height), VX_F(6, muted), VX_F(7, disable_dtx),
              VX_E(8, source, TrackSource), VX_F(9, layers), VX_F(10, simulcast_codecs), VX_F(11, sid),
              VX_F(12, stereo), VX_F(13, disable_red), VX_E(14, encryption, EncryptionType), VX_F(15, stream),
              VX_E(16, backup_codec_policy, BackupCodecPolicy), VX_E(17, audio_features, AudioTrackFeature),
              VX_E(18, packet_trailer_features, PacketTrailerFeature))

VX_TABLE_DECL(MuteTrackRequest, VX_F(1, sid), VX_F(2, muted))

VX_TABLE_DECL(UpdateLocalAudioTrack, VX_F(1, track_sid), VX_E(2, features, AudioTrackFeature))

VX_TABLE_DECL(UpdateLocalVideoTrack, VX_F(1, track_sid), VX_F(2, width), VX_F(3, height))

VX_TABLE_DECL(UpdateVideoLayers, VX_F(1, track_sid), VX_F(2, layers))

VX_TABLE_DECL(ParticipantTracks, VX_F(1, participant_sid), VX_F(2, track_sids))

VX_TABLE_DECL(UpdateSubscription, VX_F(1, track_sids), VX_F(2, subscribe), VX_F(3, participant_tracks))

VX_TABLE_DECL(UpdateTrackSettings, VX_F(1, track_sids), VX_F(3, disabled), VX_E(4, quality, VideoQuality),
              VX_F(5, width), VX_F(6, height), VX_F(7, setting_7), VX_F(8, setting_8))

VX_TABLE_DECL(TrackPermission, VX_F(1, participant_sid), VX_F(2, all_tracks), VX_F(3, track_sids),
              VX_F(4, participant_identity))

VX_TABLE_DECL(SubscriptionPermission, VX_F(1, all_participants), VX_F(2, track_permissions))

VX_TABLE_DECL(RegionInfo, VX_F(1, region), VX_F(2, url), VX_F(3, distance))

VX_TABLE_DECL(RegionSettings, VX_F(1, regions))

VX_TABLE_DECL(LeaveRequest, VX_F(1, can_reconnect), VX_E(2, reason, DisconnectReason),
              VX_E(3, action, LeaveRequestAction), VX_F(4, regions))

VX_TABLE_DECL(DataChannelInfo, VX_F(1, label), VX_F(2, id), VX_E(3, target, SignalTarget))

VX_TABLE_DECL(DataChannelReceiveState, VX_F(1, publisher_sid), VX_F(2, last_seq))

VX_TABLE_DECL(SyncState, VX_F(1, answer), VX_F(2, subscription), VX_F(3, publish_tracks),
              VX_F(4, data_channels), VX_F(5, offer), VX_F(6, track_sids_disabled),
              VX_F(7, datachannel_receive_states), VX_F(8, publish_data_tracks))

VX_TABLE_DECL(UpdateParticipantMetadata, VX_F(1, metadata), VX_F(2, name), VX_F(3, attributes),
              VX_F(4, request_id))

VX_TABLE_DECL(Ping, VX_F(1, timestamp), VX_F(2, rtt))

namespace oc = option_choice_request;
// The nine alternatives use numbers 1 to 9 without a gap, so here the number happens to equal the
// variant index. That does not hold for the envelope below.
VX_TABLE_DECL(OptionChoiceRequest,
              oneof<&R::option>("option", Alt<1, oc::Option1>{"option_1"}, Alt<2, oc::Option2>{"option_2"},
                                Alt<3, oc::Option3>{"option_3"}, Alt<4, oc::Option4>{"option_4"},
                                Alt<5, oc::Option5>{"option_5"}, Alt<6, oc::Option6>{"option_6"},
                                Alt<7, oc::Option7>{"option_7"}, Alt<8, oc::Option8>{"option_8"},
                                Alt<9, oc::Option9>{"option_9"}))

namespace sr = signal_request;
// Number 9 is unused, so from UpdateLayers on the field number is one more than the variant index:
// UpdateLayers is field 10 at index 9, and GetDataBlob is field 23 at index 22. The numbers are
// also independent of those in SignalResponse: Offer is 1 here and 3 there, Mute is 5 here and 9
// there, though Leave is 8 in both. A new kind needs a wrapper, a place in signal_request::Message
// and an Alt with an unused number.
VX_TABLE_DECL(SignalRequest,
              oneof<&R::message>(
                  "message", Alt<1, sr::Offer>{"Offer"}, Alt<2, sr::Answer>{"Answer"},
                  Alt<3, sr::Trickle>{"Trickle"}, Alt<4, sr::AddTrack>{"AddTrack"}, Alt<5, sr::Mute>{"Mute"},
                  Alt<6, sr::Subscription>{"Subscription"}, Alt<7, sr::TrackSettings>{"TrackSettings"},
                  Alt<8, sr::Leave>{"Leave"}, Alt<10, sr::UpdateLayers>{"UpdateLayers"},
                  Alt<11, sr::SubscriptionPermission>{"SubscriptionPermission"},
                  Alt<12, sr::SyncState>{"SyncState"}, Alt<13, sr::OptionChoice>{"OptionChoice"},
                  Alt<14, sr::Ping>{"Ping"}, Alt<15, sr::UpdateMetadata>{"UpdateMetadata"},
                  Alt<16, sr::PingRequest>{"PingRequest"}, Alt<17, sr::UpdateAudioTrack>{"UpdateAudioTrack"},
                  Alt<18, sr::UpdateVideoTrack>{"UpdateVideoTrack"},
                  Alt<19, sr::PublishDataTrack>{"PublishDataTrack"},
                  Alt<20, sr::UnpublishDataTrack>{"UnpublishDataTrack"},
                  Alt<21, sr::UpdateDataSubscription>{"UpdateDataSubscription"},
                  Alt<22, sr::StoreDataBlob>{"StoreDataBlob"}, Alt<23, sr::GetDataBlob>{"GetDataBlob"}))

}  // namespace velmora_protocol
