/*
 * Turns the callback style of offer/answer into plain return values: a ref-counted waiter stores
 * the outcome, and the function reads it right after the call. This relies on the operation
 * completing inside the call, so nothing here blocks or loops. The text helpers edit an SDP
 * between creating and applying it.
 */
#include "description_steps.h"

#include <stdexcept>

namespace lumeric::testing {
namespace {

// Keeps the outcome as text. On success the observer owns the description, so it is serialized and
// then deleted.
class CreateWaiter : public CreateSessionDescriptionObserver {
 public:
  void OnSuccess(SessionDescriptionInterface* d) override {
    d->ToString(&sdp);
    delete d;
  }
  void OnFailure(RTCError e) override { error = e.message(); }
  std::string sdp, error = "";
};

// Starts as an error, so a completion that has not run by the time the result is read shows up as
// "not answered" and not as success.
struct Completion {
  RTCError error{RTCErrorType::INTERNAL_ERROR, "not answered"};
};

class LocalWaiter : public SetLocalDescriptionObserverInterface, public Completion {
 public:
  void OnSetLocalDescriptionComplete(RTCError e) override { error = e; }
};

class RemoteWaiter : public SetRemoteDescriptionObserverInterface, public Completion {
 public:
  void OnSetRemoteDescriptionComplete(RTCError e) override { error = e; }
};

}  // namespace

std::string CreateDescription(PeerConnectionInterface& pc, bool offer,
                              const PeerConnectionInterface::RTCOfferAnswerOptions& options, std::string* error) {
  auto w = make_ref_counted<CreateWaiter>();
  if (offer) {
    pc.CreateOffer(w.get(), options);
  } else {
    pc.CreateAnswer(w.get(), options);
  }
  // `error` may be null when the caller only wants the text, which is then empty on failure.
  if (error) *error = w->error;
  return w->sdp;
}

RTCError ApplyDescription(PeerConnectionInterface& pc, SdpType type, const std::string& sdp, bool local) {
  SdpParseError parse_error;
  auto d = CreateSessionDescription(type, sdp, &parse_error);
  // Text that does not parse is reported before the connection is touched.
  if (!d) return RTCError(RTCErrorType::SYNTAX_ERROR, parse_error.line + " - " + parse_error.description);
  if (local) {
    auto w = make_ref_counted<LocalWaiter>();
    pc.SetLocalDescription(std::move(d), scoped_refptr<SetLocalDescriptionObserverInterface>(w.get()));
    return w->error;
  }
  auto w = make_ref_counted<RemoteWaiter>();
  pc.SetRemoteDescription(std::move(d), scoped_refptr<SetRemoteDescriptionObserverInterface>(w.get()));
  return w->error;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
}

void RemoveLinesContaining(std::string& sdp, const std::string& part) {
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    // `end` lies one past the newline, so a kept line keeps its ending; a last line without a
    // newline runs to the end of the text.
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(start, end - start);
    if (line.find(part) == std::string::npos) out += line;
    start = end;
  }
  sdp = std::move(out);
}

void AddH264StartBitrate(std::string& sdp, int kbps) {
  if (kbps <= 0) return;
  // The line ending is part of the match, so only lines that end in this profile are changed. With
  // 1500 the line ends in "42e01f;x-google-start-bitrate=1500", and a second call no longer
  // matches it.
  ReplaceAll(sdp, "profile-level-id=42e01f\r\n",
             "profile-level-id=42e01f;x-google-start-bitrate=" + std::to_string(kbps) + "\r\n");
}

namespace {

// The value, or an exception that fails the calling test with the error's message.
template <class T>
T Required(RTCErrorOr<T> made, const char* what) {
  if (!made.ok()) throw std::runtime_error(std::string(what) + " failed: " + made.error().message());
  return made.MoveValue();
}

}  // namespace

SessionChannels AddSessionChannelsAndReceivers(PeerConnectionInterface& pc) {
  DataChannelInit lossy;
  lossy.ordered = false;
  lossy.maxRetransmits = 0;
  SessionChannels channels;
  // Null options mean the defaults, ordered and reliable.
  channels.reliable = Required(pc.CreateDataChannelOrError("_reliable", nullptr), "creating _reliable");
  channels.lossy = Required(pc.CreateDataChannelOrError("_lossy", &lossy), "creating _lossy");
  channels.data_track = Required(pc.CreateDataChannelOrError("_data_track", &lossy), "creating _data_track");
  RtpTransceiverInit recv;
  recv.direction = RtpTransceiverDirection::kRecvOnly;
  // Audio and video alternate, so the transceivers are added as three audio/video pairs. The
  // returned transceivers are dropped, since the connection keeps them.
  for (int i = 0; i < 3; ++i) {
    Required(pc.AddTransceiver(MediaType::AUDIO, recv), "adding an audio receiver");
    Required(pc.AddTransceiver(MediaType::VIDEO, recv), "adding a video receiver");
  }
  return channels;
}

}  // namespace lumeric::testing
