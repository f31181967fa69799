#include "lumeric/media/video_send_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lumeric/base/crypto_random.h"
#include "lumeric/base/logging.h"
#include "lumeric/api/video/simulcast_encoder_adapter.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;

// Below this many bits per pixel and frame a picture falls apart; "maintain resolution" lowers the
// frame rate to stay above it (screen content not below 5 frames a second).
constexpr double kMinBitsPerPixelFrame = 0.05;
constexpr int kDefaultFramerate = 30;
constexpr int kMinScreenFramerate = 5;
constexpr int64_t kDefaultStartBps = 300'000;
// A quiet source sends no frame to carry a requested key frame: the last frame is encoded again then.
constexpr auto kKeyFrameRepeatDelay = 40ms;
// A peer's request that comes while a key frame is on its way, or this soon after its last packet
// left, is answered by that key frame (the peers of a room that joined together ask at once, and at
// the start rate a key frame takes hundreds of milliseconds on the wire): another one would only
// double the start's largest frames.
constexpr int64_t kMinKeyFrameIntervalUs = 300'000;
// How long a key frame counts as on its way when its last packet is never reported sent.
constexpr int64_t kMaxKeyFrameFlightUs = 2'000'000;

int Even(double v) { return std::max(2, static_cast<int>(v) & ~1); }

// What a layer of this many pixels is worth at most, when its encoding sets no max_bitrate.
int DefaultMaxBitrateKbps(int pixels) {
  if (pixels <= 320 * 180) return 300;
  if (pixels <= 640 * 360) return 800;
  return 2500;
}

// The highest max_framerate of the active encodings; 0 when none sets one.
int MaxFramerateOf(const std::vector<RtpEncodingParameters>& encodings) {
  double fps = 0;
  for (const auto& e : encodings) {
    if (e.active && e.max_framerate && *e.max_framerate > 0) fps = std::max(fps, *e.max_framerate);
  }
  return fps > 0 ? std::max(1, static_cast<int>(std::lround(fps))) : 0;
}

std::string MimeType(VideoCodecType type) { return std::string("video/") + CodecTypeToPayloadString(type); }

// The encoded frame on its way through the transformer, with what the packetizer needs besides the
// bytes.
class SendFrame : public TransformableVideoFrame {
 public:
  SendFrame(std::vector<uint8_t> data, uint32_t ssrc, uint32_t rtp_timestamp, std::string mime,
            int64_t capture_time_us, bool key, const CodecSpecificInfo* info)
      : TransformableVideoFrame(std::move(data), ssrc, rtp_timestamp, std::move(mime), capture_time_us, key),
        info_(info ? *info : CodecSpecificInfo{}) {}
  const CodecSpecificInfo& info() const { return info_; }

 private:
  CodecSpecificInfo info_;
};

}  // namespace

struct VideoSendStream::Layer {
  Layer(RtpVideoSenderConfig config, SenderFrameTransformerHook::Packetize packetize)
      : sender(std::move(config)), hook(sender.config().ssrc, std::move(packetize)) {}
  RtpVideoSender sender;
  SenderFrameTransformerHook hook;
  // Guarded by the stream's mutex.
  bool key_pending = false;
  std::optional<int64_t> key_request_us;   // the oldest unanswered request
  uint32_t frames_since_request = 0;        // delta frames encoded since that request
  std::optional<int64_t> timed_request_us;  // the request the next key frame's packets answer
  std::optional<uint16_t> timed_sequence;   // its first packet
  // The last key frame, on the environment's clock: when it was encoded, and when its last packet left
  // (unset while it is on its way); the sequence number of that packet (its leaving also completes the
  // timed request).
  std::optional<int64_t> key_encoded_us;
  std::optional<int64_t> key_sent_us;
  std::optional<uint16_t> key_last_sequence;
  // Whether a request at `now_us` comes while that key frame is on its way or soon after.
  bool KeyFrameRecent(int64_t now_us) const {
    if (!key_encoded_us) return false;
    if (key_sent_us) return now_us - *key_sent_us < kMinKeyFrameIntervalUs;
    return now_us - *key_encoded_us < kMaxKeyFrameFlightUs + kMinKeyFrameIntervalUs;
  }
};

