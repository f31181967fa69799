/*
 * Implements the API's description and candidate objects on top of the SDP model, plus the name
 * tables for several API enums. Text passes through the parser into a model, which a description
 * object owns and turns back into text on request. The factory functions are where input is
 * checked; the objects they build do no checking of their own. A rollback carries no content, so
 * it is neither parsed nor written. Failures give a null pointer, with details only if the caller
 * supplied an error object.
 */
#include "lumeric/api/jsep.h"

#include "lumeric/api/data_channel.h"
#include "lumeric/api/media_types.h"
#include "lumeric/sdp/candidate.h"
#include "lumeric/sdp/session_description.h"

namespace lumeric {
namespace {

class SessionDescriptionImpl : public SessionDescriptionInterface {
 public:
  // The pointer must not be null: description(), Clone() and ToString() dereference it without a
  // test. Both factories below see to that.
  SessionDescriptionImpl(SdpType type, std::unique_ptr<sdp::SessionDescription> d)
      : type_(type), description_(std::move(d)) {}
  SdpType GetType() const override { return type_; }
  bool ToString(std::string* out) const override {
    // The text is produced from the model on each call, so changes made through
    // mutable_description() show up in it. A rollback gives an empty string and still returns
    // true.
    if (!out) return false;
    *out = type_ == SdpType::kRollback ? std::string() : sdp::Write(*description_);
    return true;
  }
  std::unique_ptr<SessionDescriptionInterface> Clone() const override {
    // The model is copied, not shared, so changing the clone leaves this object as it was.
    return std::make_unique<SessionDescriptionImpl>(
        type_, std::make_unique<sdp::SessionDescription>(*description_));
  }
  const sdp::SessionDescription& description() const override { return *description_; }
  sdp::SessionDescription& mutable_description() override { return *description_; }

 private:
  SdpType type_;
  std::unique_ptr<sdp::SessionDescription> description_;
};

class IceCandidateImpl : public IceCandidateInterface {
 public:
  IceCandidateImpl(std::string mid, int index, std::string candidate)
      : mid_(std::move(mid)), index_(index), candidate_(std::move(candidate)) {}
  std::string sdp_mid() const override { return mid_; }
  int sdp_mline_index() const override { return index_; }
  std::string candidate() const override { return candidate_; }
  // Gives the text exactly as stored, without the "a=" prefix or line ends that
  // CreateIceCandidate() strips.
  bool ToString(std::string* out) const override {
    if (!out) return false;
    *out = candidate_;
    return true;
  }

 private:
  std::string mid_;
  int index_;
  std::string candidate_;
};

}  // namespace

const char* SdpTypeToString(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return "offer";
    case SdpType::kPrAnswer:
      return "pranswer";
    case SdpType::kAnswer:
      return "answer";
    case SdpType::kRollback:
      return "rollback";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "";
}

std::optional<SdpType> SdpTypeFromString(const std::string& text) {
  // Compares with the names from SdpTypeToString(), so the two directions can't drift apart. The
  // match is exact: "offer" is found, "Offer" and an empty string are not.
  for (auto t : {SdpType::kOffer, SdpType::kPrAnswer, SdpType::kAnswer, SdpType::kRollback}) {
    if (text == SdpTypeToString(t)) return t;
  }
  return std::nullopt;
}

std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(SdpType type,
                                                                      const std::string& text,
                                                                      SdpParseError* error) {
  auto d = std::make_unique<sdp::SessionDescription>();
  // The text is ignored for a rollback. Clearing the timing drops the default entry that a fresh
  // model starts with.
  if (type == SdpType::kRollback) {
    d->timing.clear();
    return std::make_unique<SessionDescriptionImpl>(type, std::move(d));
  }
  sdp::ParseError parse_error;
  if (!sdp::Parse(text, d.get(), &parse_error)) {
    if (error) *error = SdpParseError{parse_error.line, parse_error.description};
    return nullptr;
  }
  return std::make_unique<SessionDescriptionImpl>(type, std::move(d));
}

std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(
    SdpType type, std::unique_ptr<sdp::SessionDescription> description) {
  // An empty model stands in for null, which keeps the object's pointer valid.
  if (!description) description = std::make_unique<sdp::SessionDescription>();
  return std::make_unique<SessionDescriptionImpl>(type, std::move(description));
}

std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid,
                                                          int sdp_mline_index,
                                                          const std::string& candidate,
                                                          SdpParseError* error) {
  std::string text = candidate;
  // Accepts a whole attribute line as well as the bare value: "a=candidate:1 ..." with a line end
  // becomes "candidate:1 ...". rfind() with position 0 tests the prefix only.
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  sdp::Candidate parsed;
  std::string why;
  // The parse is only a check. The result is dropped and the stripped text is what the object
  // keeps, while the mid and index are passed on unchecked.
  if (!sdp::ParseCandidate(text, &parsed, &why)) {
    if (error) *error = SdpParseError{text, why};
    return nullptr;
  }
  return std::make_unique<IceCandidateImpl>(sdp_mid, sdp_mline_index, text);
}

std::string MediaTypeToString(MediaType type) {
  switch (type) {
    case MediaType::AUDIO:
      return "audio";
    case MediaType::VIDEO:
      return "video";
    case MediaType::DATA:
      return "data";
    default:
      return "";
  }
}

const char* DataChannelInterface::DataStateString(DataState state) {
  switch (state) {
    case kConnecting:
      return "connecting";
    case kOpen:
      return "open";
    case kClosing:
      return "closing";
    case kClosed:
      return "closed";
  }
  return "";
}

}  // namespace lumeric
