#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/capture/scripted_backend.h"
#include "runtime/mpsc.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "service/run.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedBackend;
using runtime::Duration;
using runtime::Instant;
using runtime::Task;

// Sleeps for as long as a test lasts: an operation that never finishes.
constexpr Duration kForever = 1h;

struct Events : RoomEventStream {
  explicit Events(runtime::mpsc::Receiver<int> r) : rx(std::move(r)) {}
  Task<bool> next() override { co_return (co_await rx.recv()).has_value(); }
  runtime::mpsc::Receiver<int> rx;
};

struct RecordingSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  struct Frame {
    lumeric::scoped_refptr<lumeric::VideoFrameBuffer> buffer;
  };
  std::vector<Frame> frames;
  void OnFrame(const lumeric::VideoFrame& frame) override { frames.push_back({frame.video_frame_buffer()}); }
};

// What a step of the fake room does: finish after `delay` with success or with `error`.
struct Behaviour {
  Duration delay = 0ms;
  std::optional<std::string> error;
};

struct FakeRoom : JoinedRoom {
  Behaviour publish;
  std::optional<Instant> publish_started;
  std::string track_name;
  std::optional<PublishSettings> settings;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<webrtc::NativeVideoSource> source;

  Task<runtime::Outcome<void, std::string>> publish_video_track(std::string name,
                                                                std::shared_ptr<webrtc::NativeVideoSource> s,
                                                                PublishSettings options) override {
    publish_started = Instant::now();
    track_name = std::move(name);
    settings = options;
    source = std::move(s);
    source->native_source()->AddOrUpdateSink(sink.get(), {});
    co_await runtime::sleep(publish.delay);
    if (publish.error) co_return runtime::Outcome<void, std::string>::failure(*publish.error);
    co_return runtime::Outcome<void, std::string>::success();
  }
};

struct FakeRooms : RoomService {
  Behaviour connecting;
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>();
  std::optional<runtime::mpsc::UnboundedSender<int>> events;  // reset it to close the room's channel
  std::optional<Instant> connect_started;
  std::vector<std::string> connected_with;

  Task<runtime::Outcome<RoomConnection, std::string>> connect(std::string url, std::string token) override {
    connect_started = Instant::now();
    connected_with = {url, token};
    co_await runtime::sleep(connecting.delay);
    if (connecting.error) co_return runtime::Outcome<RoomConnection, std::string>::failure(*connecting.error);
    auto [tx, rx] = runtime::mpsc::unbounded_channel<int>();
    events.emplace(std::move(tx));
    co_return runtime::Outcome<RoomConnection, std::string>::success(
        RoomConnection{room, std::make_unique<Events>(std::move(rx))});
  }
};

struct RunFixture {
  std::map<std::string, std::string> env{
      {"TORVEL_FAST_PUBLISHER_ENABLE", "1"}, {"VELMORA_URL", "ws://127.0.0.1:1"}, {"VELMORA_TOKEN", "secret"}};
  std::vector<std::string> env_reads;
  int captures_created = 0;
  std::shared_ptr<ScriptedBackend::State> capture = std::make_shared<ScriptedBackend::State>();
  std::shared_ptr<FakeRooms> rooms = std::make_shared<FakeRooms>();
  std::vector<std::pair<Duration, std::string>> lines;  // since the run started
  Instant started;
  std::optional<Instant> ended;
  std::string reason;
  RunContext context;

