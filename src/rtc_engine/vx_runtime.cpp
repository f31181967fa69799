#include "rtc_engine/vx_runtime.h"

#include <mutex>

#include "runtime/log.h"
#include "webrtc/native/log_forwarding.h"

namespace velmora::rtc_engine {

namespace {

constexpr const char* kVxRuntimeTarget = "velmora::rtc_engine::vx_runtime";

// The slot never holds a strong reference, so it never keeps the object alive by itself.
struct RuntimeSlot {
  std::mutex mutex;
  std::weak_ptr<VxRuntime> current;
};

RuntimeSlot& slot() {
  static RuntimeSlot s;  // (made once, on first use)
  return s;
}

}  // namespace

std::shared_ptr<VxRuntime> VxRuntime::instance() {
  RuntimeSlot& s = slot();
  std::lock_guard lock(s.mutex);
  // lock() raises the strong count only from a count above zero: an object being destroyed stays dead.
  if (auto live = s.current.lock()) return live;
  VX_DEBUG(kVxRuntimeTarget, "VxRuntime::new()");
  webrtc::ensure_log_sink();
  std::shared_ptr<VxRuntime> made(new VxRuntime(webrtc::PeerConnectionFactory()));
  s.current = made;
  return made;
}

// Runs on whichever thread drops the last reference; it takes no slot lock.
VxRuntime::~VxRuntime() { VX_DEBUG(kVxRuntimeTarget, "VxRuntime::drop()"); }

}  // namespace velmora::rtc_engine
