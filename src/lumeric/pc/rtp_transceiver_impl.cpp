/*
 * Keeps the state behind one RTP sender, receiver and transceiver, and builds and replaces the
 * sender's video stream as negotiation results arrive. Sender settings are stored under its mutex
 * and then passed to a running stream, so those made before negotiation are there when
 * StartVideoSend builds one. Callbacks to the owner and the hand-over of streams to the controller
 * happen after the lock is released. Stopping takes two steps: StopStandard sets stopping_ and
 * ends the media, and MarkStopped later sets stopped_ as well. Parameters are changed by reading
 * them with GetParameters and handing the edited copy to SetParameters.
 */
#include "lumeric/pc/rtp_transceiver_impl.h"

#include "lumeric/base/crypto_random.h"
#include "lumeric/pc/media_stream_impl.h"

namespace lumeric {

// SDP has no "stopped" direction, so a stopped transceiver is written as inactive through the
// default case.
sdp::Direction ToSdp(RtpTransceiverDirection d) {
  switch (d) {
    case RtpTransceiverDirection::kSendRecv:
      return sdp::Direction::kSendRecv;
    case RtpTransceiverDirection::kSendOnly:
      return sdp::Direction::kSendOnly;
    case RtpTransceiverDirection::kRecvOnly:
      return sdp::Direction::kRecvOnly;
    default:
      return sdp::Direction::kInactive;
  }
}

// Never yields kStopped: stopping is tracked by the transceiver's own flags, not by an SDP
// direction. The last return covers a value that no case matches.
RtpTransceiverDirection FromSdp(sdp::Direction d) {
  switch (d) {
    case sdp::Direction::kSendRecv:
      return RtpTransceiverDirection::kSendRecv;
    case sdp::Direction::kSendOnly:
      return RtpTransceiverDirection::kSendOnly;
    case sdp::Direction::kRecvOnly:
      return RtpTransceiverDirection::kRecvOnly;
    case sdp::Direction::kInactive:
      return RtpTransceiverDirection::kInactive;
  }
  return RtpTransceiverDirection::kInactive;
}

// ---- sender

RtpSenderImpl::RtpSenderImpl(MediaType kind, std::string id, std::vector<std::string> stream_ids,
                             std::vector<RtpEncodingParameters> encodings)
    : kind_(kind), id_(std::move(id)), cname_(CreateRandomIceString(16)), stream_ids_(std::move(stream_ids)) {
  // At least one encoding must exist, since the front SSRC is read below and a sender without
  // explicit encodings still sends one layer.
  if (encodings.empty()) encodings.emplace_back();
  // ssrcs_[i] belongs to encodings[i], and CheckAndKeep preserves this by refusing a changed
  // count. Three video encodings give three pairs, six ids in all; audio pairs have 0 in the
  // retransmission place.
  for (auto& e : encodings) {
    uint32_t media = CreateRandomNonZeroId();
    uint32_t rtx = kind == MediaType::VIDEO ? CreateRandomNonZeroId() : 0;
    ssrcs_.emplace_back(media, rtx);
    e.ssrc = media;
  }
  parameters_.encodings = std::move(encodings);
  parameters_.rtcp.cname = cname_;
  parameters_.rtcp.reduced_size = true;
  parameters_.rtcp.ssrc = ssrcs_.front().first;
}

scoped_refptr<MediaStreamTrackInterface> RtpSenderImpl::track() const {
  std::lock_guard lock(mutex_);
  return track_;
}

namespace {

// Gives null for a null track and for one that is not video, so callers need no check of their
// own.
scoped_refptr<VideoTrackSourceInterface> SourceOf(MediaStreamTrackInterface* track) {
  auto* video = dynamic_cast<VideoTrackInterface*>(track);
  return scoped_refptr<VideoTrackSourceInterface>(video ? video->GetSource() : nullptr);
}

// Decides whether a renegotiation may keep the running stream. The environment and the start
// bitrate are not compared, so a change in those alone does not restart it.
bool SameSetup(const VideoSendSetup& a, const VideoSendSetup& b) {
  return a.controller == b.controller && a.encoder_factory == b.encoder_factory && a.format.codec == b.format.codec &&
         a.format.rtx_payload_type == b.format.rtx_payload_type && a.extensions == b.extensions && a.mid == b.mid;
}

}  // namespace

// A null track is accepted and detaches the source while the stream stays. False means the sender
// is stopped or the track is of the other kind, and nothing has changed then.
bool RtpSenderImpl::SetTrack(MediaStreamTrackInterface* track) {
  std::shared_ptr<VideoSendStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (track && track->kind() != MediaTypeToString(kind_)) return false;
    track_ = track;
    // The copied shared_ptr keeps the stream alive for the call below, even if StopSend drops it
    // once the lock is released.
    stream = stream_;
  }
  if (stream) stream->SetSource(SourceOf(track), scoped_refptr<MediaStreamTrackInterface>(track));
  return true;
}