  RunFixture() {
    capture->script.acquire = {{}};  // a first frame at once
    context.read_env = [this](const char* name) -> std::optional<std::string> {
      env_reads.emplace_back(name);
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    context.create_capture = [this] {
      ++captures_created;
      return platform::DesktopCapture::create(std::make_unique<ScriptedBackend>(capture));
    };
    context.rooms = rooms;
    context.write_status = [this](std::string_view line) { lines.emplace_back(Instant::now() - started, line); };
  }

  // Runs to the end, with `control` alongside it; returns once the run has ended.
  void run_with(std::function<Task<void>(RunFixture&)> control = {}) {
    auto rt = runtime::Runtime::Builder::current_thread().start_paused(true).build();
    ASSERT_TRUE(rt.ok()) << rt.error;
    rt.runtime->block_on([](RunFixture& f, std::function<Task<void>(RunFixture&)> control) -> Task<void> {
      f.started = Instant::now();
      auto runner = runtime::spawn([](RunFixture& f) -> Task<void> {
        f.reason = co_await run(f.context);
        f.ended = Instant::now();
      }(f));
      if (control) co_await control(f);
      auto joined = co_await runner.join();
      EXPECT_TRUE(joined.ok()) << (joined.ok() ? std::string() : joined.error().to_string());
    }(*this, std::move(control)));
  }

  Duration ended_after() const { return *ended - started; }
  size_t acquisitions() const {
    return static_cast<size_t>(std::count(capture->log.begin(), capture->log.end(), "AcquireNextFrame(duplication, 0)"));
  }
};

TEST(Run, GateClosedTouchesNothing) {
  for (const char* value : {"", "0", "true", " 1", "11", "1 "}) {
    RunFixture f;
    f.env["TORVEL_FAST_PUBLISHER_ENABLE"] = value;
    f.run_with();
    EXPECT_EQ(f.reason, "not enabled") << value;
    EXPECT_EQ(f.captures_created, 0);
    EXPECT_THAT(f.env_reads, testing::ElementsAre("TORVEL_FAST_PUBLISHER_ENABLE"));
  }
  RunFixture unset;
  unset.env.erase("TORVEL_FAST_PUBLISHER_ENABLE");
  unset.run_with();
  EXPECT_EQ(unset.reason, "not enabled");
  EXPECT_EQ(unset.captures_created, 0);
}

TEST(Run, ReadyOnceAfterPublishingThenAliveEveryTwoSecondsUntilTheRoomEnds) {
  RunFixture f;
  f.capture->script.texture = {platform::TextureDesc{1920, 1080}};
  f.rooms->connecting.delay = 1s;
  f.rooms->room->publish.delay = 2s;
  f.run_with([](RunFixture& f) -> Task<void> {
    co_await runtime::sleep(2999ms);
    EXPECT_TRUE(f.rooms->room->publish_started.has_value());
    EXPECT_TRUE(f.lines.empty()) << "ready before publishing finished";
    co_await runtime::sleep(1ms + 25ms);  // 3.025 s: published at 3.000 s
    EXPECT_EQ(f.lines, (std::vector<std::pair<Duration, std::string>>{{3s, "TORVEL_FAST_READY"}}));
    // A changed desktop is pushed on the next tick (3.050 s).
    f.capture->script.acquire.push_back({});
    co_await runtime::sleep(7000ms);  // 10.025 s
    // The room's channel closes; the run ends at the next tick.
    f.rooms->events.reset();
  });
  EXPECT_EQ(f.reason, "room ended");
  EXPECT_EQ(f.ended_after(), 10050ms);
  const std::vector<std::pair<Duration, std::string>> expected = {
      {3s, "TORVEL_FAST_READY"}, {5s, "TORVEL_FAST_ALIVE"}, {7s, "TORVEL_FAST_ALIVE"}, {9s, "TORVEL_FAST_ALIVE"}};
  EXPECT_EQ(f.lines, expected);

  FakeRoom& room = *f.rooms->room;
  EXPECT_EQ(f.rooms->connected_with, (std::vector<std::string>{"ws://127.0.0.1:1", "secret"}));
  EXPECT_EQ(room.track_name, "dide-vovezo");
  EXPECT_EQ(room.settings, desktop_publish_settings());
  EXPECT_EQ(room.settings->max_bitrate, 3'000'000u);
  EXPECT_EQ(room.settings->max_framerate, 20.0);
  EXPECT_EQ(room.settings->video_codec, room::VideoCodec::H264);
  EXPECT_EQ(room.settings->source, room::TrackSource::ScreenShare);
  EXPECT_FALSE(room.settings->simulcast);
  // The source has the converted size of the first frame, and got the first frame and the changed one.
  EXPECT_EQ(room.source->resolution(), (webrtc::VideoResolution{1024, 576}));
  EXPECT_EQ(room.source->captured_frames(), 2u);
  // One acquisition for the first frame and one per tick from 3.000 s to 10.000 s.
  EXPECT_EQ(f.acquisitions(), 1u + 141u);
}

TEST(Run, ALateTickIsNotCaughtUp) {
  RunFixture f;
  size_t during_delay = 0;
  f.run_with([&](RunFixture& f) -> Task<void> {
    co_await runtime::sleep(1010ms);  // ticks so far at 0, 50, ..., 1000 ms
    const size_t before = f.acquisitions();
    // The loop is held up for 175 ms: the tick due at 1.050 s is served at 1.185 s, and the next one
    // is the next grid point after that (1.200 s), not the three that were missed.
    co_await runtime::advance(175ms);
    co_await runtime::sleep(1ms);
    during_delay = f.acquisitions() - before;
    co_await runtime::sleep(14ms);  // 1.200 s
    EXPECT_EQ(f.acquisitions() - before, 2u);
    f.rooms->events.reset();
  });
  EXPECT_EQ(during_delay, 1u);
  EXPECT_EQ(f.reason, "room ended");
  EXPECT_EQ(f.ended_after(), 1250ms);
}

TEST(Run, ConnectAndPublishHaveTwelveSecondLimits) {
  {
    RunFixture f;
    f.rooms->connecting.delay = kForever;
    f.run_with();
    EXPECT_EQ(f.reason, "connect failure: deadline has elapsed");
    EXPECT_EQ(*f.ended - *f.rooms->connect_started, 12s);
    EXPECT_FALSE(f.rooms->room->publish_started);
  }
  {
    RunFixture f;
    f.rooms->connecting.delay = 500ms;
    f.rooms->room->publish.delay = kForever;
    f.run_with();
    EXPECT_EQ(f.reason, "publish failure: deadline has elapsed");
    EXPECT_EQ(*f.ended - *f.rooms->room->publish_started, 12s);
    EXPECT_TRUE(f.lines.empty());
  }
  {
    // Just inside the limit is fine.
    RunFixture f;
    f.rooms->connecting.delay = 11999ms;
    f.rooms->room->publish.delay = 11999ms;
    f.run_with([](RunFixture& f) -> Task<void> {
      co_await runtime::sleep(25s);
      f.rooms->events.reset();
    });
    EXPECT_EQ(f.reason, "room ended");
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines[0], std::make_pair(Duration(23998ms), std::string("TORVEL_FAST_READY")));
  }
}