VideoSendStream::VideoSendStream(const Environment& env, VideoEncoderFactory* factory, VideoSendStreamConfig config,
                                 PacketSink packets)
    : env_(env),
      factory_(factory),
      config_(std::move(config)),
      packets_(std::move(packets)),
      codec_type_(PayloadStringToCodecType(config_.format.name)),
      rtp_timestamp_offset_(static_cast<uint32_t>(CreateRandomId64())),
      thread_(Thread::Create()) {
  const bool simulcast = config_.layers.size() > 1;
  for (size_t i = 0; i < config_.layers.size(); ++i) {
    const auto& l = config_.layers[i];
    RtpVideoSenderConfig c;
    c.ssrc = l.ssrc;
    c.rtx_ssrc = l.rtx_ssrc;
    c.payload_type = config_.payload_type;
    c.rtx_payload_type = config_.rtx_payload_type;
    c.codec = codec_type_;
    c.mid = config_.mid;
    c.rid = simulcast ? l.rid : "";
    c.cname = config_.cname;
    c.extensions = config_.extensions;
    c.max_packet_size = config_.max_packet_size;
    c.first_sequence_number = static_cast<uint16_t>(static_cast<uint32_t>(CreateRandomId64()));
    c.first_rtx_sequence_number = static_cast<uint16_t>(static_cast<uint32_t>(CreateRandomId64()));
    layers_.push_back(std::make_unique<Layer>(
        std::move(c), [this, i](std::unique_ptr<TransformableFrameInterface> f) { Packetize(i, std::move(f)); }));
  }
  encodings_.resize(config_.layers.size());
  thread_->SetName("EncoderQueue");
  thread_->Start();
}

VideoSendStream::~VideoSendStream() {
  SetSource(nullptr);
  thread_->Stop();
  // Encoders are released off their thread now that it has ended.
  encoder_.reset();
}

void VideoSendStream::SetSource(scoped_refptr<VideoTrackSourceInterface> source,
                                scoped_refptr<MediaStreamTrackInterface> track) {
  std::lock_guard registration(source_mutex_);
  scoped_refptr<VideoTrackSourceInterface> old;
  {
    std::lock_guard lock(mutex_);
    old = source_;
    source_ = source;
    track_ = source ? track : nullptr;
    pending_frame_.reset();
  }
  if (old && old != source) old->RemoveSink(this);
  if (source) source->AddOrUpdateSink(this, Wants());
}

VideoSinkWants VideoSendStream::Wants() const {
  VideoSinkWants wants;
  // No video-orientation extension is sent: frames must come upright.
  wants.rotation_applied = true;
  std::lock_guard lock(mutex_);
  if (wanted_fps_ > 0) wants.max_framerate_fps = wanted_fps_;
  return wants;
}

void VideoSendStream::UpdateSinkWants() {
  std::lock_guard registration(source_mutex_);
  scoped_refptr<VideoTrackSourceInterface> source;
  {
    std::lock_guard lock(mutex_);
    source = source_;
  }
  if (source) source->AddOrUpdateSink(this, Wants());
}

void VideoSendStream::SetSending(bool sending) {
  const bool was = sending_.exchange(sending);
  if (sending && !was) {
    for (const auto& l : layers_) RequestKeyFrame(l->sender.config().ssrc, false);
    std::lock_guard lock(mutex_);
    if (pending_frame_ && !encode_posted_) {
      encode_posted_ = true;
      thread_->PostTask([this] { EncodePending(); });
    }
  }
}

