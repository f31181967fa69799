// The data tasks' engine side over a real engine (joined through a scripted session, on the paused
// clock): publishing passes the kind and the identity flag through, signalling goes to the session,
// and once the engine is closed the guard is refused, so data-track outputs are dropped and packets
// are answered with failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/data_stream/outgoing.h"
#include "room/data_tasks/data_tasks.h"
#include "rtc_engine/engine.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "../support/stand_in_session.h"

namespace velmora::room::data_tasks {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
namespace vp = velmora_protocol;

// The connector, the session and the test body share one instance. Through the shared pointer the
// test can read what the session wrote even though the session itself has gone to the engine.
// Steps stay in call order, so comparing the whole vector checks the order of the calls as well as
// their content.
struct Recorded {
  std::vector<std::string> steps;
};

class ScriptedSession final : public room::testing::StandInSession {
 public:
  explicit ScriptedSession(std::shared_ptr<Recorded> r, rtc_engine::SessionEmitter e)
      : recorded_(std::move(r)), emitter_(std::move(e)) {}
  Task<void> close(vp::DisconnectReason) override {
    recorded_->steps.push_back("close");
    co_return;
  }
  // Folds the three arguments into one line. An empty identity leaves two spaces, as in "publish
  // reliable unfilled". Success is the answer for every packet, so a failed send in the test
  // cannot come from this session.
  Task<rtc_engine::EngineResult<void>> publish_data(vp::DataPacket packet, rtc_engine::DataPacketKind kind,
                                                    bool sender_filled) override {
    recorded_->steps.push_back("publish " + packet.participant_identity +
                               (kind == rtc_engine::DataPacketKind::Reliable ? " reliable" : " lossy") +
                               (sender_filled ? " filled" : " unfilled"));
    co_return rtc_engine::EngineResult<void>::success();
  }
  // Only the variant index is kept, so the expected "request 19" depends on where
  // UnpublishDataTrack stands in the message variant. An alternative inserted before it changes
  // that number.
  Task<void> send_request(vp::signal_request::Message request) override {
    recorded_->steps.push_back("request " + std::to_string(request.index()));
    co_return;
  }
  std::string signal_token() const override { return "t"; }
  Task<rtc_engine::EngineResult<vp::ReconnectResponse>> resume_signal() override {
    co_return rtc_engine::EngineResult<vp::ReconnectResponse>::failure(
        rtc_engine::EngineError::internal("no resumption here"));
  }

 private:
  std::shared_ptr<Recorded> recorded_;
  // Not used for sending here: holding it keeps the sending half of the event channel alive as
  // long as the session, instead of ending it when connect returns.
  rtc_engine::SessionEmitter emitter_;
};

class OneJoin final : public rtc_engine::SessionConnector {
 public:
  explicit OneJoin(std::shared_ptr<Recorded> r) : recorded_(std::move(r)) {}
  // Ignores the address, the token and the runtime, and builds a new session on each call, all
  // writing to the same record. The receiving half of the event channel goes to the caller
  // together with the session.
  Task<rtc_engine::EngineResult<rtc_engine::SessionJoined>> connect(
      std::string, std::string, std::shared_ptr<rtc_engine::VxRuntime>) override {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<rtc_engine::SessionEvent>();
    auto session = std::make_shared<ScriptedSession>(recorded_, std::move(tx));
    vp::JoinResponse join;
    co_return rtc_engine::EngineResult<rtc_engine::SessionJoined>::success(
        rtc_engine::SessionJoined{session, std::move(join), std::move(rx)});
  }

 private:
  std::shared_ptr<Recorded> recorded_;
};

TEST(DataTasksOverTheEngine, PublishAndSignalGoThroughTheSessionUntilTheEngineCloses) {
  auto built = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on([]() -> Task<void> {
    auto recorded = std::make_shared<Recorded>();
    auto connecting = rtc_engine::RtcEngine::connect_with("ws://127.0.0.1:7880", "t", 0,
                                                          std::make_shared<OneJoin>(recorded));
    auto connected = co_await std::move(connecting);
    EXPECT_TRUE(connected.ok());
    // A coroutine cannot contain the plain return that the ASSERT macros expand to, so the check
    // is an EXPECT followed by an explicit co_return.
    if (!connected.ok()) co_return;
    auto c = std::move(connected).value();
    rtc_engine::RtcEngine engine = c.engine;

    auto [tx, rx] = data_stream::create_packet_request_channel();
    auto [close_tx, close_rx] = runtime::broadcast::channel<std::monostate>(1);
    // The loop has to be running before the first send_packet is awaited, because it is what takes
    // packets from rx and answers them.
    auto loop = runtime::spawn(publish_data_task(std::move(rx), data_packet_publisher(engine), std::move(close_rx)));
    vp::DataPacket mine;
    vp::DataPacket forwarded;
    // This is the only difference between the two packets: the empty identity is expected to
    // arrive as "unfilled", the preset one as "filled".
    forwarded.participant_identity = "agent";
    EXPECT_TRUE((co_await data_stream::send_packet(tx, std::move(mine))).ok());
    EXPECT_TRUE((co_await data_stream::send_packet(tx, std::move(forwarded))).ok());

    auto tracks = data_track_engine(engine);
    {
      // The inner block ends the guarded session's life before the engine is closed below, so the
      // guard is not held across the close.
      auto session = co_await tracks->guarded_session();
      EXPECT_TRUE(session != nullptr);
      if (session) {
        vp::signal_request::Message request = vp::signal_request::UnpublishDataTrack{};
        co_await session->send_signal(std::move(request));
      }
    }
    EXPECT_EQ(recorded->steps,
              (std::vector<std::string>{"publish  reliable unfilled", "publish agent reliable filled", "request 19"}));

    auto closing = engine.close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    EXPECT_TRUE((co_await tracks->guarded_session()) == nullptr);
    vp::DataPacket late;
    // The loop is still running at this point, so the late packet gets an answer, a failure, and
    // the await ends. Only afterwards is the loop told to stop and joined.
    EXPECT_FALSE((co_await data_stream::send_packet(tx, std::move(late))).ok());
    (void)close_tx.send(std::monostate{});
    (void)co_await loop.join();
  }());
}

}  // namespace
}  // namespace velmora::room::data_tasks
