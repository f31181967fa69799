/*
 * Value types from which the client builds a signalling request: fill a payload record, put it in
 * its signal_request wrapper, and assign that to SignalRequest::message. The records that also
 * occur inside a SignalResponse, directly or nested, declare VX_RECORD_READER as well. The
 * remaining ones, SignalRequest included, declare only the common operations. When a request
 * record starts to appear in a response, it and the records nested in it need the reader too.
 */
#pragma once
// SignalRequest, the one message the client sends on the signalling WebSocket, and every message
// inside its kinds (the data-track and data-blob requests are in data_track_requests.h).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/messages/data_track_requests.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/message.h"
#include "protocol/messages/records.h"

namespace velmora_protocol {

// Used for offers and answers in both directions and again inside SyncState. The kind is expressed
// twice, by the wrapper around this record and by the `type` string, so code that fills it has to
// keep the two in agreement.
struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
  uint32_t id = 0;
  StringMap mid_to_track_id;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct TrickleRequest {
  std::string candidate_init;  // the candidate's JSON form
  int32_t target = 0;          // SignalTarget
  // `final` is a valid member name in C++, as the word is special only in class heads and after
  // virtual function declarators.
  bool final = false;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

// Nested in AddTrackRequest, which RequestResponse can carry back, and therefore readable although
// the client is the one that fills it.
struct SimulcastCodec {
  std::string codec;
  std::string cid;
  std::vector<VideoLayer> layers;
  int32_t video_layer_mode = 0;  // VideoLayerMode
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct AddTrackRequest {
  std::string cid;
  std::string name;
  int32_t type = 0;  // TrackType
  uint32_t width = 0;
  uint32_t height = 0;
  bool muted = false;
  bool disable_dtx = false;
  int32_t source = 0;  // TrackSource
  // Layers of the track itself; each entry of `simulcast_codecs` has a separate `layers` list of
  // its own.
  std::vector<VideoLayer> layers;
  std::vector<SimulcastCodec> simulcast_codecs;
  std::string sid;
  bool stereo = false;
  bool disable_red = false;
  int32_t encryption = 0;  // EncryptionType
  std::string stream;
  int32_t backup_codec_policy = 0;               // BackupCodecPolicy
  // Repeated enums are stored as raw numbers too, and a single VX_E entry in the table covers the
  // whole list.
  std::vector<int32_t> audio_features;           // AudioTrackFeature
  std::vector<int32_t> packet_trailer_features;  // PacketTrailerFeature
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct MuteTrackRequest {
  std::string sid;
  bool muted = false;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct UpdateLocalAudioTrack {
  std::string track_sid;
  std::vector<int32_t> features;  // AudioTrackFeature
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct UpdateLocalVideoTrack {
  std::string track_sid;
  uint32_t width = 0;
  uint32_t height = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct UpdateVideoLayers {
  std::string track_sid;
  std::vector<VideoLayer> layers;
  VX_PROTOCOL_RECORD_OPERATIONS
};

struct ParticipantTracks {
  std::string participant_sid;
  std::vector<std::string> track_sids;
  VX_PROTOCOL_RECORD_OPERATIONS
};

// Tracks can be named in a flat list or grouped by participant, but there is one `subscribe` flag
// for the message. Subscribing to some tracks and unsubscribing from others therefore takes two
// requests.
struct UpdateSubscription {
  std::vector<std::string> track_sids;
  bool subscribe = false;
  std::vector<ParticipantTracks> participant_tracks;
  VX_PROTOCOL_RECORD_OPERATIONS
};

// One set of values applies to all tracks in `track_sids`; tracks that need different settings
// need separate requests.
struct UpdateTrackSettings {
  std::vector<std::string> track_sids;
  bool disabled = false;
  int32_t quality = 0;  // VideoQuality
  uint32_t width = 0;
  uint32_t height = 0;
  // This member and the next are named after their field numbers, 7 and 8, and are passed through
  // without interpretation.
  uint32_t setting_7 = 0;
  uint32_t setting_8 = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
};

// The participant can be given by sid or by identity; both are ordinary strings, and the record
// does not enforce that one is set.
struct TrackPermission {
  std::string participant_sid;
  bool all_tracks = false;
  std::vector<std::string> track_sids;
  std::string participant_identity;
  VX_PROTOCOL_RECORD_OPERATIONS
};

struct SubscriptionPermission {
  bool all_participants = false;
  std::vector<TrackPermission> track_permissions;
  VX_PROTOCOL_RECORD_OPERATIONS
};

struct RegionInfo {
  std::string region;
  std::string url;
  int64_t distance = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct RegionSettings {
  std::vector<RegionInfo> regions;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

// Sent by either side, through signal_request::Leave or signal_response::Leave. That is why it and
// the nested RegionSettings and RegionInfo have readers.
struct LeaveRequest {
  bool can_reconnect = false;
  int32_t reason = 0;  // DisconnectReason
  int32_t action = 0;  // LeaveRequestAction
  // An empty optional means no settings were given, which is not the same as a RegionSettings with
  // an empty list.
  std::optional<RegionSettings> regions;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct DataChannelInfo {
  std::string label;
  uint32_t id = 0;
  int32_t target = 0;  // SignalTarget
  VX_PROTOCOL_RECORD_OPERATIONS
};

struct DataChannelReceiveState {
  std::string publisher_sid;
  uint32_t last_seq = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
};

// Gathers the client's view of the session in one request: both descriptions, the subscription,
// the published tracks and the data-channel positions. The published tracks are kept as
// TrackPublishedResponse and PublishDataTrackResponse, the same records that arrive in a
// SignalResponse, so they can be stored on arrival and sent back in that form.
struct SyncState {
  std::optional<SessionDescription> answer;
  std::optional<UpdateSubscription> subscription;
  std::vector<TrackPublishedResponse> publish_tracks;
  std::vector<DataChannelInfo> data_channels;
  std::optional<SessionDescription> offer;
  std::vector<std::string> track_sids_disabled;
  std::vector<DataChannelReceiveState> datachannel_receive_states;
  std::vector<PublishDataTrackResponse> publish_data_tracks;
  VX_PROTOCOL_RECORD_OPERATIONS
};

// RequestResponse can return this record in its UpdateMetadata alternative, hence the reader.
struct UpdateParticipantMetadata {
  std::string metadata;
  std::string name;
  StringMap attributes;
  uint32_t request_id = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct Ping {
  int64_t timestamp = 0;  // sender's wall clock, ms since the UNIX epoch
  int64_t rtt = 0;        // last measured round-trip time, ms
  VX_PROTOCOL_RECORD_OPERATIONS
};

// Nine pass-through kinds whose meaning this client does not use.
namespace option_choice_request {
// Six of the nine options hold a bool, so only the wrapper type shows which one is set. Choose an
// option by its wrapper, not by the type of its value.
struct Option1 {
  int32_t value = 0;
};
struct Option2 {
  bool value = false;
};
struct Option3 {
  bool value = false;
};
struct Option4 {
  bool value = false;
};
struct Option5 {
  int32_t value = 0;
};
struct Option6 {
  int64_t value = 0;
};
struct Option7 {
  bool value = false;
};
struct Option8 {
  bool value = false;
};
struct Option9 {
  bool value = false;
};
using Option = std::variant<std::monostate, Option1, Option2, Option3, Option4, Option5, Option6, Option7,
                            Option8, Option9>;
}  // namespace option_choice_request

// A choice inside a choice: signal_request::OptionChoice selects this record in the envelope, and
// `option` then selects one of the nine.
struct OptionChoiceRequest {
  option_choice_request::Option option;
  VX_PROTOCOL_RECORD_OPERATIONS
};

namespace signal_request {
struct Offer {
  SessionDescription value;
};
struct Answer {
  SessionDescription value;
};
struct Trickle {
  TrickleRequest value;
};
struct AddTrack {
  AddTrackRequest value;
};
struct Mute {
  MuteTrackRequest value;
};
struct Subscription {
  UpdateSubscription value;
};
struct TrackSettings {
  UpdateTrackSettings value;
};
struct Leave {
  LeaveRequest value;
};
struct UpdateLayers {
  UpdateVideoLayers value;
};
// Without the namespace qualifier the member's type would be this wrapper itself, which is still
// incomplete here.
struct SubscriptionPermission {
  velmora_protocol::SubscriptionPermission value;
};
struct SyncState {
  velmora_protocol::SyncState value;
};
struct OptionChoice {
  OptionChoiceRequest value;
};
struct Ping {
  int64_t value = 0;
};  // the bare int64 kind, not the message Ping
struct UpdateMetadata {
  UpdateParticipantMetadata value;
};
// Carries the message Ping with timestamp and round-trip time, whereas signal_request::Ping
// carries a single number under another field number.
struct PingRequest {
  velmora_protocol::Ping value;
};
struct UpdateAudioTrack {
  UpdateLocalAudioTrack value;
};
struct UpdateVideoTrack {
  UpdateLocalVideoTrack value;
};
struct PublishDataTrack {
  PublishDataTrackRequest value;
};
struct UnpublishDataTrack {
  UnpublishDataTrackRequest value;
};
struct UpdateDataSubscription {
  velmora_protocol::UpdateDataSubscription value;
};
struct StoreDataBlob {
  StoreDataBlobRequest value;
};
struct GetDataBlob {
  GetDataBlobRequest value;
};
using Message =
    std::variant<std::monostate, Offer, Answer, Trickle, AddTrack, Mute, Subscription, TrackSettings, Leave,
                 UpdateLayers, SubscriptionPermission, SyncState, OptionChoice, Ping, UpdateMetadata,
                 PingRequest, UpdateAudioTrack, UpdateVideoTrack, PublishDataTrack, UnpublishDataTrack,
                 UpdateDataSubscription, StoreDataBlob, GetDataBlob>;
}  // namespace signal_request

// With no kind chosen the request encodes to zero bytes.
struct SignalRequest {
  // Assigning a new alternative destroys the previous one, so one SignalRequest sends one kind;
  // several actions need several requests.
  signal_request::Message message;
  VX_PROTOCOL_RECORD_OPERATIONS
};

// Typed view of the raw `target` number, so callers can compare against SignalTarget without
// casting. The field itself keeps the number as received.
inline SignalTarget target(const TrickleRequest& r) {
  return enum_view<SignalTarget>(r.target);
}
inline LeaveRequestAction action(const LeaveRequest& r) {
  return enum_view<LeaveRequestAction>(r.action);
}
inline DisconnectReason reason(const LeaveRequest& r) {
  return enum_view<DisconnectReason>(r.reason);
}

}  // namespace velmora_protocol
