// The name of each kind of engine event, by its index in EngineEvent::Value, for tests that record
// which events came.
#pragma once

#include <variant>

#include "rtc_engine/engine_events.h"

namespace velmora::testing {

inline constexpr const char* kEngineEventNames[] = {
    "ParticipantUpdate", "ParticipantReconcile", "MediaTrack", "Data", "ChatMessage", "Transcription", "SipDTMF",
    "RpcRequest", "RpcResponse", "RpcAck", "SpeakersChanged", "ConnectionQuality", "RoomUpdate", "RoomMoved",
    "Resuming", "Resumed", "SignalResumed", "Restarting", "Restarted", "SignalRestarted", "Disconnected",
    "LocalTrackSubscribed", "DataStreamHeader", "DataStreamChunk", "DataStreamTrailer",
    "DataChannelBufferedAmountLowThresholdChanged", "RefreshToken", "TrackMuted", "SubscribedQualityUpdate",
    "LocalDataTrackInput", "RemoteDataTrackInput"};
static_assert(std::size(kEngineEventNames) == std::variant_size_v<rtc_engine::EngineEvent::Value>,
              "one name for each kind of engine event");

}  // namespace velmora::testing
