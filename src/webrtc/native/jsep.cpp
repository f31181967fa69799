/*
 * Turns SDP and ICE text into handles over native objects and reads them back. Both parse
 * functions hand the text to the glue, which reports bad input by throwing BridgeError; the
 * exception is caught there and comes out as an SdpParseError value. A SessionDescription owns its
 * native object alone and gives it up through into_holder, while an IceCandidate holds its own
 * through a shared_ptr. Accessors go through holder(), so an emptied handle ends the process
 * instead of dereferencing null.
 */
#include "webrtc/native/jsep.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/bridge.h"
#include "webrtc/glue/jsep.h"
#include "webrtc/native/debug_text.h"
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {

// The match is exact and case-sensitive: "Offer" or a trailing space is a failure. These are the
// spellings that to_string writes, so each type survives the round trip.
runtime::Outcome<SdpType, std::string> sdp_type_from_str(std::string_view text) {
  using R = runtime::Outcome<SdpType, std::string>;
  if (text == "offer") return R::success(SdpType::Offer);
  if (text == "pranswer") return R::success(SdpType::PrAnswer);
  if (text == "answer") return R::success(SdpType::Answer);
  if (text == "rollback") return R::success(SdpType::Rollback);
  return R::failure("invalid SdpType");
}

std::string_view to_string(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::PrAnswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
  }
  return "offer";
}

std::string_view debug_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "Offer";
    case SdpType::PrAnswer: return "PrAnswer";
    case SdpType::Answer: return "Answer";
    case SdpType::Rollback: return "Rollback";
  }
  return "Offer";
}

runtime::Outcome<SessionDescription, SdpParseError> SessionDescription::parse(std::string_view sdp, SdpType type) {
  using R = runtime::Outcome<SessionDescription, SdpParseError>;
  try {
    // The enum's number crosses to the glue as it is, and sdp_type casts the native number back
    // the same way, so the values of SdpType must stay equal to the native ones.
    return R::success(SessionDescription(velmora_ffi::create_session_description(static_cast<uint32_t>(type), sdp)));
  } catch (const velmora_ffi::BridgeError& e) {
    return R::failure(SdpParseError::from_text(e.what()));
  }
}

SessionDescription::SessionDescription(std::unique_ptr<velmora_ffi::SessionDescription> holder)
    : holder_(std::move(holder)) {}
// Defaulted here, where the glue type is complete: assigning to or destroying the unique_ptr has
// to be able to delete the object.
SessionDescription::SessionDescription(SessionDescription&&) noexcept = default;
SessionDescription& SessionDescription::operator=(SessionDescription&&) noexcept = default;
SessionDescription::~SessionDescription() = default;

const velmora_ffi::SessionDescription& SessionDescription::holder() const {
  if (!holder_) lumeric::Fatal("empty SessionDescription handle");
  return *holder_;
}

SdpType SessionDescription::sdp_type() const {
  const uint32_t n = holder().native_sdp_type();
  if (n > 3) lumeric::Fatal("unknown SdpType");
  return static_cast<SdpType>(n);
}

std::string SessionDescription::to_string() const { return holder().native_to_string(); }

SessionDescription SessionDescription::clone() const { return SessionDescription(holder().native_clone()); }

std::string SessionDescription::debug_string() const {
  return debug_text::Struct("SessionDescription").field("sdp_type", std::string(debug_name(sdp_type()))).finish();
}

std::unique_ptr<velmora_ffi::SessionDescription> SessionDescription::into_holder() && {
  // Checked before the move, so the caller never receives a null holder. Afterwards this handle is
  // empty, and a further call through holder() ends the process.
  if (!holder_) lumeric::Fatal("empty SessionDescription handle");
  return std::move(holder_);
}

runtime::Outcome<IceCandidate, SdpParseError> IceCandidate::parse(std::string_view sdp_mid, int32_t sdp_mline_index,
                                                                  std::string_view candidate) {
  using R = runtime::Outcome<IceCandidate, SdpParseError>;
  try {
    return R::success(IceCandidate(velmora_ffi::create_ice_candidate(sdp_mid, sdp_mline_index, candidate)));
  } catch (const velmora_ffi::BridgeError& e) {
    return R::failure(SdpParseError::from_text(e.what()));
  }
}

const std::shared_ptr<velmora_ffi::IceCandidate>& IceCandidate::holder() const {
  if (!holder_) lumeric::Fatal("empty IceCandidate handle");
  return holder_;
}

// Text that is not UTF-8 is converted with loss, so it may differ from the native bytes;
// SessionDescription::to_string passes its text on without that step.
std::string IceCandidate::candidate() const { return lossy_utf8(holder()->candidate()); }
std::string IceCandidate::sdp_mid() const { return lossy_utf8(holder()->sdp_mid()); }
int32_t IceCandidate::sdp_mline_index() const { return holder()->sdp_mline_index(); }

std::string IceCandidate::debug_string() const {
  return debug_text::Struct("IceCandidate").field("candidate", debug_text::quoted(candidate())).finish();
}

}  // namespace velmora::webrtc