void RtpSenderImpl::SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  std::shared_ptr<VideoSendStream> stream;
  {
    std::lock_guard lock(mutex_);
    // Kept as well as forwarded, so that a stream built by a later StartVideoSend gets the same
    // transformer.
    transformer_ = transformer;
    stream = stream_;
  }
  if (stream) stream->SetFrameTransformer(std::move(transformer));
}

void RtpSenderImpl::SetEncoderSelector(std::unique_ptr<VideoEncoderSelectorInterface> selector) {
  // Made shared because two owners need it: the sender, for streams built later, and the stream
  // running now.
  std::shared_ptr<VideoEncoderSelectorInterface> shared(std::move(selector));
  std::shared_ptr<VideoSendStream> stream;
  {
    std::lock_guard lock(mutex_);
    selector_ = shared;
    stream = stream_;
  }
  if (stream) stream->SetEncoderSelector(std::move(shared));
}

// Builds a stream from the setup and everything stored so far, then swaps it for the old one. It
// is called after each negotiation in which the video may be sent, so most of the care goes into
// leaving an unchanged stream alone.
void RtpSenderImpl::StartVideoSend(const VideoSendSetup& setup) {
  std::shared_ptr<VideoSendStream> old, created;
  std::shared_ptr<MediaSendController> old_controller;
  scoped_refptr<VideoTrackSourceInterface> source;
  scoped_refptr<MediaStreamTrackInterface> track;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || kind_ != MediaType::VIDEO || !setup.controller || !setup.env) return;
    track = track_;
    // An equal setup keeps the running stream, so a renegotiation about something else does not
    // restart the encoder.
    if (stream_ && setup_ && SameSetup(*setup_, setup)) return;
    // Moved out here and released after the lock. Its controller is taken from the old setup,
    // since the new setup may name another.
    old = std::move(stream_);
    if (setup_) old_controller = setup_->controller;
    source = SourceOf(track_.get());
    VideoSendStreamConfig config;
    config.format = SdpVideoFormat(setup.format.codec.name, setup.format.codec.parameters);
    config.payload_type = setup.format.codec.preferred_payload_type.value_or(0);
    config.rtx_payload_type = setup.format.rtx_payload_type;
    config.mid = setup.mid;
    config.cname = cname_;
    config.extensions = setup.extensions;
    // Read once from the source present now and fixed in this stream's config; without a source it
    // is false.
    config.screencast = source && source->is_screencast();
    // One layer per SSRC pair, in encoding order. A sender with rids h and l gets {media0, rtx0,
    // "h"} and {media1, rtx1, "l"}.
    for (size_t i = 0; i < ssrcs_.size(); ++i) {
      config.layers.push_back({ssrcs_[i].first, ssrcs_[i].second,
                               i < parameters_.encodings.size() ? parameters_.encodings[i].rid : std::string()});
    }
    created = std::make_shared<VideoSendStream>(*setup.env, setup.encoder_factory, std::move(config),
                                                setup.controller->PacketSinkFor());
    // The stored settings are applied before stream_ is published, so another thread cannot reach
    // the stream through the sender half configured.
    created->SetParameters(parameters_.encodings, parameters_.degradation_preference);
    if (transformer_) created->SetFrameTransformer(transformer_);
    if (selector_) created->SetEncoderSelector(selector_);
    stream_ = created;
    setup_ = setup;
    // Lets ScalabilityModeSupported ask the real encoders from now on. StopSend does not clear it.
    encoder_factory_ = setup.encoder_factory;
  }
  // The old stream leaves its controller before the new one joins, because both use the same
  // SSRCs.
  if (old && old_controller) old_controller->RemoveStream(old.get());
  old.reset();
  // The source is attached before the controller learns of the stream, so the stream has its input
  // when it is added.
  created->SetSource(source, track);
  setup.controller->AddStream(created, setup.start_bitrate_bps);
}

