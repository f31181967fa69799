#include "service/room_seam.h"

namespace velmora::service {
namespace {

// This build carries no room client yet, so a connect can only fail; the run then ends as it does for
// any failed connect.
class NoRoomClient : public RoomService {
 public:
  runtime::Task<runtime::Outcome<RoomConnection, std::string>> connect(std::string, std::string) override {
    co_return runtime::Outcome<RoomConnection, std::string>::failure("no room client in this build");
  }
};

}  // namespace

std::shared_ptr<RoomService> make_room_service() { return std::make_shared<NoRoomClient>(); }

}  // namespace velmora::service
