// The session's side of publishing a track: the table of add-track requests waiting for the service's
// track record (by the track's cid), the exchange itself with its 10 s limit, and what the publisher
// transceiver of a local track is made of.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/records.h"
#include "protocol/messages/signal_request.h"
#include "rtc_engine/engine_error.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/rtp_parameters.h"
#include "webrtc/native/rtp_transceiver.h"
#include "webrtc/native/video_encoder_backend.h"

namespace velmora::webrtc {
class PeerConnectionFactory;
}  // namespace velmora::webrtc

namespace velmora::rtc_engine {

// At most one waiter per cid; the lock is held only to look up, insert or remove.
class PendingTracks {
 public:
  // A receiver for the cid's answer, or none when a request of that cid is waiting already.
  std::optional<runtime::oneshot::Receiver<velmora_protocol::TrackInfo>> register_waiter(const std::string& cid);
  // Takes the cid's waiter out and hands it the record (none: the waiter is dropped, which cancels
  // the publication). False when nobody waited.
  bool deliver(const std::string& cid, std::optional<velmora_protocol::TrackInfo> info);
  // Takes the cid's waiter out and drops it (an unpublished track). False when nobody waited.
  bool cancel(const std::string& cid) { return deliver(cid, std::nullopt); }
  // Takes out the cid's waiter only when its receiver is gone (an exchange that was abandoned).
  void remove_abandoned(const std::string& cid);
  bool contains(const std::string& cid) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, runtime::oneshot::Sender<velmora_protocol::TrackInfo>> waiters_;
};

// How the exchange hands its request over: it completes once the signal client has taken it.
using SignalSend = std::function<runtime::Task<void>(velmora_protocol::signal_request::Message)>;

// Registers the request's cid ("track already published" when one waits), hands the AddTrack request
// to `send`, and only then waits at most 10 s for the record: "track publication cancelled" when the
// waiter was dropped without one, "track publication timed out, no response received from the server"
// (the entry removed) when the time passed. An exchange abandoned by its caller takes its entry out.
runtime::Task<EngineResult<velmora_protocol::TrackInfo>> request_add_track(std::shared_ptr<PendingTracks> pending,
                                                                         velmora_protocol::AddTrackRequest request,
                                                                         SignalSend send);

// What the publisher's transceiver for a local track is made of.
struct PublisherTrack {
  webrtc::MediaStreamTrack track;
  std::vector<webrtc::RtpEncodingParameters> encodings;
  std::string codec;  // video: "vp8", "h264", ...
  webrtc::VideoEncoderBackend encoder_backend = webrtc::VideoEncoderBackend::Auto;
};

class PeerTransport;

// The publisher transceiver of a local track (what RtcSession::add_publisher_transceiver does on its
// publisher): video first records the encodings' summed bitrate as the publisher's max_send_bitrate
// (none for 0); then a send-only transceiver with the encodings; video then sets the sender's encoder
// backend and the codec preferences from `factory`'s sender capabilities. A refusal is the binding's
// error (Rtc); nothing done before it is undone.
runtime::Task<EngineResult<webrtc::RtpTransceiver>> add_publisher_transceiver(
    std::shared_ptr<PeerTransport> publisher, webrtc::PeerConnectionFactory factory, PublisherTrack track);

// The codec preferences of a video sender for `codec`: the capability entries of MIME type
// "video/<codec>" (compared after lower-casing), those whose format line holds
// "profile-level-id=42e01f" first, each group in capability order.
std::vector<webrtc::RtpCodecCapability> publisher_codec_preferences(
    const std::string& codec, const std::vector<webrtc::RtpCodecCapability>& capabilities);

}  // namespace velmora::rtc_engine