void VideoSendStream::SetParameters(const std::vector<RtpEncodingParameters>& encodings,
                                    std::optional<DegradationPreference> degradation) {
  bool reconfigure = false;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < encodings_.size() && i < encodings.size(); ++i) {
      const auto& a = encodings_[i];
      const auto& b = encodings[i];
      reconfigure |= a.active != b.active || a.scale_resolution_down_by != b.scale_resolution_down_by ||
                     a.scalability_mode != b.scalability_mode || a.max_framerate != b.max_framerate;
      // An encoding switched on starts with a key frame.
      if (b.active && !a.active) layers_[i]->key_pending = true;
      encodings_[i] = b;
    }
    // Unset, a screen keeps its resolution (text stays legible) and gives up frame rate.
    degradation_ = degradation.value_or(config_.screencast ? DegradationPreference::MAINTAIN_RESOLUTION
                                                           : DegradationPreference::BALANCED);
  }
  thread_->PostTask([this, reconfigure] {
    if (reconfigure) {
      reconfigure_ = true;
      // The new set-up goes to work at once, not with the source's next frame.
      if (last_frame_) Encode(*last_frame_, true);
    } else {
      ApplyRates();
    }
  });
}

void VideoSendStream::SetTargetBitrate(int64_t bps) {
  {
    std::lock_guard lock(mutex_);
    target_bps_ = bps;
    stats_.target_bps = bps;
  }
  thread_->PostTask([this, bps] {
    if (selector_) MaybeSwitch(selector_->OnAvailableBitrate(bps));
    ApplyRates();
  });
}

void VideoSendStream::SetNetworkConditions(double fraction_lost, int64_t rtt_ms) {
  thread_->PostTask([this, fraction_lost, rtt_ms] {
    if (!encoder_) return;
    encoder_->OnPacketLossRateUpdate(static_cast<float>(fraction_lost));
    encoder_->OnRttUpdate(rtt_ms);
  });
}

void VideoSendStream::SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  for (const auto& l : layers_) l->hook.SetTransformer(transformer);
}

void VideoSendStream::SetEncoderSelector(std::shared_ptr<VideoEncoderSelectorInterface> selector) {
  thread_->PostTask([this, shared = std::move(selector)] {
    selector_ = shared;
    if (selector_ && encoder_format_) selector_->OnCurrentEncoder(*encoder_format_);
  });
}

void VideoSendStream::OnFrame(const VideoFrame& frame) {
  std::lock_guard lock(mutex_);
  // The newest frame waiting replaces an older one; before sending starts it is kept, so that a quiet
  // source (a still desktop) has its picture sent the moment the transport can carry it.
  pending_frame_ = frame;
  if (track_ && !track_->enabled() && frame.video_frame_buffer()) {
    const int w = frame.width(), h = frame.height();
    if (!black_ || black_->width() != w || black_->height() != h) {
      black_ = I420Buffer::Create(w, h);
      I420Buffer::SetBlack(black_.get());
    }
    pending_frame_->set_video_frame_buffer(black_);
  }
  if (encode_posted_ || !sending_.load()) return;
  encode_posted_ = true;
  thread_->PostTask([this] { EncodePending(); });
}

void VideoSendStream::EncodePending() {
  std::optional<VideoFrame> frame;
  {
    std::lock_guard lock(mutex_);
    encode_posted_ = false;
    frame.swap(pending_frame_);
  }
  if (frame) Encode(*frame, false);
}

int64_t VideoSendStream::MaxBitrateBps() const {
  std::lock_guard lock(mutex_);
  int64_t sum = 0;
  for (const auto& e : encodings_) {
    if (!e.active) continue;
    if (!e.max_bitrate_bps) return 0;
    sum += *e.max_bitrate_bps;
  }
  return sum;
}

double VideoSendStream::BitratePriority() const {
  std::lock_guard lock(mutex_);
  double p = 0;
  for (const auto& e : encodings_) {
    if (e.active) p = std::max(p, e.bitrate_priority);
  }
  return p;
}

Priority VideoSendStream::NetworkPriority() const {
  std::lock_guard lock(mutex_);
  Priority p = Priority::kVeryLow;
  bool any = false;
  for (const auto& e : encodings_) {
    if (!e.active) continue;
    any = true;
    p = std::max(p, e.network_priority);
  }
  return any ? p : Priority::kLow;
}