// Takes the stream and its setup out together under the lock, so a second call finds nothing to
// do. Track, parameters, transformer and selector stay, and a later StartVideoSend can resume with
// them.
void RtpSenderImpl::StopSend() {
  std::shared_ptr<VideoSendStream> stream;
  std::optional<VideoSendSetup> setup;
  {
    std::lock_guard lock(mutex_);
    stream = std::move(stream_);
    setup.swap(setup_);
  }
  if (stream && setup && setup->controller) setup->controller->RemoveStream(stream.get());
}

// Empty while nothing is being sent. The stream is queried with the sender's lock held, unlike in
// the setters.
std::optional<VideoSendStream::Stats> RtpSenderImpl::video_send_stats() const {
  std::lock_guard lock(mutex_);
  if (!stream_) return std::nullopt;
  return stream_->stats();
}

std::vector<std::string> RtpSenderImpl::stream_ids() const {
  std::lock_guard lock(mutex_);
  return stream_ids_;
}

// Each call issues a new transaction id and makes the earlier one useless: after two reads, only
// the second copy can be set.
RtpParameters RtpSenderImpl::GetParameters() const {
  std::lock_guard lock(mutex_);
  RtpParameters p = parameters_;
  last_transaction_id_ = CreateRandomUuid();
  p.transaction_id = last_transaction_id_;
  return p;
}

// Checks and stores under the lock, then applies to the stream outside it. Without a stream the
// values just wait for StartVideoSend.
RTCError RtpSenderImpl::SetParameters(const RtpParameters& p) {
  std::shared_ptr<VideoSendStream> stream;
  std::shared_ptr<MediaSendController> controller;
  {
    std::lock_guard lock(mutex_);
    RTCError checked = CheckAndKeep(p);
    if (!checked.ok()) return checked;
    stream = stream_;
    if (setup_) controller = setup_->controller;
  }
  if (stream) stream->SetParameters(p.encodings, p.degradation_preference);
  // The encodings may carry new minimum or maximum bitrates, so the controller has to work out its
  // limits again.
  if (controller) controller->UpdateBitrateLimits();
  return RTCError::OK();
}

// The caller must hold mutex_, which is not recursive. Every check comes before the first write,
// so a refused change leaves the parameters as they were and the transaction id usable for another
// try.
RTCError RtpSenderImpl::CheckAndKeep(const RtpParameters& p) {
  if (stopped_) return RTCError(RTCErrorType::INVALID_STATE, "Cannot set parameters on a stopped sender.");
  // An empty id means no GetParameters since the last successful set, so setting twice from one
  // read fails.
  if (last_transaction_id_.empty() || p.transaction_id != last_transaction_id_) {
    return RTCError(RTCErrorType::INVALID_MODIFICATION,
                    "Failed to set parameters since the transaction_id doesn't match the last value "
                    "returned from getParameters()");
  }
  // The count is bound to ssrcs_, which is filled once in the constructor.
  if (p.encodings.size() != parameters_.encodings.size()) {
    return RTCError(RTCErrorType::INVALID_MODIFICATION, "Attempted to change the number of encodings.");
  }
  if (!(p.rtcp == parameters_.rtcp)) {
    return RTCError(RTCErrorType::INVALID_MODIFICATION, "Attempted to set RtpParameters rtcp which is read-only.");
  }
  if (p.header_extensions != parameters_.header_extensions) {
    return RTCError(RTCErrorType::INVALID_MODIFICATION,
                    "Attempted to set RtpParameters with modified header extensions.");
  }
  if (p.mid != parameters_.mid) {
    return RTCError(RTCErrorType::INVALID_MODIFICATION, "Attempted to set RtpParameters mid which is read-only.");
  }
  for (size_t i = 0; i < p.encodings.size(); ++i) {
    const auto& e = p.encodings[i];
    const auto& old = parameters_.encodings[i];
    if (e.ssrc != old.ssrc || e.rid != old.rid) {
      return RTCError(RTCErrorType::INVALID_MODIFICATION, "Attempted to set an encoding's ssrc or rid.");
    }
    if (e.bitrate_priority <= 0) {
      return RTCError(RTCErrorType::INVALID_RANGE, "Attempted to set RtpParameters bitrate_priority to an invalid number.");
    }
    // The factor divides the size: 1.0 keeps it, 2.0 halves width and height, and below 1.0 would
    // enlarge the picture.
    if (e.scale_resolution_down_by && *e.scale_resolution_down_by < 1.0) {
      return RTCError(RTCErrorType::INVALID_RANGE, "Attempted to set RtpParameters scale_resolution_down_by to an invalid value. It must be >= 1.0");
    }
    if (e.max_framerate && *e.max_framerate < 0.0) {
      return RTCError(RTCErrorType::INVALID_RANGE, "Attempted to set RtpParameters max_framerate to an invalid value. It must be >= 0.0");
    }
    if (e.num_temporal_layers && (*e.num_temporal_layers < 1 || *e.num_temporal_layers > 4)) {
      return RTCError(RTCErrorType::INVALID_RANGE, "Attempted to set RtpParameters num_temporal_layers to an invalid number.");
    }
    if (e.scalability_mode && !ScalabilityModeSupported(*e.scalability_mode)) {
      return RTCError(RTCErrorType::INVALID_MODIFICATION,
                      "Attempted to set RtpParameters scalabilityMode to an unsupported value for the current codecs.");
    }
    // The maximum must be above zero, while the minimum may be zero and may equal the maximum. A
    // minimum of 300000 with a maximum of 200000 is refused.
    if ((e.max_bitrate_bps && *e.max_bitrate_bps <= 0) || (e.min_bitrate_bps && *e.min_bitrate_bps < 0) ||
        (e.max_bitrate_bps && e.min_bitrate_bps && *e.min_bitrate_bps > *e.max_bitrate_bps)) {
      return RTCError(RTCErrorType::INVALID_RANGE, "Attempted to set RtpParameters min bitrate larger than max bitrate.");
    }
  }
  // Changed codecs in p are not an error; they are silently replaced by the negotiated ones.
  RtpParameters kept = p;
  kept.codecs = parameters_.codecs;  // negotiated, not set by callers
  kept.transaction_id.clear();
  parameters_ = std::move(kept);
  // Uses up the transaction, so the next change has to start from a fresh GetParameters.
  last_transaction_id_.clear();
  return RTCError::OK();
}

