// Session descriptions and ICE candidates as the peer connection takes and gives them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/rtc_error.h"
#include "lumeric/base/ref_count.h"

namespace lumeric {

namespace sdp {
struct SessionDescription;
}

enum class SdpType { kOffer = 0, kPrAnswer = 1, kAnswer = 2, kRollback = 3 };

const char* SdpTypeToString(SdpType type);
std::optional<SdpType> SdpTypeFromString(const std::string& text);

struct SdpParseError {
  std::string line;  // the line that failed, possibly empty
  std::string description;
};

class IceCandidateInterface {
 public:
  virtual ~IceCandidateInterface() = default;
  virtual std::string sdp_mid() const = 0;
  virtual int sdp_mline_index() const = 0;
  // The "candidate:..." attribute value, without "a=".
  virtual std::string candidate() const = 0;
  virtual bool ToString(std::string* out) const = 0;
};

class SessionDescriptionInterface {
 public:
  virtual ~SessionDescriptionInterface() = default;
  virtual SdpType GetType() const = 0;
  virtual std::string type() const { return SdpTypeToString(GetType()); }
  virtual bool ToString(std::string* out) const = 0;
  virtual std::unique_ptr<SessionDescriptionInterface> Clone() const = 0;
  // The parsed description; empty (no sections) for a rollback.
  virtual const sdp::SessionDescription& description() const = 0;
  virtual sdp::SessionDescription& mutable_description() = 0;
};

// Null with `error` filled when the text does not parse. A rollback is empty whatever the text.
std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(SdpType type,
                                                                      const std::string& sdp,
                                                                      SdpParseError* error);
std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(
    SdpType type, std::unique_ptr<sdp::SessionDescription> description);

// `candidate` may carry the "a=" prefix; the stored form never does.
std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid,
                                                          int sdp_mline_index,
                                                          const std::string& candidate,
                                                          SdpParseError* error);

class CreateSessionDescriptionObserver : public RefCountInterface {
 public:
  // Ownership of the description passes to the observer.
  virtual void OnSuccess(SessionDescriptionInterface* desc) = 0;
  virtual void OnFailure(RTCError error) = 0;
};

class SetLocalDescriptionObserverInterface : public RefCountInterface {
 public:
  virtual void OnSetLocalDescriptionComplete(RTCError error) = 0;
};

class SetRemoteDescriptionObserverInterface : public RefCountInterface {
 public:
  virtual void OnSetRemoteDescriptionComplete(RTCError error) = 0;
};

}  // namespace lumeric