bool VideoSendStream::HasSsrc(uint32_t ssrc) const {
  for (const auto& l : layers_) {
    if (l->sender.config().ssrc == ssrc || (l->sender.config().rtx_ssrc && l->sender.config().rtx_ssrc == ssrc))
      return true;
  }
  return false;
}

bool VideoSendStream::CreateEncoder(const SdpVideoFormat& format) {
  encoder_.reset();
  if (factory_) {
    encoder_ = config_.layers.size() > 1 ? CreateSimulcastEncoderAdapter(env_, factory_, format)
                                         : factory_->Create(env_, format);
  }
  if (!encoder_) {
    LUM_LOG(LS_ERROR) << "No encoder for " << format.ToString();
    return false;
  }
  encoder_format_ = format;
  if (selector_) selector_->OnCurrentEncoder(format);
  return true;
}

void VideoSendStream::ReleaseEncoder() {
  if (encoder_) encoder_->Release();
  encoder_.reset();
}

void VideoSendStream::MaybeSwitch(std::optional<SdpVideoFormat> format) {
  if (!format) return;
  // The negotiated payload type carries one codec: another codec cannot take over.
  if (PayloadStringToCodecType(format->name) != codec_type_) {
    LUM_LOG(LS_WARNING) << "The encoder selector asked for " << format->ToString()
                        << ", which is not the negotiated codec";
    return;
  }
  if (encoder_format_ && *encoder_format_ == *format) return;
  ReleaseEncoder();
  encoder_format_ = format;
  reconfigure_ = true;
}

bool VideoSendStream::EnsureEncoder(int width, int height) {
  if (layers_.empty()) return false;  // no SSRC to send on
  const bool resized = width != input_width_ || height != input_height_;
  if (!reconfigure_ && encoder_ && !resized) return true;
  if (resized && selector_ && input_width_ != 0) MaybeSwitch(selector_->OnResolutionChange({width, height}));
  input_width_ = width;
  input_height_ = height;
  reconfigure_ = false;

  std::vector<RtpEncodingParameters> encodings;
  int64_t target;
  {
    std::lock_guard lock(mutex_);
    encodings = encodings_;
    target = target_bps_;
  }
  const bool any_active = std::any_of(encodings.begin(), encodings.end(), [](const auto& e) { return e.active; });
  if (!any_active) {
    ReleaseEncoder();
    return false;
  }

  VideoCodec c;
  c.codec_type = codec_type_;
  c.mode = config_.screencast ? VideoCodecMode::kScreensharing : VideoCodecMode::kRealtimeVideo;
  const int max_fps = MaxFramerateOf(encodings);
  c.max_framerate = max_fps > 0 ? max_fps : kDefaultFramerate;
  const size_t n = encodings.size();
  int64_t max_sum_kbps = 0;
  if (n == 1) {
    const double scale = std::max(1.0, encodings[0].scale_resolution_down_by.value_or(1.0));
    c.width = Even(width / scale);
    c.height = Even(height / scale);
    // A mode the encoder cannot make is left out: the stream goes on as a single layer.
    const auto& mode = encodings[0].scalability_mode;
    if (mode && factory_ &&
        factory_->QueryCodecSupport(encoder_format_.value_or(config_.format), *mode).is_supported) {
      c.scalability_mode = ScalabilityModeFromString(*mode);
    }
    c.max_bitrate_kbps = encodings[0].max_bitrate_bps ? static_cast<int>(*encodings[0].max_bitrate_bps / 1000)
                                                      : DefaultMaxBitrateKbps(c.width * c.height);
    max_sum_kbps = c.max_bitrate_kbps;
  } else {
    c.width = width;
    c.height = height;
    for (size_t i = 0; i < n; ++i) {
      const auto& e = encodings[i];
      const double scale = std::max(1.0, e.scale_resolution_down_by.value_or(static_cast<double>(1 << (n - 1 - i))));
      VideoCodec::SimulcastStream s;
      s.width = Even(width / scale);
      s.height = Even(height / scale);
      s.max_framerate = e.max_framerate && *e.max_framerate > 0 ? std::max(1, static_cast<int>(*e.max_framerate))
                                                                  : c.max_framerate;
      s.max_bitrate_kbps = e.max_bitrate_bps ? static_cast<int>(*e.max_bitrate_bps / 1000)
                                             : DefaultMaxBitrateKbps(s.width * s.height);
      s.target_bitrate_kbps = s.max_bitrate_kbps;
      s.min_bitrate_kbps = std::min(30, s.max_bitrate_kbps);
      s.active = e.active;
      if (e.active) max_sum_kbps += s.max_bitrate_kbps;
      c.simulcast_streams.push_back(s);
    }
    c.max_bitrate_kbps = static_cast<int>(max_sum_kbps);
  }
  const int64_t start = target > 0 ? target : kDefaultStartBps;
  c.start_bitrate_kbps = static_cast<int>(std::min<int64_t>(start / 1000, max_sum_kbps));

  const SdpVideoFormat format = encoder_format_.value_or(config_.format);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!encoder_ && !CreateEncoder(encoder_format_.value_or(format))) return false;
    VideoEncoder::Settings settings;
    settings.max_payload_size = config_.max_packet_size;
    if (encoder_->InitEncode(&c, settings) == WEBRTC_VIDEO_CODEC_OK) {
      encoder_->RegisterEncodeCompleteCallback(this);
      codec_settings_ = c;
      const std::string name = encoder_->GetEncoderInfo().implementation_name;
      {
        std::lock_guard lock(mutex_);
        stats_.implementation_name = name;
        stats_.scalability_mode = c.scalability_mode ? std::string(ScalabilityModeToString(*c.scalability_mode)) : "";
      }
      ApplyRates();
      return true;
    }
    LUM_LOG(LS_WARNING) << "The encoder for " << format.ToString() << " did not initialise at " << c.width << "x"
                        << c.height;
    ReleaseEncoder();
    if (!selector_) break;
    std::optional<SdpVideoFormat> next = selector_->OnEncoderBroken();
    if (!next) break;
    MaybeSwitch(next);
  }
  reconfigure_ = true;  // try again with the next frame
  return false;
}

