// The controller over a given clock (tests drive it in simulated time with a task queue of their
// own); the public Create uses the real-time clock.
#pragma once

#include <memory>

#include "lumeric/cc/send_side_congestion_controller.h"

namespace lumeric {

class Clock;

std::unique_ptr<SendSideCongestionController> CreateSendSideCongestionController(
    TaskQueueBase* network_thread, Clock* clock, SendSideCongestionController::SendFunction send);

}  // namespace lumeric
