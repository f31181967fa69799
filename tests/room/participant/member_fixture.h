// What the member-model tests stand on: an engine over a scripted session that records every signalling
// request, runs the real add-track exchange over its own table of waiters (a scripted service answers
// it, late or never), and adds publisher transceivers to a real peer connection of the binding; and
// native tracks of the process-wide runtime object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/messages/message.h"
#include "protocol/messages/signal_request.h"
#include "rtc_engine/add_track_exchange.h"
#include "rtc_engine/engine.h"
#include "rtc_engine/engine_inner.h"
#include "rtc_engine/peer_transport.h"
#include "rtc_engine/vx_runtime.h"
#include "runtime/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "../support/stand_in_session.h"
#include "runtime/time.h"
#include "webrtc/native/peer_connection_factory.h"
#include "webrtc/native_video_source.h"

// ASSERT_* for coroutine bodies (which cannot `return`): the check, then the end of the body.
#define CO_ASSERT(kind, ...)                           \
  do {                                                 \
    [&] { ASSERT_##kind(__VA_ARGS__); }();             \
    if (::testing::Test::HasFatalFailure()) co_return; \
  } while (false)

namespace velmora::room::testing {

using namespace std::chrono_literals;
namespace vp = velmora_protocol;

// How the scripted service answers add-track requests.
struct ServicePlan {
  // Slept before an add-track request is recorded and before its answer is scheduled, so it delays
  // both. Requests through send_request are recorded at once.
  runtime::Duration send_delay = 0ms;  // until the signal client has taken a request
  // False leaves the add-track request recorded but spawns no answer, so its waiter in `pending`
  // gets no delivery.
  bool answer = true;
  // Counted from the moment the request was taken: with a send_delay of 20ms and a delay of 30ms
  // the answer comes 50ms after the send began.
  runtime::Duration delay = 0ms;
  bool muted_in_answer = false;
};

// State shared by the connector, the session and the fixture through one shared_ptr. A detached
// answer task holds its own reference, so it can still deliver after the session is gone.
struct World {
  ServicePlan service;
  std::vector<vp::signal_request::Message> requests;  // in the order the signal client took them
  // Pushed together with `requests`, so equal indexes belong together as long as a test clears
  // both or neither.
  std::vector<runtime::Instant> request_times;
  int negotiations = 0;
  int removed_tracks = 0;
  // Taken when an answer is built, not when the request is sent: the first answer carries TR_1,
  // the next TR_2.
  int next_sid = 1;
  // Waiters of the add-track exchange: answers are delivered under the request's cid, and
  // remove_track cancels under the track's id.
  std::shared_ptr<rtc_engine::PendingTracks> pending = std::make_shared<rtc_engine::PendingTracks>();
  // Null until EngineFixture::connect sets it; it must be set before the session's remove_track
  // runs.
  std::shared_ptr<rtc_engine::PeerTransport> publisher;

  // Copies the recorded requests of one variant alternative, in the order taken; the result is
  // empty if there were none.
  template <class Kind>
  std::vector<Kind> requests_of() const {
    std::vector<Kind> out;
    for (const auto& r : requests)
      if (auto* k = std::get_if<Kind>(&r)) out.push_back(*k);
    return out;
  }
};

inline vp::TrackInfo answer_for(World& world, const vp::AddTrackRequest& request) {
  vp::TrackInfo info;
  info.sid = "TR_" + std::to_string(world.next_sid++);
  info.name = request.name;
  info.type = request.type;
  info.source = request.source;
  info.width = request.width;
  info.height = request.height;
  // Muted if either side says so: the plan can force a muted answer to an unmuted request, but not
  // the reverse.
  info.muted = world.service.muted_in_answer || request.muted;
  info.mime_type = "video/H264";
  return info;
}

// Stands below the engine in place of a live session: requests and negotiations are noted in
// World, while transceivers and track removals go to the real publisher connection.
class ScriptedSession final : public room::testing::StandInSession {
 public:
  explicit ScriptedSession(std::shared_ptr<World> world) : world_(std::move(world)) {}

  runtime::Task<void> close(vp::DisconnectReason) override { co_return; }
  runtime::Task<rtc_engine::EngineResult<void>> publish_data(vp::DataPacket, rtc_engine::DataPacketKind,
                                                             bool) override {
    co_return rtc_engine::EngineResult<void>::success();
  }
  void publisher_negotiation_needed() override { ++world_->negotiations; }
  // Records without send_delay, so the request is visible as soon as the awaited call returns.
  runtime::Task<void> send_request(vp::signal_request::Message request) override {
    record(std::move(request));
    co_return;
  }
  rtc_engine::EngineResult<void> remove_track(webrtc::RtpSender sender) override {
    // Cancelled first, while `sender` still holds the track: it is moved away below. The result is
    // ignored because no waiter may be left for this track.
    if (auto track = sender.track()) (void)world_->pending->cancel(track->id());
    ++world_->removed_tracks;
    if (auto r = world_->publisher->peer_connection().remove_track(std::move(sender)); !r)
      return rtc_engine::EngineResult<void>::failure(rtc_engine::EngineError::rtc(r.error()));
    return rtc_engine::EngineResult<void>::success();
  }
  std::string signal_token() const override { return "token"; }
  runtime::Task<rtc_engine::EngineResult<vp::ReconnectResponse>> resume_signal() override {
    co_return rtc_engine::EngineResult<vp::ReconnectResponse>::failure(
        rtc_engine::EngineError::internal("not scripted"));
  }

  runtime::Task<rtc_engine::EngineResult<vp::TrackInfo>> request_add_track(
      vp::AddTrackRequest request) override {
    auto world = world_;
    rtc_engine::SignalSend send = [world](vp::signal_request::Message message) -> runtime::Task<void> {
      co_await runtime::sleep(world->service.send_delay);
      auto* add = std::get_if<vp::signal_request::AddTrack>(&message);
      if (add && world->service.answer) {
        // The request is copied into the answer task here, before `message` is moved into the
        // record below; `add` points into `message`. Detached, so taking a request does not wait
        // for its answer.
        runtime::spawn(answer_later(world, add->value, world->service.delay)).detach();
      }
      world->requests.push_back(std::move(message));
      world->request_times.push_back(runtime::Instant::now());
    };
    return velmora::rtc_engine::request_add_track(world_->pending, std::move(request), std::move(send));
  }
  runtime::Task<rtc_engine::EngineResult<webrtc::RtpTransceiver>> add_publisher_transceiver(
      rtc_engine::PublisherTrack track) override {
    return velmora::rtc_engine::add_publisher_transceiver(
        world_->publisher, rtc_engine::VxRuntime::instance()->pc_factory(), std::move(track));
  }

 private:
  // Static with parameters by value: the detached coroutine keeps its own copies and needs no
  // session.
  static runtime::Task<void> answer_later(std::shared_ptr<World> world, vp::AddTrackRequest request, runtime::Duration delay) {
    co_await runtime::sleep(delay);
    (void)world->pending->deliver(request.cid, answer_for(*world, request));
  }
  void record(vp::signal_request::Message request) {
    world_->requests.push_back(std::move(request));
    world_->request_times.push_back(runtime::Instant::now());
  }
  std::shared_ptr<World> world_;
};

class ScriptedConnector final : public rtc_engine::SessionConnector {
 public:
  explicit ScriptedConnector(std::shared_ptr<World> world) : world_(std::move(world)) {}
  runtime::Task<rtc_engine::EngineResult<rtc_engine::SessionJoined>> connect(
      std::string, std::string, std::shared_ptr<rtc_engine::VxRuntime>) override {
    // The receiver goes to the engine and the sender stays here, so a test can feed session events
    // to the engine. Another connect would replace the sender.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<rtc_engine::SessionEvent>();
    session_events_tx.emplace(std::move(tx));
    co_return rtc_engine::EngineResult<rtc_engine::SessionJoined>::success(rtc_engine::SessionJoined{
        std::make_shared<ScriptedSession>(world_), vp::JoinResponse{}, std::move(rx)});
  }
  std::optional<rtc_engine::SessionEmitter> session_events_tx;

 private:
  std::shared_ptr<World> world_;
};

// An engine over the scripted session, with a publisher peer connection of the binding.
struct EngineFixture {
  std::shared_ptr<rtc_engine::VxRuntime> vx = rtc_engine::VxRuntime::instance();
  // Declared before `connector`, whose initialiser reads it; members are initialised in
  // declaration order.
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(world);
  // Empty until connect() has succeeded, which is how a caller can tell that it failed.
  std::optional<rtc_engine::RtcEngine> engine;
  std::optional<rtc_engine::EngineEvents> events;

  runtime::Task<void> connect() {
    auto pc =
        rtc_engine::VxRuntime::instance()->pc_factory().create_peer_connection(webrtc::RtcConfiguration{});
    if (!pc) {
      ADD_FAILURE() << "no peer connection: " << pc.error().to_string();
      co_return;
    }
    // Set before the engine connects, so the session has its publisher from its first call.
    world->publisher =
        std::make_shared<rtc_engine::PeerTransport>(std::move(pc).value(), vp::SignalTarget::Publisher, true);
    auto connecting = rtc_engine::RtcEngine::connect_with("ws://127.0.0.1:7880", "token", 0, connector);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      ADD_FAILURE() << connected.error().debug_string();
      co_return;
    }
    engine.emplace(connected.value().engine);
    events.emplace(std::move(connected.value().events));
  }
  // Closes the engine and lets its tasks end while the runtime still runs.
  runtime::Task<void> finish() {
    if (engine) {
      auto closing = engine->close(vp::DisconnectReason::ClientInitiated);
      co_await std::move(closing);
    }
    if (world->publisher) world->publisher->close();
    engine.reset();
    events.reset();
    co_await runtime::sleep(1ms);
  }
};

template <class F>
void run_paused(F body) {
  auto built = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(built.ok()) << built.error;
  // `body` lives in this frame until block_on returns. A coroutine lambda reads its captures from
  // the closure object, so that object must outlast the coroutine.
  built.runtime->block_on(body());
}

// A native video track over a source of the given size, and that source.
struct NativeVideo {
  std::shared_ptr<webrtc::NativeVideoSource> source;
  webrtc::RtcVideoTrack track;
};
inline NativeVideo native_video(uint32_t width = 1280, uint32_t height = 720, std::string id = "") {
  auto source = std::make_shared<webrtc::NativeVideoSource>(webrtc::VideoResolution{width, height}, true);
  // Without a given id the track gets a random one, so two default tracks differ.
  if (id.empty()) id = webrtc::create_random_uuid();
  webrtc::RtcVideoTrack track =
      rtc_engine::VxRuntime::instance()->pc_factory().create_video_track(id, source);
  return NativeVideo{source, std::move(track)};
}

// How many records of this level and exact message the capture holds (any target).
inline std::size_t count_logs(log::ScopedCapture& capture, log::Level level, const std::string& message) {
  std::size_t n = 0;
  for (const auto& r : capture.sink().records())
    if (r.level == level && r.message == message) ++n;
  return n;
}

// The bytes of one signalling request as the signal client writes it, as hex.
inline std::string hex_of(const vp::signal_request::Message& message) {
  vp::SignalRequest request{message};
  const auto bytes = vp::encode_to_vec(request);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High half first, two digits per byte: 0x0a gives `0a`, not `a`, so the byte boundaries stay
    // fixed.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace velmora::room::testing