void VideoSendStream::ApplyRates() {
  if (!encoder_ || layers_.empty()) return;
  int64_t target;
  DegradationPreference degradation;
  int64_t cap = 0;
  {
    std::lock_guard lock(mutex_);
    target = target_bps_ > 0 ? target_bps_ : kDefaultStartBps;
    degradation = degradation_;
  }
  cap = MaxBitrateBps();
  if (cap <= 0) cap = int64_t(codec_settings_.max_bitrate_kbps) * 1000;
  // The limits cover whole RTP packets: the encoder gets what their headers leave.
  const double media_share = 1.0 - layers_.front()->sender.OverheadFraction();
  const int64_t rate = static_cast<int64_t>(double(cap > 0 ? std::min(target, cap) : target) * media_share);
  const int max_fps = codec_settings_.max_framerate;
  int fps = max_fps;
  if (degradation == DegradationPreference::MAINTAIN_RESOLUTION) {
    // The resolution stays; the frame rate goes down until each frame gets enough bits.
    const double pixels = double(codec_settings_.width) * codec_settings_.height;
    const double affordable = double(rate) / (pixels * kMinBitsPerPixelFrame);
    // Screen content goes on at 5 frames a second or more: below that, quality gives way.
    const int floor = config_.screencast ? std::min(kMinScreenFramerate, max_fps) : 1;
    fps = std::clamp(static_cast<int>(affordable), floor, max_fps);
  }
  budget_bps_ = cap > 0 ? std::min(target, cap) : target;
  // For a second after a key frame the deltas share what it left of the second, so that the frame
  // dropper need not stop them all until it has left the window.
  int64_t encoder_rate = rate;
  if (TimeMicros() < key_spread_until_us_) {
    encoder_rate = std::max(rate * 3 / 10, rate - key_excess_bits_);
  }
  VideoEncoder::RateControlParameters p;
  p.bitrate_bps = static_cast<uint32_t>(std::clamp<int64_t>(encoder_rate, 1, std::numeric_limits<uint32_t>::max()));
  p.framerate_fps = fps;
  encoder_->SetRates(p);
  bool wants_changed;
  {
    std::lock_guard lock(mutex_);
    stats_.encoder_bitrate_bps = p.bitrate_bps;
    stats_.encoder_framerate = fps;
    // The source drops what the encoder would not use; without a limit of our own it sends freely.
    const int wanted = fps < max_fps || MaxFramerateOf(encodings_) > 0 ? fps : 0;
    wants_changed = wanted != wanted_fps_;
    wanted_fps_ = wanted;
  }
  if (wants_changed) UpdateSinkWants();
}

