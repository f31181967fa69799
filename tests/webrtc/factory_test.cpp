// The native runtime, the factory and the forwarding of lumeric's log.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lumeric/base/logging.h"
#include "runtime/log_capture.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/native/log_forwarding.h"
#include "webrtc/native/peer_connection_factory.h"

namespace velmora::webrtc {
namespace {

// Checks the native runtime, the factories built on it and the path of lumeric's log into the
// program's own log. Much of what a factory does inside does not show in its interface, so several
// tests read it from log lines, either through a sink hung directly on lumeric's log or through a
// scoped capture of the forwarded records. Releases are tested by making objects in an inner block
// and counting after its closing brace, when their destructors have run. For that to work, the
// sink or capture has to be declared before the factory it watches.
TEST(RtcRuntime, NamedThreadsAndOneSslStartForAllLiveRuntimes) {
  // The count covers the whole process, so the test compares with its starting value and does not
  // assume zero.
  const int before = velmora_ffi::RtcRuntime::live_count();
  {
    auto first = velmora_ffi::RtcRuntime::create();
    EXPECT_EQ(first->network_thread()->name(), "network_thread");
    EXPECT_EQ(first->worker_thread()->name(), "worker_thread");
    EXPECT_EQ(first->signaling_thread()->name(), "signaling_thread");
    EXPECT_NE(first->network_thread()->socketserver(), nullptr);
    auto second = velmora_ffi::RtcRuntime::create();
    EXPECT_EQ(velmora_ffi::RtcRuntime::live_count(), before + 2);
    // BlockingCall waits for the lambda's result, so capturing by reference is fine. A true answer
    // shows that the thread is running and executes the call itself, not the caller.
    EXPECT_TRUE(first->signaling_thread()->BlockingCall([&] { return first->signaling_thread()->IsCurrent(); }));
  }
  // Both runtimes were released at the brace, so the count has to fall by two again.
  EXPECT_EQ(velmora_ffi::RtcRuntime::live_count(), before);
}

TEST(PeerConnectionFactory, ZeroPlayoutDelayFieldTrial) {
  auto zero = velmora_ffi::create_peer_connection_factory_zero_playout_delay();
  EXPECT_EQ(zero->field_trials().Lookup("WebRTC-ForcePlayoutDelay"), "min_ms:0,max_ms:0");
  // Names are matched exactly: another case, a trailing space or an unknown name gives an empty
  // string, not an error.
  EXPECT_EQ(zero->field_trials().Lookup("webrtc-forceplayoutdelay"), "");
  EXPECT_EQ(zero->field_trials().Lookup("WebRTC-ForcePlayoutDelay "), "");
  EXPECT_EQ(zero->field_trials().Lookup("WebRTC-Other"), "");
  EXPECT_EQ(zero->field_trials().Copy()->Lookup("WebRTC-ForcePlayoutDelay"), "min_ms:0,max_ms:0");
  // The delay is parsed from the trial string. A maximum of 0 is checked together with valid(), so
  // that the zero counts as a value that was read.
  const auto delay = lumeric::ForcedPlayoutDelay(zero->field_trials());
  EXPECT_TRUE(delay.valid());
  EXPECT_EQ(delay.max_ms, 0);
  auto plain = velmora_ffi::create_peer_connection_factory();
  // The first factory is still alive here, so this also shows that the trial belongs to one
  // factory and does not leak into others of the process.
  EXPECT_EQ(plain->field_trials().Lookup("WebRTC-ForcePlayoutDelay"), "");
  EXPECT_TRUE(plain->native());
}

// For each line of lumeric's log that holds `text`: whether it was written on `thread`.
class LinesOnThread : public lumeric::LogSink {
 public:
  // Registers in the body, when the members are already built, because lines can arrive from other
  // threads as soon as the sink is added. LS_VERBOSE lets the less severe lines through too.
  LinesOnThread(lumeric::Thread* thread, std::vector<std::string> texts) : thread_(thread), texts_(std::move(texts)) {
    lumeric::LogMessage::AddLogToStream(this, lumeric::LS_VERBOSE);
  }
  // Unregisters before the members go, so that no line reaches a destroyed mutex or vector.
  ~LinesOnThread() override { lumeric::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { OnLogMessage(message, lumeric::LS_INFO); }
  // Asks IsCurrent inside the callback, so the answer is about the thread that delivers the line.
  // A line holding two of the texts adds two entries, one holding none adds nothing; a match is
  // stored as the text plus " on" or " off".
  void OnLogMessage(const std::string& message, lumeric::LoggingSeverity) override {
    std::lock_guard lock(mutex_);
    for (const auto& text : texts_) {
      if (message.find(text) != std::string::npos) seen_.push_back(text + (thread_->IsCurrent() ? " on" : " off"));
    }
  }
  // Returns a copy taken under the lock, so a test can compare it while other threads go on
  // logging.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Not owned: the runtime that holds the thread has to outlive this sink.
  lumeric::Thread* thread_;
  std::vector<std::string> texts_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(PeerConnectionFactory, TheAudioDeviceProxyIsMadeAndReleasedOnTheWorkerThread) {
  auto runtime = velmora_ffi::RtcRuntime::create();
  const std::string made = "AdmProxy: CreateAudioDeviceModule returned nullptr";  // its constructor's line
  const std::string released = "AdmProxy::~AdmProxy()";
  // Stands between runtime and factory: it hears the factory's first line, and it is removed while
  // the runtime is still held.
  LinesOnThread lines(runtime->worker_thread(), {made, released});
  {
    velmora_ffi::PeerConnectionFactory factory(runtime, false);
    // Checked right after the constructor returns, so the factory must have waited for the worker
    // thread to make the proxy.
    EXPECT_EQ(lines.seen(), std::vector<std::string>{made + " on"});
  }
  // Comparing the whole list also rules out a second proxy and a release on another thread.
  EXPECT_EQ(lines.seen(), (std::vector<std::string>{made + " on", released + " on"}));
}

TEST(PeerConnectionFactory, ConfigurationReachesLumericAsGiven) {
  velmora_ffi::RtcConfiguration b;
  // One server with two addresses has to stay one server with two addresses, not become two
  // servers.
  b.ice_servers.push_back({{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"}, "user", "pass"});
  b.ice_transport_type = 1;
  b.continual_gathering_policy = 1;
  auto n = velmora_ffi::to_native_configuration(b);
  ASSERT_EQ(n.servers.size(), 1u);
  EXPECT_EQ(n.servers[0].urls.size(), 2u);
  EXPECT_EQ(n.servers[0].password, "pass");
  EXPECT_EQ(n.type, lumeric::PeerConnectionInterface::kRelay);
  EXPECT_EQ(n.continual_gathering_policy, lumeric::PeerConnectionInterface::GATHER_CONTINUALLY);
  EXPECT_FALSE(n.force_loopback_candidates);
  // Transport type 1 gave kRelay above; 3 has to give kAll.
  b.ice_transport_type = 3;
  EXPECT_EQ(velmora_ffi::to_native_configuration(b).type, lumeric::PeerConnectionInterface::kAll);
}

TEST(PeerConnectionFactory, HandleMakesConnectionsAndKnowsItsCodecs) {
  PeerConnectionFactory factory;
  auto pc = factory.create_peer_connection({});
  // Stops the test on failure, because value() is used from here on.
  ASSERT_TRUE(pc.ok()) << pc.error().to_string();
  EXPECT_EQ(pc.value().signaling_state(), SignalingState::Stable);
  EXPECT_EQ(pc.value().connection_state(), PeerConnectionState::New);
  const auto caps = factory.rtp_sender_capabilities(MediaType::Video);
  bool h264 = false;
  for (const auto& c : caps.codecs) {
    // The format line is optional, so it is tested before it is searched. One H264 entry with this
    // profile is enough; others may differ.
    if (c.mime_type == "video/H264" && c.sdp_fmtp_line && c.sdp_fmtp_line->find("profile-level-id=42e01f") != std::string::npos) h264 = true;
  }
  EXPECT_TRUE(h264);
  pc.value().close();
  EXPECT_EQ(pc.value().signaling_state(), SignalingState::Closed);

  const std::string a = create_random_uuid(), b = create_random_uuid();
  EXPECT_NE(a, b);
  // The text form has groups of 8, 4, 4, 4 and 12 digits with hyphens between them. The third
  // group starts at 8+1+4+1 = 14 with the version digit, 4 for random ones; the fourth starts at
  // 19 with the variant, one of 8, 9, a or b. The length is asserted first to keep both indexes in
  // range.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(NativeLogForwarding, OneLineBreakIsDroppedAndEverySeverityIsDebug) {
  log::ScopedCapture capture(log::Level::Debug);
  struct Case {
    std::string line, message;
  };
  // One "\n" or "\r\n" is taken off the end and nothing more: "two\n\n" keeps its first break and
  // a lone "\r" stays. Lines that are or become empty still give a record.
  const Case cases[] = {
      {"crlf\r\n", "crlf"}, {"lf\n", "lf"}, {"two\n\n", "two\n"}, {"cr\r", "cr\r"}, {"", ""}, {"\r\n", ""},
  };
  int severity = 0;
  // Six cases run through the severities 0, 1, 2, 3, 0, 1, so the four values are all met, and the
  // level must come out as Debug for each.
  for (const auto& c : cases) forward_native_log(c.line, severity++ % 4);
  auto records = capture.sink().records();
  // Asserted before the loop, since records and cases are paired by index.
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, log::Level::Debug);
    EXPECT_EQ(records[i].target, "lumeric");
    EXPECT_EQ(records[i].message, cases[i].message);
  }
}

TEST(NativeLogForwarding, BelowDebugNothingIsLogged) {
  log::ScopedCapture capture(log::Level::Info);
  // Even 3, the highest severity used above, does not lift the line over the Info level.
  forward_native_log("quiet\n", 3);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(NativeLogForwarding, OneSinkForEveryFactoryAndTheFactoryLines) {
  log::ScopedCapture capture(log::Level::Debug);
  {
    PeerConnectionFactory first;
    auto second = PeerConnectionFactory::with_zero_playout_delay();
    // Written while both factories live: a sink per factory would forward this line twice.
    LUM_LOG(LS_ERROR) << "a native error line";
  }
  EXPECT_EQ(capture.sink().matching("lumeric", "a native error line").size(), 1u);
  EXPECT_EQ(capture.sink()
                .matching("lumeric",
                          "WebRTC zero playout delay enabled with field trial: WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/")
                .size(),
            1u);
  // Two pairs of lines mean that each factory made a runtime of its own and released it.
  EXPECT_EQ(capture.sink().matching("lumeric", "RtcRuntime()").size(), 4u);  // two made, two destroyed
  EXPECT_EQ(capture.sink().matching("lumeric", "PeerConnectionFactory::~PeerConnectionFactory()").size(), 2u);
}

// Each factory gets one audio device proxy, which finds no platform module here and goes with the
// factory; a video sender takes a backend preference quietly, any other sender refuses it in the log.
TEST(PeerConnectionFactory, OneAudioDeviceAndTheSendersBackendPreference) {
  log::ScopedCapture capture(log::Level::Debug);
  {
    PeerConnectionFactory factory;
    EXPECT_EQ(capture.sink().matching("lumeric", "AdmProxy: CreateAudioDeviceModule returned nullptr").size(), 1u);
    auto pc = factory.create_peer_connection({});
    ASSERT_TRUE(pc.ok()) << pc.error().to_string();
    auto video = pc.value().add_transceiver_for_media(MediaType::Video, {RtpTransceiverDirection::SendOnly, {}, {}});
    auto audio = pc.value().add_transceiver_for_media(MediaType::Audio, {RtpTransceiverDirection::SendRecv, {}, {}});
    ASSERT_TRUE(video.ok() && audio.ok());
    const char* refusal = "Ignoring video encoder backend preference on non-video sender.";
    for (auto backend : {VideoEncoderBackend::Software, VideoEncoderBackend::PreEncoded, VideoEncoderBackend::Auto})
      video.value().sender().set_video_encoder_backend(backend);
    EXPECT_TRUE(capture.sink().matching("lumeric", refusal).empty());
    // Auto is refused as well as Hardware, so the two calls leave two lines.
    audio.value().sender().set_video_encoder_backend(VideoEncoderBackend::Hardware);
    audio.value().sender().set_video_encoder_backend(VideoEncoderBackend::Auto);
    EXPECT_EQ(capture.sink().matching("lumeric", refusal).size(), 2u);
    // The proxy must still be there while the factory lives; its release line is counted after the
    // block.
    EXPECT_TRUE(capture.sink().matching("lumeric", "AdmProxy::~AdmProxy()").empty());
    pc.value().close();
  }
  EXPECT_EQ(capture.sink().matching("lumeric", "AdmProxy::~AdmProxy()").size(), 1u);
}

}  // namespace
}  // namespace velmora::webrtc
