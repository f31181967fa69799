/*
 * Builds lumeric's peer connection factory on the three threads of an RtcRuntime and hands out
 * glue objects made from it. The constructor fixes the order: environment, then the audio device
 * module on the worker thread, then the native factory that receives both; the destructor lets go
 * explicitly and gives up the runtime last. A native factory that could not be made leaves a
 * usable object behind: the two create methods throw, while the capability query answers with an
 * empty result. Connections get their own shares of the runtime and the native factory, so they
 * can outlive this object.
 */
#include "webrtc/glue/peer_connection_factory.h"

#include "lumeric/base/crypto_random.h"
#include "lumeric/base/logging.h"
#include "webrtc/glue/audio_device.h"
#include "webrtc/glue/error_text.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection.h"
#include "webrtc/glue/rtp_convert.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/glue/video_decoder_factory.h"
#include "webrtc/glue/video_encoder_factory.h"

namespace velmora_ffi {
namespace {

constexpr std::string_view kForcePlayoutDelay = "WebRTC-ForcePlayoutDelay";
constexpr std::string_view kZeroDelay = "min_ms:0,max_ms:0";

// The only field trial source while installed: every other trial keeps lumeric's default.
class ZeroPlayoutDelayFieldTrials : public lumeric::FieldTrialsView {
 public:
  ~ZeroPlayoutDelayFieldTrials() override = default;
  // Matches the whole key, case included. An empty string is the answer for a trial that is not
  // set, so callers see no difference between "unknown" and "unset".
  std::string Lookup(std::string_view key) const override {
    return key == kForcePlayoutDelay ? std::string(kZeroDelay) : std::string();
  }
  // The class has no state, so a fresh object is a full copy.
  std::unique_ptr<lumeric::FieldTrialsView> Copy() const override {
    return std::make_unique<ZeroPlayoutDelayFieldTrials>();
  }
};

lumeric::RTCError internal_error(std::string message) {
  return lumeric::RTCError(lumeric::RTCErrorType::INTERNAL_ERROR, std::move(message));
}

}  // namespace

PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<RtcRuntime> runtime, bool zero_playout_delay)
    : rtc_runtime_(std::move(runtime)) {
  // Must come first in the body: both the dependencies and the audio device module below read
  // *env_, and the optional is empty until here.
  env_.emplace(zero_playout_delay ? lumeric::CreateEnvironment(std::make_unique<ZeroPlayoutDelayFieldTrials>())
                                  : lumeric::CreateEnvironment());
  lumeric::PeerConnectionFactoryDependencies deps;
  deps.network_thread = rtc_runtime_->network_thread();
  deps.worker_thread = rtc_runtime_->worker_thread();
  deps.signaling_thread = rtc_runtime_->signaling_thread();
  // The socket server belongs to the runtime's network thread, so the runtime has to outlive the
  // native factory.
  deps.socket_factory = rtc_runtime_->network_thread()->socketserver();
  deps.event_log_factory = std::make_unique<lumeric::RtcEventLogFactory>();
  deps.env = *env_;
  deps.video_encoder_factory = std::make_unique<VideoEncoderFactory>();
  deps.video_decoder_factory = std::make_unique<VideoDecoderFactory>();
  if (zero_playout_delay) {
    LUM_LOG(LS_INFO) << "WebRTC zero playout delay enabled with field trial: " << kForcePlayoutDelay << "/"
                     << kZeroDelay << "/";
  }
  // The call blocks until the worker thread has run the lambda, so capturing this is sound and
  // adm_ is set before the next line shares it.
  adm_ = rtc_runtime_->worker_thread()->BlockingCall([this] { return lumeric::make_ref_counted<AdmProxy>(*env_); });
  audio_device_ = std::make_shared<AudioDeviceController>(adm_);
  deps.audio_device_module = adm_;
  peer_factory_ = lumeric::CreateModularPeerConnectionFactory(std::move(deps));
  if (!peer_factory_) LUM_LOG_ERRNO(LS_ERROR) << "Failed to create PeerConnectionFactory";
}

// The order matters: the native factory and the controller drop their shares of the module first,
// then adm_ is released on the worker thread, which needs the runtime still running. Resetting the
// runtime may stop the threads if this was the last share.
PeerConnectionFactory::~PeerConnectionFactory() {
  LUM_LOG(LS_VERBOSE) << "PeerConnectionFactory::~PeerConnectionFactory()";
  peer_factory_ = nullptr;
  audio_device_.reset();
  rtc_runtime_->worker_thread()->BlockingCall([this] { adm_ = nullptr; });
  env_.reset();
  rtc_runtime_.reset();
}

void PeerConnectionFactory::throw_unavailable() {
  throw_native_error(internal_error("peer connection factory unavailable"));
}

std::shared_ptr<PeerConnection> PeerConnectionFactory::create_peer_connection(
    const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserverWrapper> observer) {
  if (!peer_factory_) throw_unavailable();
  auto pc = std::make_shared<PeerConnection>(rtc_runtime_, peer_factory_, std::move(observer));
  if (!pc->initialize(to_native_configuration(configuration))) throw_native_error(internal_error("failed to initialize pc"));
  return pc;
}

std::shared_ptr<VideoTrack> PeerConnectionFactory::create_video_track(
    std::string_view label, lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface> source) {
  if (!peer_factory_) throw_unavailable();
  auto native = peer_factory_->CreateVideoTrack(std::move(source), std::string(label));
  // The registry makes a VideoTrack for a native track of kind "video", so the cast fits; a null
  // native track comes back as null rather than as an exception.
  return std::dynamic_pointer_cast<VideoTrack>(rtc_runtime_->get_or_create_track(native));
}

RtpCapabilities PeerConnectionFactory::rtp_sender_capabilities(uint32_t media_type) const {
  if (!peer_factory_) return {};
  return rtp_capabilities_from_native(peer_factory_->GetRtpSenderCapabilities(static_cast<lumeric::MediaType>(media_type)));
}

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory() {
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), false);
}

std::shared_ptr<PeerConnectionFactory> create_peer_connection_factory_zero_playout_delay() {
  return std::make_shared<PeerConnectionFactory>(RtcRuntime::create(), true);
}

std::string create_random_uuid() { return lumeric::CreateRandomUuid(); }

// The enum fields cross as plain numbers without a range check, so the bridge values must equal
// lumeric's enumerators.
lumeric::PeerConnectionInterface::RTCConfiguration to_native_configuration(const RtcConfiguration& configuration) {
  lumeric::PeerConnectionInterface::RTCConfiguration native;
  for (const auto& s : configuration.ice_servers) {
    lumeric::PeerConnectionInterface::IceServer server;
    server.urls = s.urls;
    server.username = s.username;
    server.password = s.password;
    native.servers.push_back(std::move(server));
  }
  native.type = static_cast<lumeric::PeerConnectionInterface::IceTransportsType>(configuration.ice_transport_type);
  native.continual_gathering_policy =
      static_cast<lumeric::PeerConnectionInterface::ContinualGatheringPolicy>(configuration.continual_gathering_policy);
  return native;
}

}  // namespace velmora_ffi