TEST(Run, RoomErrorsEndTheRunAtOnce) {
  {
    RunFixture f;
    f.rooms->connecting = {200ms, "engine: signal failure"};
    f.run_with();
    EXPECT_EQ(f.reason, "connect failure: engine: signal failure");
    EXPECT_EQ(f.ended_after(), 200ms);
    EXPECT_FALSE(f.rooms->room->publish_started);
  }
  {
    RunFixture f;
    f.rooms->room->publish = {300ms, "track publication timed out, no response received from the server"};
    f.run_with();
    EXPECT_EQ(f.reason, "publish failure: track publication timed out, no response received from the server");
    EXPECT_EQ(f.ended_after(), 300ms);
    EXPECT_TRUE(f.lines.empty());
  }
}

TEST(Run, FirstFrameWaitTriesEvery50msForEightSeconds) {
  {
    // The try at exactly 8.000 s is still made, and its frame is taken.
    RunFixture f;
    f.capture->script.acquire.clear();
    f.run_with([](RunFixture& f) -> Task<void> {
      co_await runtime::sleep(7999ms);
      f.capture->script.acquire.push_back({});
      co_await runtime::sleep(1s);
      f.rooms->events.reset();
    });
    EXPECT_EQ(*f.rooms->connect_started - f.started, 8s);
    EXPECT_EQ(f.reason, "room ended");
    EXPECT_EQ(f.lines.front(), std::make_pair(Duration(8s), std::string("TORVEL_FAST_READY")));
  }
  {
    RunFixture f;
    f.capture->script.acquire.clear();
    f.run_with();
    EXPECT_EQ(f.reason, "no first frame");
    EXPECT_EQ(f.ended_after(), 8050ms);
    EXPECT_EQ(f.acquisitions(), 162u);  // 0 ms, 50 ms, ..., 8000 ms, 8050 ms
    // The room is never contacted; the URL and token are never read.
    EXPECT_THAT(f.env_reads, testing::ElementsAre("TORVEL_FAST_PUBLISHER_ENABLE"));
    EXPECT_FALSE(f.rooms->connect_started);
  }
}

