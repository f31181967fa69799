// Session descriptions and ICE candidates of the binding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/outcome.h"
#include "webrtc/native/rtc_error.h"

namespace velmora_ffi {
class SessionDescription;
class IceCandidate;
}  // namespace velmora_ffi

namespace velmora::webrtc {

enum class SdpType : uint8_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

// "offer", "pranswer", "answer", "rollback" (exact, case-sensitive); anything else fails with
// "invalid SdpType".
runtime::Outcome<SdpType, std::string> sdp_type_from_str(std::string_view text);
std::string_view to_string(SdpType type);
std::string_view debug_name(SdpType type);

// The sole owner of one native description; copies are deep (`clone`).
class SessionDescription {
 public:
  // For Rollback any text gives an empty rollback description. The text ends at its first NUL.
  static runtime::Outcome<SessionDescription, SdpParseError> parse(std::string_view sdp, SdpType type);

  explicit SessionDescription(std::unique_ptr<velmora_ffi::SessionDescription> holder);
  SessionDescription(SessionDescription&&) noexcept;
  SessionDescription& operator=(SessionDescription&&) noexcept;
  ~SessionDescription();

  SdpType sdp_type() const;
  std::string to_string() const;
  SessionDescription clone() const;
  // SessionDescription { sdp_type: Offer } (the SDP text is never shown).
  std::string debug_string() const;

  // Gives the holder up (the operations that consume the description).
  std::unique_ptr<velmora_ffi::SessionDescription> into_holder() &&;

 private:
  const velmora_ffi::SessionDescription& holder() const;
  std::unique_ptr<velmora_ffi::SessionDescription> holder_;
};

// A shared handle to one native candidate.
class IceCandidate {
 public:
  // Each text ends at its first NUL.
  static runtime::Outcome<IceCandidate, SdpParseError> parse(std::string_view sdp_mid, int32_t sdp_mline_index,
                                                             std::string_view candidate);

  explicit IceCandidate(std::shared_ptr<velmora_ffi::IceCandidate> holder) : holder_(std::move(holder)) {}

  // The "candidate:..." attribute value.
  std::string candidate() const;
  std::string sdp_mid() const;
  int32_t sdp_mline_index() const;
  // IceCandidate { candidate: "..." }
  std::string debug_string() const;

  const std::shared_ptr<velmora_ffi::IceCandidate>& holder() const;

 private:
  std::shared_ptr<velmora_ffi::IceCandidate> holder_;
};

}  // namespace velmora::webrtc
