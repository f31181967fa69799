// The process's one runtime object of the RTC stack: it owns the peer-connection factory (and with it
// the native library's threads). It is made on first demand, shared while anyone holds it, destroyed
// when the last holder lets it go, and made afresh on the next demand.
#pragma once

#include <memory>

#include "webrtc/native/peer_connection_factory.h"

namespace velmora::rtc_engine {

class VxRuntime {
 public:
  // The live runtime object, made first when none is alive. Concurrent callers get the same object; a
  // caller never gets one whose destruction has begun.
  static std::shared_ptr<VxRuntime> instance();

  ~VxRuntime();
  VxRuntime(const VxRuntime&) = delete;
  VxRuntime& operator=(const VxRuntime&) = delete;

  const webrtc::PeerConnectionFactory& pc_factory() const { return pc_factory_; }

 private:
  explicit VxRuntime(webrtc::PeerConnectionFactory factory) : pc_factory_(std::move(factory)) {}
  webrtc::PeerConnectionFactory pc_factory_;
};

}  // namespace velmora::rtc_engine