void VideoSendStream::Encode(const VideoFrame& input, bool repeat) {
  if (!sending_.load()) return;
  scoped_refptr<VideoFrameBuffer> buffer = input.video_frame_buffer();
  if (!buffer) return;
  if (!EnsureEncoder(buffer->width(), buffer->height())) return;
  last_frame_ = input;
  ++frame_generation_;

  // The capture time stays the source's (the frame transformer and the encoders read it); the RTP
  // time must grow, also for a frame encoded again.
  int64_t rtp_us = repeat ? TimeMicros() : input.timestamp_us();
  if (rtp_us <= last_timestamp_us_) rtp_us = last_timestamp_us_ + 1000;
  last_timestamp_us_ = rtp_us;
  VideoFrame frame = input;
  frame.set_rtp_timestamp(rtp_timestamp_offset_ + static_cast<uint32_t>(rtp_us * 90 / 1000));

  const VideoEncoder::EncoderInfo info = encoder_->GetEncoderInfo();
  // A pre-encoded frame is handed on untouched: not scaled, and never dropped (later frames depend on it).
  const bool native = buffer->type() == VideoFrameBuffer::Type::kNative && info.supports_native_handle;
  if (!native && codec_settings_.simulcast_streams.empty() &&
             (buffer->width() != codec_settings_.width || buffer->height() != codec_settings_.height)) {
    scoped_refptr<VideoFrameBuffer> scaled = buffer->CropAndScale(0, 0, buffer->width(), buffer->height(),
                                                                  codec_settings_.width, codec_settings_.height);
    if (!scaled) return;
    frame.set_video_frame_buffer(scaled);
  }

  std::vector<VideoFrameType> types(layers_.size(), VideoFrameType::kVideoFrameDelta);
  bool key_wanted = false;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < layers_.size(); ++i) {
      if (layers_[i]->key_pending) types[i] = VideoFrameType::kVideoFrameKey;
      key_wanted |= layers_[i]->key_pending;
    }
  }
  // A requested key frame always goes; other frames wait while the last second is full.
  if (!key_wanted && !native && OverBudget(TimeMicros())) {
    std::lock_guard lock(mutex_);
    ++stats_.frames_dropped;
    return;
  }
  const int result = encoder_->Encode(frame, &types);
  if (result == WEBRTC_VIDEO_CODEC_ERROR || result == WEBRTC_VIDEO_CODEC_UNINITIALIZED ||
      result == WEBRTC_VIDEO_CODEC_ENCODER_FAILURE) {
    LUM_LOG(LS_WARNING) << "Encoding failed: " << result;
    reconfigure_ = true;
    ReleaseEncoder();
    if (selector_) MaybeSwitch(selector_->OnEncoderBroken());
  }
}

bool VideoSendStream::OverBudget(int64_t now_us) {
  if (const int64_t rtx = retransmitted_bits_.exchange(0); rtx > 0) {
    window_.emplace_back(now_us, rtx);
    window_bits_ += rtx;
  }
  while (!window_.empty() && now_us - window_.front().first >= 1'000'000) {
    window_bits_ -= window_.front().second;
    window_.pop_front();
  }
  return budget_bps_ > 0 && window_bits_ + last_delta_bits_ > budget_bps_;
}