// Leaves the transaction id alone. Parameters read before this call are still refused afterwards
// if the mid or the header extensions changed, since CheckAndKeep compares them with the new
// values.
void RtpSenderImpl::SetNegotiated(std::string mid, std::vector<RtpCodecParameters> codecs,
                                  std::vector<RtpExtension> extensions) {
  std::lock_guard lock(mutex_);
  parameters_.mid = std::move(mid);
  parameters_.codecs = std::move(codecs);
  parameters_.header_extensions = std::move(extensions);
}

// Reads members without locking, so the caller must hold mutex_. Until an encoder factory and
// codecs are known, only the mode's name is checked; after that, the first negotiated codec
// decides.
bool RtpSenderImpl::ScalabilityModeSupported(const std::string& mode) const {
  if (!ScalabilityModeFromString(mode)) return false;
  if (!encoder_factory_ || parameters_.codecs.empty()) return true;  // checked again once negotiated
  const auto& codec = parameters_.codecs.front();
  return encoder_factory_->QueryCodecSupport(SdpVideoFormat(codec.name, codec.parameters), mode).is_supported;
}

// The flag is set before StopSend so that a later StartVideoSend returns early. The lock must be
// released first, because StopSend takes the same mutex.
void RtpSenderImpl::SetStopped() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    track_ = nullptr;
  }
  StopSend();
}

// ---- receiver

RtpReceiverImpl::RtpReceiverImpl(MediaType kind, std::string id)
    : kind_(kind), id_(id), track_(CreateTrack(MediaTypeToString(kind), id)) {}

std::vector<scoped_refptr<MediaStreamInterface>> RtpReceiverImpl::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::vector<std::string> RtpReceiverImpl::stream_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& s : streams_) ids.push_back(s->id());
  return ids;
}

RtpParameters RtpReceiverImpl::GetParameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

// Streams whose id stays keep their object, so references held by the application remain valid.
// Going from {a, b} to {b, c} reuses b, creates c with this receiver's track and lets go of a.
void RtpReceiverImpl::SetStreams(const std::vector<std::string>& stream_ids) {
  std::lock_guard lock(mutex_);
  std::vector<scoped_refptr<MediaStreamInterface>> next;
  for (const auto& id : stream_ids) {
    scoped_refptr<MediaStreamInterface> found;
    for (const auto& s : streams_) {
      if (s->id() == id) found = s;
    }
    if (!found) {
      auto stream = make_ref_counted<MediaStreamImpl>(id);
      stream->AddTrack(track_);
      found = stream;
    }
    next.push_back(found);
  }
  streams_ = std::move(next);
}

