// The room client behind the program's room seam: the publishing options it makes of the seam's
// settings (every option the settings do not name keeps its default).
#pragma once

#include "room/track/publish_options.h"
#include "service/room_seam.h"

namespace velmora::service {

room::TrackPublishOptions publish_options_from(const PublishSettings& settings);

}  // namespace velmora::service