void VideoSendStream::OnKeyFrameRequest(uint32_t ssrc) { RequestKeyFrame(ssrc, true); }

void VideoSendStream::RequestKeyFrame(uint32_t ssrc, bool from_peer) {
  const int64_t now = TimeMicros();
  const int64_t clock_us = env_.clock().TimeInMicroseconds();
  bool found = false;
  bool wanted = false;
  scoped_refptr<VideoTrackSourceInterface> source;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : layers_) {
      if (l->sender.config().ssrc != ssrc) continue;
      found = true;
      if (from_peer && !l->key_pending && l->KeyFrameRecent(clock_us)) continue;  // that key frame answers it
      wanted = true;
      l->key_pending = true;
      if (from_peer && !l->key_request_us) {
        l->key_request_us = now;
        l->frames_since_request = 0;
      }
    }
    if (found && from_peer) ++stats_.key_frame_requests;
    if (wanted) source = source_;
  }
  if (!wanted) return;
  // A source of encoded frames makes the key frame itself.
  if (source && source->SupportsEncodedOutput()) source->GenerateKeyFrame();
  thread_->PostTask([this] {
    const uint64_t generation = frame_generation_;
    thread_->PostDelayedTask([this, generation] { RepeatForKeyFrame(generation); }, kKeyFrameRepeatDelay);
  });
}

void VideoSendStream::RepeatForKeyFrame(uint64_t generation) {
  if (generation != frame_generation_ || !last_frame_) return;  // a frame came meanwhile
  // A pre-encoded frame sent again would not be a key frame: its source makes one instead.
  if (last_frame_->video_frame_buffer()->type() == VideoFrameBuffer::Type::kNative) return;
  bool pending = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : layers_) pending |= l->key_pending;
  }
  if (pending) Encode(*last_frame_, true);
}

EncodedImageCallback::Result VideoSendStream::OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) {
  if (layers_.empty()) return {EncodedImageCallback::Result::ERROR_SEND_FAILED};
  const size_t index = static_cast<size_t>(std::clamp(image.simulcast_index, 0, static_cast<int>(layers_.size()) - 1));
  Layer& layer = *layers_[index];
  const bool key = image.frame_type == VideoFrameType::kVideoFrameKey;
  {
    std::lock_guard lock(mutex_);
    ++stats_.frames_encoded;
    if (key) {
      ++stats_.key_frames_encoded;
      layer.key_pending = false;
      layer.key_encoded_us = env_.clock().TimeInMicroseconds();
      layer.key_sent_us.reset();
      layer.key_last_sequence.reset();
      if (layer.key_request_us) {
        stats_.key_frame_response_frames.push_back(layer.frames_since_request);
        layer.timed_request_us = layer.key_request_us;
        layer.key_request_us.reset();
      }
    } else if (layer.key_request_us) {
      ++layer.frames_since_request;
    }
    stats_.encoded_width = image.encoded_width;
    stats_.encoded_height = image.encoded_height;
  }
  if (!image.data) return {};
  const double share = 1.0 - layer.sender.OverheadFraction();
  const int64_t bits = static_cast<int64_t>(double(image.data->size()) * 8 / share);
  window_.emplace_back(TimeMicros(), bits);
  window_bits_ += bits;
  if (!key) last_delta_bits_ = bits;
  if (key && codec_settings_.max_framerate > 0) {
    // The part of the key frame beyond an ordinary frame's share of the second.
    key_excess_bits_ = std::max<int64_t>(0, bits - budget_bps_ / codec_settings_.max_framerate);
    key_spread_until_us_ = TimeMicros() + 1'000'000;
    thread_->PostTask([this] { ApplyRates(); });
    thread_->PostDelayedTask([this] { ApplyRates(); }, std::chrono::microseconds(1'000'001));
  }
  std::vector<uint8_t> bytes(image.data->data(), image.data->data() + image.data->size());
  // The capture time as the source gave it: the frame's timestamp, whole milliseconds.
  const int64_t capture_us = image.capture_time_ms * 1000;
  layer.hook.OnEncodedFrame(std::make_unique<SendFrame>(std::move(bytes), layer.sender.config().ssrc,
                                                        image.rtp_timestamp, MimeType(codec_type_), capture_us, key,
                                                        info));
  return {};
}