void RtpReceiverImpl::SetNegotiated(std::string mid, std::vector<RtpCodecParameters> codecs,
                                    std::vector<RtpExtension> extensions) {
  std::lock_guard lock(mutex_);
  parameters_.mid = std::move(mid);
  parameters_.codecs = std::move(codecs);
  parameters_.header_extensions = std::move(extensions);
}

// ---- transceiver

RtpTransceiverImpl::RtpTransceiverImpl(MediaType kind, scoped_refptr<RtpSenderImpl> sender,
                                       scoped_refptr<RtpReceiverImpl> receiver,
                                       RtpTransceiverDirection direction)
    : kind_(kind), sender_(std::move(sender)), receiver_(std::move(receiver)), direction_(direction) {}

std::optional<std::string> RtpTransceiverImpl::mid() const {
  std::lock_guard lock(mutex_);
  return mid_;
}

// True only after MarkStopped. Between StopStandard and that call, stopping() is true and this is
// still false.
bool RtpTransceiverImpl::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool RtpTransceiverImpl::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// Reports stopped as soon as stopping begins, whereas current_direction() waits for stopped_.
RtpTransceiverDirection RtpTransceiverImpl::direction() const {
  std::lock_guard lock(mutex_);
  return stopping_ ? RtpTransceiverDirection::kStopped : direction_;
}

// Stores the wanted direction and tells the owner, which differs from current_direction_, the
// negotiated one. Setting the same value again succeeds without a notification.
RTCError RtpTransceiverImpl::SetDirectionWithError(RtpTransceiverDirection direction) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return RTCError(RTCErrorType::INVALID_STATE, "Cannot set direction on a stopped transceiver.");
    if (direction == RtpTransceiverDirection::kStopped) {
      return RTCError(RTCErrorType::INVALID_PARAMETER, "The set direction 'stopped' is invalid.");
    }
    if (direction == direction_) return RTCError::OK();
    direction_ = direction;
    notify = on_change_;
  }
  // Called without the lock, since the callback may well read this transceiver and would otherwise
  // deadlock.
  if (notify) notify();
  return RTCError::OK();
}

std::optional<RtpTransceiverDirection> RtpTransceiverImpl::current_direction() const {
  std::lock_guard lock(mutex_);
  if (stopped_) return RtpTransceiverDirection::kStopped;
  return current_direction_;
}

// First step of stopping: sending ends and the receiver's track ends at once, while stopped_ stays
// false. A repeated call succeeds and does not notify again.
RTCError RtpTransceiverImpl::StopStandard() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return RTCError::OK();
    stopping_ = true;
    notify = on_change_;
  }
  sender_->SetStopped();
  // The receiver has one track, of one kind, so at most one of these two casts succeeds; the other
  // gives null and is skipped.
  if (auto* track = dynamic_cast<TrackImpl<AudioTrackInterface>*>(receiver_->track().get())) track->End();
  if (auto* track = dynamic_cast<TrackImpl<VideoTrackInterface>*>(receiver_->track().get())) track->End();
  if (notify) notify();
  return RTCError::OK();
}

// Validates the whole list before storing it, so a refused list leaves the earlier preferences in
// force.
RTCError RtpTransceiverImpl::SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) {
  std::lock_guard lock(mutex_);
  if (stopping_) return RTCError(RTCErrorType::INVALID_STATE, "Cannot set codec preferences on a stopped transceiver.");
  // Every preferred codec must be one we can send or receive; retransmission, redundancy and FEC
  // formats follow their codecs and are ignored here.
  const auto ours = DefaultFormats(kind_);
  // An empty list is valid and returns to the default formats, so it must pass the check after the
  // loop.
  bool has_media_codec = codecs.empty();
  for (const auto& c : codecs) {
    if (c.kind != kind_) {
      return RTCError(RTCErrorType::INVALID_MODIFICATION, "Codec kind does not match the transceiver's kind.");
    }
    if (c.name == "rtx" || c.name == "red" || c.name == "ulpfec" || c.name == "flexfec-03") continue;
    bool known = false;
    for (const auto& f : ours) known |= SameFormat(f.codec, c);
    if (!known) {
      return RTCError(RTCErrorType::INVALID_MODIFICATION, "Invalid codec preferences: Missing codec from codec capabilities.");
    }
    // Reached only by real media codecs: VP8 with rtx passes, while rtx with red alone is refused
    // below.
    has_media_codec = true;
  }
  if (!has_media_codec) {
    return RTCError(RTCErrorType::INVALID_MODIFICATION,
                    "Invalid codec preferences: codec list must have a non-rtx, non-red and non-fec codec.");
  }
  preferences_ = codecs;
  return RTCError::OK();
}

