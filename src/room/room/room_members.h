// The room's members as the room's events and state hold them: shared handles to the participants,
// publications and tracks of the member model, and the sums over their local and remote kinds.
#pragma once

#include <memory>
#include <variant>

namespace velmora::room {

class LocalParticipant;
class RemoteParticipant;
class LocalTrackPublication;
class RemoteTrackPublication;
class LocalTrack;
class RemoteTrack;

using LocalParticipantHandle = std::shared_ptr<LocalParticipant>;
using RemoteParticipantHandle = std::shared_ptr<RemoteParticipant>;
using LocalTrackPublicationHandle = std::shared_ptr<LocalTrackPublication>;
using RemoteTrackPublicationHandle = std::shared_ptr<RemoteTrackPublication>;
using LocalTrackHandle = std::shared_ptr<LocalTrack>;
using RemoteTrackHandle = std::shared_ptr<RemoteTrack>;

// A participant of either kind (local 0, remote 1), and a publication of either kind.
using ParticipantHandle = std::variant<LocalParticipantHandle, RemoteParticipantHandle>;
using TrackPublicationHandle = std::variant<LocalTrackPublicationHandle, RemoteTrackPublicationHandle>;

}  // namespace velmora::room