void VideoSendStream::Packetize(size_t index, std::unique_ptr<TransformableFrameInterface> frame) {
  Layer& layer = *layers_[index];
  auto* ours = dynamic_cast<SendFrame*>(frame.get());
  const bool key = ours && ours->IsKeyFrame();
  // The RTP times count the frames' capture times (monotonic microseconds at 90 kHz from the stream's
  // offset), so a sender report maps its time onto them from the frame's capture, not from now: the
  // encoding in between would otherwise shift the report's RTP time by however long this frame took.
  // A timestamp that is not of this clock (in the future, or older than a second) is taken as of now.
  const int64_t now_us = TimeMicros();
  const uint32_t rtp_now = rtp_timestamp_offset_ + static_cast<uint32_t>(now_us * 90 / 1000);
  const int32_t age_ticks = static_cast<int32_t>(rtp_now - frame->GetTimestamp());
  const int64_t sampled_us = age_ticks >= 0 && age_ticks <= 90'000 ? now_us - int64_t{age_ticks} * 1000 / 90 : now_us;
  std::vector<PacketToSend> packets = layer.sender.PacketizeFrame(
      frame->GetData(), frame->GetTimestamp(), key, ours ? &ours->info() : nullptr, now_us / 1000, sampled_us);
  if (packets.empty()) return;
  if (key) {
    std::lock_guard lock(mutex_);
    layer.key_last_sequence = packets.back().sequence_number;
    if (layer.timed_request_us) layer.timed_sequence = packets.front().sequence_number;
  }
  packets_(std::move(packets));
}

std::vector<PacketToSend> VideoSendStream::OnNack(uint32_t ssrc, const std::vector<uint16_t>& sequence_numbers,
                                                  int64_t now_ms, int64_t rtt_ms) {
  for (const auto& l : layers_) {
    if (l->sender.config().ssrc != ssrc) continue;
    {
      std::lock_guard lock(mutex_);
      stats_.nacked_sequence_numbers += static_cast<uint32_t>(sequence_numbers.size());
    }
    auto packets = l->sender.OnNack(sequence_numbers, now_ms, rtt_ms);
    int64_t bits = 0;
    for (const auto& p : packets) bits += static_cast<int64_t>(p.bytes.size()) * 8;
    retransmitted_bits_ += bits;
    std::lock_guard lock(mutex_);
    stats_.retransmitted_packets += static_cast<uint32_t>(packets.size());
    return packets;
  }
  return {};
}

void VideoSendStream::OnPacketSent(const SentPacketInfo& info) {
  for (const auto& l : layers_) {
    if (l->sender.config().ssrc != info.ssrc) continue;
    l->sender.OnPacketSent(info);
    std::lock_guard lock(mutex_);
    if (info.type == PacketType::kRetransmission) return;
    if (l->timed_request_us && l->timed_sequence && *l->timed_sequence == info.sequence_number) {
      stats_.key_frame_response_us.push_back(TimeMicros() - *l->timed_request_us);
      l->timed_sequence.reset();
    }
    if (l->key_last_sequence && *l->key_last_sequence == info.sequence_number) {
      l->key_sent_us = env_.clock().TimeInMicroseconds();
      l->key_last_sequence.reset();
      if (l->timed_request_us) {
        stats_.key_frame_complete_us.push_back(TimeMicros() - *l->timed_request_us);
        l->timed_request_us.reset();
      }
    }
    return;
  }
}

std::vector<std::vector<uint8_t>> VideoSendStream::BuildSenderReports(int64_t wall_time_us, int64_t now_us) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& l : layers_) {
    if (auto sr = l->sender.BuildSenderReport(wall_time_us, now_us)) out.push_back(std::move(*sr));
  }
  return out;
}

VideoSendStream::Stats VideoSendStream::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace lumeric