std::vector<RtpCodecCapability> RtpTransceiverImpl::codec_preferences() const {
  std::lock_guard lock(mutex_);
  return preferences_;
}

// Returns our formats in the order of the preferences, or all of them in default order when none
// are set. This pass takes only formats whose parameters match the preference exactly.
std::vector<MediaFormat> RtpTransceiverImpl::OfferedFormats() const {
  auto all = DefaultFormats(kind_);
  std::lock_guard lock(mutex_);
  if (preferences_.empty()) return all;
  std::vector<MediaFormat> out;
  for (const auto& pref : preferences_) {
    for (const auto& f : all) {
      if (SameFormat(f.codec, pref) && f.codec.parameters == pref.parameters) {
        bool dup = false;
        // The payload type identifies a format here, so one that two preferences match is listed
        // once, at its first place.
        for (const auto& o : out) dup |= o.codec.preferred_payload_type == f.codec.preferred_payload_type;
        if (!dup) out.push_back(f);
      }
    }
  }
  // A preference whose parameters differ from every exact entry still selects the matching format.
  if (out.empty()) {
    // Runs only if the exact pass found nothing at all. A single exact match is enough to leave
    // the inexact preferences out.
    for (const auto& pref : preferences_) {
      for (const auto& f : all) {
        if (SameFormat(f.codec, pref)) {
          bool dup = false;
          for (const auto& o : out) dup |= o.codec.preferred_payload_type == f.codec.preferred_payload_type;
          if (!dup) out.push_back(f);
        }
      }
    }
  }
  return out;
}

void RtpTransceiverImpl::SetMid(std::optional<std::string> mid) {
  std::lock_guard lock(mutex_);
  mid_ = std::move(mid);
}

// The assigned mid wins; the pending one is returned only until SetMid gives a value.
std::optional<std::string> RtpTransceiverImpl::pending_mid() const {
  std::lock_guard lock(mutex_);
  return mid_ ? mid_ : pending_mid_;
}

void RtpTransceiverImpl::SetPendingMid(std::string mid) {
  std::lock_guard lock(mutex_);
  pending_mid_ = std::move(mid);
}

void RtpTransceiverImpl::SetCurrentDirection(std::optional<RtpTransceiverDirection> direction) {
  std::lock_guard lock(mutex_);
  current_direction_ = direction;
}

// Last step of stopping. Both flags are set, so stopped() implies stopping() even if StopStandard
// was never called. The owner is not notified.
void RtpTransceiverImpl::MarkStopped() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopped_ = true;
    current_direction_.reset();
  }
  // Harmless after StopStandard, since the sender's stream has been taken out by then.
  sender_->SetStopped();
}

bool RtpTransceiverImpl::remote_sending() const {
  std::lock_guard lock(mutex_);
  return remote_sending_;
}

void RtpTransceiverImpl::set_remote_sending(bool sending) {
  std::lock_guard lock(mutex_);
  remote_sending_ = sending;
}

void RtpTransceiverImpl::set_on_change(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
}

}  // namespace lumeric

namespace lumeric {

// Stores the transformer, then passes it to the receive side through the callback, if one is
// registered. Before the first negotiation it is only stored, and UpdateReceiving picks it up
// through frame_transformer().
void RtpReceiverImpl::SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  std::function<void(scoped_refptr<FrameTransformerInterface>)> on_transformer;
  {
    std::lock_guard lock(mutex_);
    transformer_ = transformer;
    on_transformer = on_transformer_;
  }
  if (on_transformer) on_transformer(std::move(transformer));
}

scoped_refptr<FrameTransformerInterface> RtpReceiverImpl::frame_transformer() const {
  std::lock_guard lock(mutex_);
  return transformer_;
}

// Replaces the previous callback and does not call the new one with the current transformer, so
// whoever registers must also read frame_transformer().
void RtpReceiverImpl::set_on_transformer(std::function<void(scoped_refptr<FrameTransformerInterface>)> fn) {
  std::lock_guard lock(mutex_);
  on_transformer_ = std::move(fn);
}

}  // namespace lumeric
