#pragma once
// The messages only the service sends, for the walks of record_walk.h, and the one map those walks
// do not know by themselves: the handle-to-record map of DataTrackSubscriberHandles.

#include <string>
#include <unordered_map>

#include "protocol/messages/responses_table.h"
#include "record_walk.h"

namespace velmora_protocol {

// Found by argument-dependent lookup from the generic walks.
inline void fill_value(std::unordered_map<uint32_t, PublishedDataTrack>& map, testing::Random& r, int depth) {
  const uint64_t n = depth < 6 ? r.below(3) : 0;
  for (uint64_t i = 0; i < n; ++i) testing::fill(map[r.number<uint32_t>()], r, depth + 1);
}

inline std::string json_value(const std::unordered_map<uint32_t, PublishedDataTrack>& map) {
  std::string out = "{";
  for (const auto& [handle, track] : map)
    out += (out.size() > 1 ? "," : "") + testing::json_string(std::to_string(handle)) + ":" + testing::to_json(track);
  return out + "}";
}

namespace testing {

using ResponseRecords =
    TypeList<IceServer, VideoConfiguration, DisabledCodecs, ClientConfiguration, ServerInfo, JoinResponse,
             ReconnectResponse, RoomMovedResponse, ParticipantUpdate, SpeakersChanged, RoomUpdate, ConnectionQualityInfo,
             ConnectionQualityUpdate, StreamStateInfo, StreamStateUpdate, SubscribedQuality, SubscribedCodec,
             SubscribedQualityUpdate, SubscriptionPermissionUpdate, TrackUnpublishedResponse, TrackSubscribed, Pong,
             SubscriptionResponse, MediaSectionsRequirement, SubscribedAudioCodec, SubscribedAudioCodecUpdate,
             RequestResponse, UnpublishDataTrackResponse, PublishedDataTrack, DataTrackSubscriberHandles,
             StoreDataBlobResponse, GetDataBlobResponse, SignalResponse>;

}  // namespace testing
}  // namespace velmora_protocol
