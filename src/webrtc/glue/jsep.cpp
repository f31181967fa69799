/*
 * Turns SDP and ICE texts into native objects and back. Creation goes through lumeric's parser,
 * and a refusal becomes a BridgeError that sdp_parse_error_from_text can take apart. A description
 * has one owner and no lock, while a candidate is shared and guards its native object with a
 * mutex, because take can empty it while others read.
 */
#include "webrtc/glue/jsep.h"

#include "webrtc/glue/bridge.h"
#include "webrtc/glue/error_text.h"

namespace velmora_ffi {

std::string SessionDescription::native_to_string() const {
  std::string out;
  native_->ToString(&out);
  return out;
}

std::unique_ptr<SessionDescription> SessionDescription::native_clone() const {
  return std::make_unique<SessionDescription>(native_->Clone());
}

std::unique_ptr<SessionDescription> create_session_description(uint32_t sdp_type, std::string_view sdp) {
  lumeric::SdpParseError error;
  // The type number is cast without a range check, so callers must pass a value of lumeric's enum.
  // The error is read only when no object comes back.
  auto native = lumeric::CreateSessionDescription(static_cast<lumeric::SdpType>(sdp_type), c_string(sdp), &error);
  if (!native) throw BridgeError(sdp_parse_error_to_text(error));
  return std::make_unique<SessionDescription>(std::move(native));
}

// The text is returned by value, so it stays valid after a later take.
std::string IceCandidate::candidate() const {
  velmora::runtime::BlockingLock lock(mutex_);
  return native_ ? native_->candidate() : std::string();
}

std::string IceCandidate::sdp_mid() const {
  velmora::runtime::BlockingLock lock(mutex_);
  return native_ ? native_->sdp_mid() : std::string();
}

int32_t IceCandidate::sdp_mline_index() const {
  velmora::runtime::BlockingLock lock(mutex_);
  return native_ ? native_->sdp_mline_index() : -1;
}

std::unique_ptr<lumeric::IceCandidateInterface> IceCandidate::take() {
  velmora::runtime::BlockingLock lock(mutex_);
  // Moving out leaves a null pointer, so a second call returns null and the accessors switch to
  // their fallback answers.
  return std::move(native_);
}

std::shared_ptr<IceCandidate> create_ice_candidate(std::string_view sdp_mid, int32_t sdp_mline_index,
                                                   std::string_view candidate) {
  lumeric::SdpParseError error;
  auto native = lumeric::CreateIceCandidate(c_string(sdp_mid), sdp_mline_index, c_string(candidate), &error);
  if (!native) throw BridgeError(sdp_parse_error_to_text(error));
  return std::make_shared<IceCandidate>(std::move(native));
}

std::shared_ptr<IceCandidate> copy_ice_candidate(const lumeric::IceCandidateInterface& candidate) {
  lumeric::SdpParseError error;
  // The copy is rebuilt by parsing the candidate's three fields, so it is independent of the
  // reported object, and copying can throw like creation from text.
  auto native = lumeric::CreateIceCandidate(candidate.sdp_mid(), candidate.sdp_mline_index(), candidate.candidate(), &error);
  if (!native) throw BridgeError(sdp_parse_error_to_text(error));
  return std::make_shared<IceCandidate>(std::move(native));
}

}  // namespace velmora_ffi