TEST(Run, EnvironmentIsReadOnlyAfterTheFirstFrame) {
  for (const char* missing : {"VELMORA_URL", "VELMORA_TOKEN"}) {
    RunFixture f;
    f.env.erase(missing);
    f.capture->script.acquire = {ScriptedBackend::AcquireStep{platform::CaptureError::code(platform::hresult::kWaitTimeout), 0, false},
                                 {}};
    f.run_with();
    EXPECT_EQ(f.reason, std::string("environment variable missing: ") + missing);
    EXPECT_EQ(f.ended_after(), 50ms);  // after the second try brought the first frame
    EXPECT_FALSE(f.rooms->connect_started);
  }
}

TEST(Run, CaptureFailuresEndTheRun) {
  {
    RunFixture f;
    f.capture->script.rotation = {platform::CaptureResult<uint32_t>::success(2)};
    f.run_with();
    EXPECT_EQ(f.reason, "capture set-up failure: 0x80070057 Rotated output requires an existing fallback");
    EXPECT_THAT(f.env_reads, testing::ElementsAre("TORVEL_FAST_PUBLISHER_ENABLE"));
  }
  {
    // After the ready line: the tick that meets the failure ends the run; nothing is created again.
    RunFixture f;
    f.run_with([](RunFixture& f) -> Task<void> {
      co_await runtime::sleep(1010ms);
      f.capture->script.acquire.push_back({platform::CaptureError::code(platform::hresult::kAccessLost), 0, false});
    });
    EXPECT_EQ(f.reason, "capture failure: 0x887A0026");
    EXPECT_EQ(f.ended_after(), 1050ms);
    EXPECT_EQ(f.captures_created, 1);
    EXPECT_EQ(f.lines.front().second, "TORVEL_FAST_READY");
  }
}

TEST(Run, PlaceholderFramesFeedTheSourceUntilTheFirstRealFrame) {
  RunFixture f;
  f.rooms->room->publish.delay = 1s;
  f.run_with([](RunFixture& f) -> Task<void> {
    co_await runtime::sleep(1500ms);
    f.rooms->events.reset();
  });
  const auto& frames = f.rooms->room->sink->frames;
  ASSERT_GE(frames.size(), 9u);
  // Black frames of the source's size every 100 ms while publishing, one buffer shared by all.
  const auto black = frames.front().buffer;
  EXPECT_EQ(black->width(), 64);
  EXPECT_EQ(black->GetI420()->DataY()[0], 0);
  EXPECT_EQ(black->GetI420()->DataU()[0], 128);
  const auto first_real = std::find_if(frames.begin(), frames.end(), [&](const auto& fr) { return fr.buffer != black; });
  ASSERT_NE(first_real, frames.end());
  // 100 ms apart from creation at 0 s to the first real frame at 1 s (the one due at 0 s may come
  // before the test's sink is attached).
  EXPECT_GE(first_real - frames.begin(), 9);
  // At most one placeholder frame after the first real one.
  EXPECT_LE(std::count_if(first_real, frames.end(), [&](const auto& fr) { return fr.buffer == black; }), 1);
}

}  // namespace
}  // namespace velmora::service
