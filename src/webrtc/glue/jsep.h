// Holders of one native session description and of one native ICE candidate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumeric/api/jsep.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

class SessionDescription {
 public:
  explicit SessionDescription(std::unique_ptr<lumeric::SessionDescriptionInterface> native)
      : native_(std::move(native)) {}

  uint32_t native_sdp_type() const { return static_cast<uint32_t>(native_->GetType()); }
  std::string native_to_string() const;
  std::unique_ptr<SessionDescription> native_clone() const;
  const lumeric::SessionDescriptionInterface& native() const { return *native_; }

 private:
  std::unique_ptr<lumeric::SessionDescriptionInterface> native_;
};

// Throws the parse-failure text as a BridgeError. The text ends at its first NUL.
std::unique_ptr<SessionDescription> create_session_description(uint32_t sdp_type, std::string_view sdp);

// Shared by the handles; `take` moves the native candidate out (for AddIceCandidate), after which the
// accessors answer empty texts and -1.
class IceCandidate {
 public:
  explicit IceCandidate(std::unique_ptr<lumeric::IceCandidateInterface> native) : native_(std::move(native)) {}

  std::string candidate() const;
  std::string sdp_mid() const;
  int32_t sdp_mline_index() const;
  std::unique_ptr<lumeric::IceCandidateInterface> take();

 private:
  // Read by the handles, taken once by the transport's AddIceCandidate (any thread).
  mutable velmora::runtime::BlockingMutex mutex_;
  std::unique_ptr<lumeric::IceCandidateInterface> native_ VX_GUARDED_BY(mutex_);
};

// Throws the parse-failure text as a BridgeError. Each text ends at its first NUL.
std::shared_ptr<IceCandidate> create_ice_candidate(std::string_view sdp_mid, int32_t sdp_mline_index,
                                                   std::string_view candidate);
// A copy of a candidate lumeric reports.
std::shared_ptr<IceCandidate> copy_ice_candidate(const lumeric::IceCandidateInterface& candidate);

}  // namespace velmora_ffi
