#include "room/participant/participant.h"
#include "room/session/room.h"
#include "room/track/publish_options.h"
#include "room/track/track.h"
#include "service/room_client.h"
#include "service/room_seam.h"

namespace velmora::service {

room::TrackPublishOptions publish_options_from(const PublishSettings& settings) {
  room::TrackPublishOptions options;
  options.video_encoding = room::VideoEncoding{settings.max_bitrate, settings.max_framerate};
  options.video_codec = settings.video_codec;
  options.source = settings.source;
  options.simulcast = settings.simulcast;
  return options;
}

namespace {

class RoomEvents final : public RoomEventStream {
 public:
  explicit RoomEvents(room::RoomEvents receiver) : receiver_(std::move(receiver)) {}
  runtime::Task<bool> next() override {
    auto receiving = receiver_.recv();
    auto event = co_await std::move(receiving);
    co_return event.has_value();
  }

 private:
  room::RoomEvents receiver_;
};

class ConnectedRoom final : public JoinedRoom {
 public:
  explicit ConnectedRoom(room::Room room) : room_(std::move(room)) {}
  runtime::Task<runtime::Outcome<void, std::string>> publish_video_track(
      std::string name, std::shared_ptr<webrtc::NativeVideoSource> source,
      PublishSettings settings) override {
    using R = runtime::Outcome<void, std::string>;
    const room::LocalParticipant local = room_.local_participant();
    room::LocalVideoTrack track = room::LocalVideoTrack::create_video_track(std::move(name), std::move(source));
    auto publishing = local.publish_track(room::LocalTrack(std::move(track)), publish_options_from(settings));
    auto published = co_await std::move(publishing);
    if (!published) co_return R::failure(published.error().to_string());
    co_return R::success();
  }

 private:
  room::Room room_;
};

// The room client: every room joins with the default room options.
class RoomClient final : public RoomService {
 public:
  runtime::Task<runtime::Outcome<RoomConnection, std::string>> connect(std::string url, std::string token) override {
    using R = runtime::Outcome<RoomConnection, std::string>;
    auto connecting = room::Room::connect(std::move(url), std::move(token), room::RoomOptions{});
    auto connected = co_await std::move(connecting);
    if (!connected) co_return R::failure(connected.error().to_string());
    auto& [joined, events] = connected.value();
    co_return R::success(RoomConnection{std::make_shared<ConnectedRoom>(std::move(joined)),
                                        std::make_unique<RoomEvents>(std::move(events))});
  }
};

}  // namespace

std::shared_ptr<RoomService> make_room_service() { return std::make_shared<RoomClient>(); }

}  // namespace velmora::service
