// What the publisher needs of the room client: connect a room with the default options, drain its
// events, and publish one video track through the local participant. The tests fill this with fakes;
// the program fills it with the room client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "room/track/publish_options.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "webrtc/native_video_source.h"

namespace velmora::service {

// The publishing options the program passes; every other option keeps its default.
struct PublishSettings {
  uint64_t max_bitrate = 0;   // bit/s
  double max_framerate = 0;   // frames/s
  room::VideoCodec video_codec = room::VideoCodec::VP8;
  room::TrackSource source = room::TrackSource::Unknown;
  bool simulcast = true;
  bool operator==(const PublishSettings&) const = default;
};

// The receiver of the room's events; its end is the room's end.
class RoomEventStream {
 public:
  virtual ~RoomEventStream() = default;
  // Waits for the next event and drops it: true, or false once the channel is closed.
  virtual runtime::Task<bool> next() = 0;
};

// A joined room. Releasing it neither closes nor leaves the room.
class JoinedRoom {
 public:
  virtual ~JoinedRoom() = default;
  // Creates the local video track `name` over `source` and publishes it through the local participant;
  // the room keeps the publication. Fails with the room's error text.
  virtual runtime::Task<runtime::Outcome<void, std::string>> publish_video_track(
      std::string name, std::shared_ptr<webrtc::NativeVideoSource> source, PublishSettings settings) = 0;
};

struct RoomConnection {
  std::shared_ptr<JoinedRoom> room;
  std::unique_ptr<RoomEventStream> events;
};

class RoomService {
 public:
  virtual ~RoomService() = default;
  // Connects the room at `url` with `token` and the default room options; may be abandoned unfinished.
  virtual runtime::Task<runtime::Outcome<RoomConnection, std::string>> connect(std::string url, std::string token) = 0;
};

// The room client of this build.
std::shared_ptr<RoomService> make_room_service();

}  // namespace velmora::service
