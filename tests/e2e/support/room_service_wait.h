// Waiting on the local room service from a test coroutine: polls its control interface every 100 ms
// until an answer satisfies the test, at most a given time. Header-only, for tests that run on the
// runtime (the support library itself does not link it).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "room_service_client.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::e2e {

// True once `ok` holds for the answer to `op`, false when `limit` passed first.
inline runtime::Task<bool> until(const RoomService& service, std::string op, boost::json::object args,
                                 std::function<bool(const boost::json::value&)> ok, runtime::Duration limit) {
  const auto deadline = runtime::Instant::now() + limit;
  while (runtime::Instant::now() < deadline) {
    if (ok(service.control(op, args))) co_return true;
    co_await runtime::sleep(std::chrono::milliseconds(100));
  }
  co_return false;
}

}  // namespace velmora::e2e
