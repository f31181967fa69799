// The room's data tasks against the real data managers, call server and call client, with a scripted
// engine side and a recording event sink; every wait runs on the paused clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/data_stream/incoming.h"
#include "data/data_stream/outgoing.h"
#include "data/data_track/local/manager.h"
#include "data/data_track/remote/manager.h"
#include "room/data_tasks/data_tasks.h"
#include "runtime/log_capture.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace velmora::room::data_tasks {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
namespace vp = velmora_protocol;
namespace sr = velmora_protocol::signal_request;
namespace ds = data_stream;
namespace dt = data_track;

// gtest's ASSERT_ returns, which a coroutine cannot; these end the coroutine instead. Each argument is
// evaluated once (it may be a co_await or an input sent).
#define CO_ASSERT_EQ(a, b)             \
  do {                                 \
    const auto co_a_ = (a);            \
    const auto co_b_ = (b);            \
    EXPECT_EQ(co_a_, co_b_);           \
    if (!(co_a_ == co_b_)) co_return;  \
  } while (false)
// The co_return ends just the coroutine it stands in, so a failed check also skips the close
// signal and the joins further down in the test body.
#define CO_ASSERT_TRUE(a)             \
  do {                                \
    const bool co_ok_ = bool(a);      \
    EXPECT_TRUE(co_ok_) << #a;        \
    if (!co_ok_) co_return;           \
  } while (false)

// Runs a test body to its end on one thread. The captures of a lambda coroutine live in the lambda
// object and not in the coroutine frame, so body is held here by value until block_on returns.
void run(std::function<Task<void>()> body) {
  auto built = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(built.ok()) << built.error;
  // With the clock paused, sleeps of many seconds take no real time: once all tasks are idle the
  // clock jumps to the next timer.
  built.runtime->block_on(body());
}

// Lets every ready task run (the paused clock moves on only when all are idle).
Task<void> settle() { co_await runtime::sleep(1ms); }

// Owns one broadcast channel with room for one value. The first task gets the listener made with
// the channel through take(), and further tasks get theirs from tx.subscribe(). Destroying the
// struct drops its sender, which listeners see as a close as well.
struct CloseSignal {
  runtime::broadcast::Sender<std::monostate> tx;
  std::optional<CloseListener> rx;
  // Delegates to the private constructor, because channel() returns both ends as one pair and each
  // member has to be built from its half.
  CloseSignal() : CloseSignal(runtime::broadcast::channel<std::monostate>(1)) {}
  // May be called once. The exchange leaves rx empty, so a second call would read an empty
  // optional.
  CloseListener take() { return std::move(*std::exchange(rx, std::nullopt)); }
  // The result is dropped because a signal with no listener left is fine, as when the task has
  // already ended.
  void fire() { (void)tx.send(std::monostate{}); }

 private:
  explicit CloseSignal(std::pair<runtime::broadcast::Sender<std::monostate>, CloseListener> ch)
      : tx(std::move(ch.first)), rx(std::move(ch.second)) {}
};

// The engine side: the session guard (held back while `recovering`, refused once `closed`), the
// publisher connection wait, the "_data_track" queue and the signal client.
struct FakeEngine : DataTrackEngine {
  bool closed = false;
  bool recovering = false;
  runtime::Duration connect_time{};  // the publisher wait takes this long ...
  bool connect_fails = false;        // ... and then fails like a real timeout
  // Counts the sessions handed out, so waiting in a recovery or being refused leaves it unchanged.
  int guards_taken = 0;
  int connect_waits = 0;
  std::vector<sr::Message> sent;
  // One entry per queued frame, holding the packets of that frame, each a vector of bytes.
  std::vector<std::vector<std::vector<uint8_t>>> frames;

  struct Session : GuardedDataTrackSession {
    // A plain pointer, so the engine must outlive the sessions it hands out; the tests hold it in
    // a shared_ptr that the task under test shares.
    FakeEngine* engine;
    explicit Session(FakeEngine* e) : engine(e) {}
    Task<rtc_engine::EngineResult<void>> ensure_data_track_publisher() override {
      // Counted before the sleep, so a wait that is still running shows up too.
      ++engine->connect_waits;
      co_await runtime::sleep(engine->connect_time);
      if (engine->connect_fails)
        co_return rtc_engine::EngineResult<void>::failure(
            rtc_engine::EngineError::connection("could not establish publisher connection: timeout"));
      co_return rtc_engine::EngineResult<void>::success();
    }
    void queue_data_track_frame(std::vector<std::vector<uint8_t>> packets) override {
      engine->frames.push_back(std::move(packets));
    }
    Task<void> send_signal(sr::Message request) override {
      engine->sent.push_back(std::move(request));
      co_return;
    }
  };
  // The recovery wait comes first, polling every 10 ms, so a close made during a recovery is
  // noticed only after `recovering` is cleared. A null result is how a closed engine is reported.
  Task<std::unique_ptr<GuardedDataTrackSession>> guarded_session() override {
    while (recovering) co_await runtime::sleep(10ms);
    if (closed) co_return nullptr;
    ++guards_taken;
    co_return std::make_unique<Session>(this);
  }
};

// Every room event the tasks raise, as a short text, with the readers and chunks kept.
struct Sink : DataEventSink {
  // Holds the texts in the order raised, so tests can compare order and content at once.
  std::vector<std::string> events;
  std::vector<std::shared_ptr<dt::RemoteDataTrack>> tracks;
  std::vector<std::shared_ptr<ds::TextStreamReader>> texts;
  std::vector<std::shared_ptr<ds::ByteStreamReader>> bytes;
  std::vector<vp::Chunk> chunks;

  void data_track_published(std::shared_ptr<dt::RemoteDataTrack> track) override {
    // The text is built before the next line moves the track away.
    events.push_back("published " + track->info().current_sid().text() + " by " + track->publisher_identity());
    tracks.push_back(std::move(track));
  }
  void data_track_unpublished(std::string sid) override { events.push_back("unpublished " + sid); }
  void text_stream_opened(std::shared_ptr<ds::TextStreamReader> reader, std::string topic,
                          std::string identity) override {
    events.push_back("text " + topic + " from " + identity);
    texts.push_back(std::move(reader));
  }
  void byte_stream_opened(std::shared_ptr<ds::ByteStreamReader> reader, std::string topic,
                          std::string identity) override {
    events.push_back("bytes " + topic + " from " + identity);
    bytes.push_back(std::move(reader));
  }
  void stream_chunk_received(vp::Chunk chunk, std::string identity) override {
    // The stream id is read here, before the chunk is moved into the list.
    events.push_back("chunk " + chunk.stream_id + " from " + identity);
    chunks.push_back(std::move(chunk));
  }
  void stream_trailer_received(vp::Trailer trailer, std::string identity) override {
    events.push_back("trailer " + trailer.stream_id + " (" + trailer.reason + ") from " + identity);
  }
};

// value() demands that v makes a valid handle; the tests pass numbers from 1 up.
dt::Handle handle(uint16_t v) { return dt::Handle::from_u16(v).value(); }
dt::DataTrackSid sid(const char* s) { return dt::DataTrackSid::parse(s).value(); }
// Each call makes a SidCell of its own, so two infos with the same sid do not share the cell.
dt::DataTrackInfo track_info(uint16_t h, const char* track_sid, std::string name = "t") {
  return dt::DataTrackInfo{std::make_shared<dt::SidCell>(sid(track_sid)), handle(h), std::move(name), false, nullptr,
                           std::nullopt};
}

// ---------------------------------------------------------------------------------------------------
// local data-track task

TEST(LocalDataTrackTask, PublishFramesAndUnpublishReachTheSessionAsTheManagerAsks) {
  run([]() -> Task<void> {
    auto engine = std::make_shared<FakeEngine>();
    // The real manager sits between the test and the task: requests go in through parts.input, its
    // outputs go to the task, and the task holds an input sender for the Shutdown it sends at
    // close.
    auto parts = dt::LocalDataTrackManager::create(nullptr);
    auto manager = runtime::spawn(dt::LocalDataTrackManager::task(std::move(parts.manager)));
    CloseSignal close;
    auto task = runtime::spawn(local_data_track_task(engine, std::move(parts.output.receiver()), parts.input.sender(),
                                                     close.take()));

    // The publish result comes back over this channel once the SFU response below has been fed in.
    auto [result_tx, result_rx] = runtime::oneshot::channel<dt::PublishResult>();
    CO_ASSERT_TRUE(parts.input.handle_input(
        dt::local_input::PublishRequest{dt::DataTrackOptions{"sensors", std::nullopt, nullptr}, std::move(result_tx)}));
    // Gives the request time to pass through the manager, its output channel and the task to the
    // fake session.
    co_await settle();
    CO_ASSERT_EQ(engine->sent.size(), 1u);
    // Copied rather than referenced, because a later signal makes engine->sent grow, which may
    // move its elements, and the handle is compared again after the unpublish.
    const auto publish = std::get<sr::PublishDataTrack>(engine->sent[0]).value;
    EXPECT_EQ(publish.name, "sensors");
    EXPECT_NE(publish.pub_handle, 0u);
    EXPECT_EQ(engine->connect_waits, 1);  // the publish waited for the publisher connection

    // The message carries the handle in a wider field than the 16 bits that from_u16 takes.
    const uint16_t h = static_cast<uint16_t>(publish.pub_handle);
    // Plays the SFU's answer. It must name the handle the manager chose, since that is what ties
    // it to the waiting publish.
    CO_ASSERT_TRUE(parts.input.handle_input(dt::local_input::SfuPublishResponse{
        handle(h), dt::SfuPublishResult::success(track_info(h, "DTR_one", "sensors"))}));
    auto published = co_await result_rx.recv();
    CO_ASSERT_TRUE(published && published->ok());
    auto track = std::move(*published).value();

    // A frame is queued on "_data_track" without another connection wait.
    EXPECT_TRUE(track.try_push(dt::DataTrackFrame{dt::SharedBytes(std::vector<uint8_t>(20000, 7)), std::nullopt}));
    co_await settle();
    CO_ASSERT_EQ(engine->frames.size(), 1u);
    EXPECT_EQ(engine->frames[0].size(), 2u);  // 20,000 bytes are cut into two packets
    EXPECT_EQ(engine->connect_waits, 1);

    CO_ASSERT_TRUE(parts.input.handle_input(dt::local_input::UnpublishRequest{handle(h)}));
    co_await settle();
    CO_ASSERT_EQ(engine->sent.size(), 2u);
    // The unpublish has to carry the same handle as the publish, which shows that both speak of
    // one track.
    EXPECT_EQ(std::get<sr::UnpublishDataTrack>(engine->sent[1]).value.pub_handle, publish.pub_handle);

    close.fire();
    (void)co_await task.join();
    // The manager got its Shutdown and ended.
    auto ended = co_await runtime::timeout(1s, manager.join());
    EXPECT_TRUE(ended.ok());
  });
}

TEST(LocalDataTrackTask, PublishIsSentEvenWhenThePublisherNeverConnects) {
  run([]() -> Task<void> {
    // Has to exist before the task runs, or the error line would be missed.
    log::ScopedCapture capture;
    auto engine = std::make_shared<FakeEngine>();
    // The wait takes 15 s and then fails, so the test can look at the state shortly before and
    // shortly after that moment.
    engine->connect_time = 15s;
    engine->connect_fails = true;
    // Bare channels stand in for the manager, so the outputs and their order are fully in the
    // test's hand. in_rx stays in scope to keep the input channel open.
    auto [out_tx, out_rx] = runtime::mpsc::channel<dt::LocalDataTrackOutput>(16);
    auto [in_tx, in_rx] = runtime::mpsc::channel<dt::LocalDataTrackInput>(16);
    CloseSignal close;
    auto task = runtime::spawn(local_data_track_task(engine, std::move(out_rx), in_tx, close.take()));
    const auto start = runtime::Instant::now();

    (void)out_tx.try_send(dt::local_output::SfuPublishRequest{handle(3), "t", std::nullopt, nullptr, false});
    // Frames behind the publish wait for it: outputs are handled one at a time.
    (void)out_tx.try_send(dt::local_output::PacketsAvailable{{{1, 2, 3}}});
    // At 14 s the wait still has one second to go, so neither the publish nor the frame behind it
    // may have left.
    co_await runtime::sleep(14s);
    EXPECT_TRUE(engine->sent.empty());
    EXPECT_TRUE(engine->frames.empty());
    // Brings the time to 16 s, past the end of the wait at 15 s.
    co_await runtime::sleep(2s);
    CO_ASSERT_EQ(engine->sent.size(), 1u);
    EXPECT_EQ(std::get<sr::PublishDataTrack>(engine->sent[0]).value.pub_handle, 3u);
    // The failed wait stops neither the publish nor the loop: the frame behind it is queued as
    // well.
    EXPECT_EQ(engine->frames.size(), 1u);
    EXPECT_GE(runtime::Instant::now() - start, 15s);
    const auto lines = capture.sink().matching("velmora::rtc_engine::rtc_session", "Failed to open data track");
    // One failed wait gives one line; the frame that follows does not try the connection again.
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].message,
              "Failed to open data track publish transport: connection error: could not establish publisher "
              "connection: timeout");
    close.fire();
    (void)co_await task.join();
  });
}

TEST(DataTrackTasks, OutputsWhileTheEngineIsClosedAreDroppedSilently) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    auto engine = std::make_shared<FakeEngine>();
    // guarded_session() now returns null at once, so each output that needs a session is dropped
    // instead of waiting.
    engine->closed = true;
    auto sink = std::make_shared<Sink>();
    auto [lout_tx, lout_rx] = runtime::mpsc::channel<dt::LocalDataTrackOutput>(16);
    auto [lin_tx, lin_rx] = runtime::mpsc::channel<dt::LocalDataTrackInput>(16);
    auto [rout_tx, rout_rx] = runtime::mpsc::channel<dt::RemoteDataTrackOutput>(16);
    auto [rin_tx, rin_rx] = runtime::mpsc::channel<dt::RemoteDataTrackInput>(16);
    CloseSignal close;
    // Both tasks listen to one signal: this one takes the first listener and the remote task
    // subscribes a second. Both must exist before fire(), because a broadcast listener gets only
    // values sent after it joined.
    auto local = runtime::spawn(local_data_track_task(engine, std::move(lout_rx), lin_tx, close.take()));
    auto remote = runtime::spawn(
        remote_data_track_task(engine, std::move(rout_rx), rin_tx, sink, close.tx.subscribe()));

    (void)lout_tx.try_send(dt::local_output::SfuPublishRequest{handle(1), "t", std::nullopt, nullptr, false});
    (void)lout_tx.try_send(dt::local_output::SfuUnpublishRequest{handle(1)});
    (void)lout_tx.try_send(dt::local_output::PacketsAvailable{{{1}}});
    (void)rout_tx.try_send(dt::remote_output::SfuUpdateSubscription{sid("DTR_a"), true});
    (void)rout_tx.try_send(dt::remote_output::PublicationRemoved{sid("DTR_a")});
    co_await settle();
    EXPECT_TRUE(engine->sent.empty());
    EXPECT_TRUE(engine->frames.empty());
    // A dropped publish must not even begin the wait for the publisher connection.
    EXPECT_EQ(engine->connect_waits, 0);
    // No record of any level is allowed here, not just no error.
    EXPECT_TRUE(capture.sink().records().empty());
    // The loop went on: the event that needs no session still came.
    EXPECT_EQ(sink->events, std::vector<std::string>{"unpublished DTR_a"});
    close.fire();
    (void)co_await local.join();
    (void)co_await remote.join();
  });
}

// ---------------------------------------------------------------------------------------------------
// remote data-track task

TEST(RemoteDataTrackTask, PublicationsBecomeEventsAndSubscriptionsBecomeOneEntryRequests) {
  run([]() -> Task<void> {
    auto engine = std::make_shared<FakeEngine>();
    auto sink = std::make_shared<Sink>();
    // The manager turns the SFU's updates into outputs; the task turns those into events on the
    // sink or signals on the engine.
    auto parts = dt::RemoteDataTrackManager::create(nullptr);
    auto manager = runtime::spawn(dt::RemoteDataTrackManager::task(std::move(parts.manager)));
    CloseSignal close;
    auto task = runtime::spawn(remote_data_track_task(engine, std::move(parts.handle.receiver()),
                                                      parts.handle.sender(), sink, close.take()));

    dt::PublicationUpdates updates;
    // Updates are keyed by the publisher's identity, and the list under it is what that
    // participant publishes now.
    updates["bob"].push_back(track_info(1, "DTR_cam"));
    CO_ASSERT_TRUE(parts.handle.handle_input(dt::remote_input::SfuPublicationUpdates{updates}));
    co_await settle();
    CO_ASSERT_EQ(sink->events, std::vector<std::string>{"published DTR_cam by bob"});
    EXPECT_EQ(engine->guards_taken, 0);  // events need no session

    // Subscribing through the track handle the event carried.
    auto subscribing = runtime::spawn(sink->tracks[0]->subscribe(dt::DataTrackSubscribeOptions{}));
    // The subscribe was spawned and not awaited, since it stays pending until a handle arrives
    // from the SFU, which never happens here.
    co_await settle();
    CO_ASSERT_EQ(engine->sent.size(), 1u);
    const auto& request = std::get<sr::UpdateDataSubscription>(engine->sent[0]).value;
    CO_ASSERT_EQ(request.updates.size(), 1u);
    EXPECT_EQ(request.updates[0].track_sid, "DTR_cam");
    EXPECT_TRUE(request.updates[0].subscribe);
    // Default subscribe options are left out of the request instead of being sent as an empty
    // record.
    EXPECT_FALSE(request.updates[0].options.has_value());

    // The empty list says that bob publishes nothing any more, so the track missing from it is
    // reported as unpublished.
    CO_ASSERT_TRUE(parts.handle.handle_input(dt::remote_input::SfuPublicationUpdates{{{"bob", {}}}}));
    co_await settle();
    EXPECT_EQ(sink->events, (std::vector<std::string>{"published DTR_cam by bob", "unpublished DTR_cam"}));
    // Two results lie inside each other: the outer one tells that the spawned task ran to its end,
    // the inner one is what subscribe() returned.
    auto subscribed = co_await subscribing.join();
    CO_ASSERT_TRUE(subscribed.ok());
    EXPECT_FALSE(subscribed.value().ok());  // the subscription ended with the publication

    close.fire();
    (void)co_await task.join();
    // The time limit turns a manager that never ends into a failed check instead of a hanging
    // test.
    auto ended = co_await runtime::timeout(1s, manager.join());
    EXPECT_TRUE(ended.ok());
  });
}

TEST(RemoteDataTrackTask, ARecoveryDelaysEventsOnlyBehindAWaitingSubscription) {
  run([]() -> Task<void> {
    auto engine = std::make_shared<FakeEngine>();
    // From here each call of guarded_session() waits until the flag is cleared.
    engine->recovering = true;
    auto sink = std::make_shared<Sink>();
    auto [out_tx, out_rx] = runtime::mpsc::channel<dt::RemoteDataTrackOutput>(16);
    auto [in_tx, in_rx] = runtime::mpsc::channel<dt::RemoteDataTrackInput>(16);
    CloseSignal close;
    auto task = runtime::spawn(remote_data_track_task(engine, std::move(out_rx), in_tx, sink, close.take()));

    (void)out_tx.try_send(dt::remote_output::PublicationRemoved{sid("DTR_a")});
    // The removal needs no session, so it gets through although the recovery goes on.
    co_await settle();
    EXPECT_EQ(sink->events, std::vector<std::string>{"unpublished DTR_a"});

    (void)out_tx.try_send(dt::remote_output::SfuUpdateSubscription{sid("DTR_b"), false});
    (void)out_tx.try_send(dt::remote_output::PublicationRemoved{sid("DTR_b")});
    // The subscription update now waits for the session, and the removal of DTR_b queues behind
    // it, because the task handles one output at a time.
    co_await runtime::sleep(5s);
    EXPECT_EQ(sink->events.size(), 1u);
    EXPECT_TRUE(engine->sent.empty());

    engine->recovering = false;
    // Twice the 10 ms poll step of guarded_session(), so the waiting call is sure to see the
    // cleared flag.
    co_await runtime::sleep(20ms);
    CO_ASSERT_EQ(engine->sent.size(), 1u);
    EXPECT_FALSE(std::get<sr::UpdateDataSubscription>(engine->sent[0]).value.updates.at(0).subscribe);
    // The held-back removal came after all: the recovery delays events but loses none.
    EXPECT_EQ(sink->events, (std::vector<std::string>{"unpublished DTR_a", "unpublished DTR_b"}));
    close.fire();
    (void)co_await task.join();
  });
}

// ---------------------------------------------------------------------------------------------------
// shutdown inputs of the three tasks that feed a manager

TEST(DataTasks, TheCloseSignalSendsExactlyOneShutdownAndAClosedOutputNone) {
  enum class Kind { Local, Remote, Incoming };
  // The ways a task can be told to end: a value on the close channel, the close sender destroyed
  // without a value, the task's own input channel closed, and that followed by the close value.
  enum class End { CloseValue, CloseSenderGone, OutputClosed, OutputClosedThenClose };
  struct Case {
    const char* name;
    Kind kind;
    End end;
    int want_shutdowns;
    // Set for the tasks that end when their output channel closes. The test then fires the close
    // signal afterwards as well, to see that no late Shutdown comes.
    bool want_ended_before_close;
  };
  const Case cases[] = {
      {"local, close signal", Kind::Local, End::CloseValue, 1, false},
      {"local, close sender gone", Kind::Local, End::CloseSenderGone, 1, false},
      {"local, output closed", Kind::Local, End::OutputClosed, 0, true},
      {"remote, close signal", Kind::Remote, End::CloseValue, 1, false},
      {"remote, close sender gone", Kind::Remote, End::CloseSenderGone, 1, false},
      {"remote, output closed", Kind::Remote, End::OutputClosed, 0, true},
      {"incoming, close signal", Kind::Incoming, End::CloseValue, 1, false},
      {"incoming, close sender gone", Kind::Incoming, End::CloseSenderGone, 1, false},
      // The routing task goes on waiting for the close signal after its input ended.
      {"incoming, output closed then close", Kind::Incoming, End::OutputClosedThenClose, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body may capture by reference, since run() blocks until it has finished.
    run([&]() -> Task<void> {
      auto engine = std::make_shared<FakeEngine>();
      auto sink = std::make_shared<Sink>();
      // Held in an optional so that reset() can destroy the sender, which is the CloseSenderGone
      // case.
      std::optional<CloseSignal> close(std::in_place);
      int shutdowns = 0;
      // These two closures hide which channels the case uses, so that the steps after the switch
      // are the same for all three tasks.
      std::function<void()> close_output;
      std::function<void()> count;
      runtime::JoinHandle<void> task;

      // All six channels are made for each case and only the pair of its kind is used, which keeps
      // the switch short.
      auto [lout_tx, lout_rx] = runtime::mpsc::channel<dt::LocalDataTrackOutput>(16);
      auto [lin_tx, lin_rx] = runtime::mpsc::channel<dt::LocalDataTrackInput>(16);
      auto [rout_tx, rout_rx] = runtime::mpsc::channel<dt::RemoteDataTrackOutput>(16);
      auto [rin_tx, rin_rx] = runtime::mpsc::channel<dt::RemoteDataTrackInput>(16);
      auto [iout_tx, iout_rx] = runtime::mpsc::unbounded_channel<ds::IncomingStreamEvent>();
      auto [iin_tx, iin_rx] = runtime::mpsc::unbounded_channel<ds::IncomingStreamInput>();
      // A channel closes when its last sender is destroyed. The name bound above lives until the
      // end of the body, so the sender is moved into an optional that can be emptied earlier.
      std::optional<runtime::mpsc::Sender<dt::LocalDataTrackOutput>> lout(std::move(lout_tx));
      std::optional<runtime::mpsc::Sender<dt::RemoteDataTrackOutput>> rout(std::move(rout_tx));
      std::optional<runtime::mpsc::UnboundedSender<ds::IncomingStreamEvent>> iout(std::move(iout_tx));
      // Here the handle takes the part that an input sender plays for the other two tasks.
      auto incoming_handle = std::make_shared<ds::IncomingStreamHandle>(iin_tx);
      switch (c.kind) {
        case Kind::Local:
          task = runtime::spawn(local_data_track_task(engine, std::move(lout_rx), lin_tx, close->take()));
          close_output = [&] { lout.reset(); };
          count = [&] {
            // Index 0 means that a value was received; an empty or closed channel gives another
            // index and ends the loop. Inputs other than the shutdown add 0.
            for (auto v = lin_rx.try_recv(); v.index() == 0; v = lin_rx.try_recv())
              shutdowns += std::holds_alternative<dt::local_input::Shutdown>(std::get<0>(v));
          };
          break;
        case Kind::Remote:
          task = runtime::spawn(remote_data_track_task(engine, std::move(rout_rx), rin_tx, sink, close->take()));
          close_output = [&] { rout.reset(); };
          count = [&] {
            for (auto v = rin_rx.try_recv(); v.index() == 0; v = rin_rx.try_recv())
              shutdowns += std::holds_alternative<dt::remote_input::Shutdown>(std::get<0>(v));
          };
          break;
        case Kind::Incoming:
          // The last argument is an empty routing, with no call server or client, as no stream is
          // sent in this test.
          task = runtime::spawn(incoming_stream_task(std::move(iout_rx), sink, close->take(), incoming_handle, {}));
          close_output = [&] { iout.reset(); };
          count = [&] {
            for (auto v = iin_rx.try_recv(); v.index() == 0; v = iin_rx.try_recv())
              shutdowns += std::holds_alternative<ds::incoming_input::Close>(std::get<0>(v));
          };
          break;
      }
      // Lets the task reach its wait first, so that the ending meets a running loop.
      co_await settle();
      switch (c.end) {
        case End::CloseValue: close->fire(); break;
        case End::CloseSenderGone: close.reset(); break;
        case End::OutputClosed: close_output(); break;
        case End::OutputClosedThenClose: close_output(); break;
      }
      // For the routing task with its output closed this is expected to time out, which shows that
      // the task is still waiting.
      auto ended = co_await runtime::timeout(1s, task.join());
      if (c.end == End::OutputClosedThenClose) {
        EXPECT_FALSE(ended.ok());
        close->fire();
        // The first join ran into its limit, so a new one is made now that the signal has been
        // sent.
        ended = co_await runtime::timeout(1s, task.join());
      }
      EXPECT_TRUE(ended.ok());
      // `close` is empty when the sender was destroyed, so it is checked before use.
      if (c.want_ended_before_close && close) close->fire();  // a task already gone sends nothing more
      co_await settle();
      // Counting waits until the task has ended and things have settled, so that a second or late
      // Shutdown would be found too.
      count();
      EXPECT_EQ(shutdowns, c.want_shutdowns);
    });
  }
}

// Both managers held up at close: 40 requests that each need the session were asked while a recovery
// held it, so the manager waits on its full output channel and its input channel is full too; then
// the engine closes and the close signal comes at once. The manager still gets its Shutdown and ends.
TEST(DataTasks, AManagerHeldUpOnFullChannelsAtCloseStillShutsDown) {
  // Has to be enough to fill the manager's output and input channels. With fewer requests the
  // manager would never be stuck on a send and the test would prove nothing.
  constexpr int kRequests = 40;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "remote");
    run([local]() -> Task<void> {
      auto engine = std::make_shared<FakeEngine>();
      auto sink = std::make_shared<Sink>();
      CloseSignal close;
      runtime::JoinHandle<void> manager, task;
      std::vector<runtime::JoinHandle<void>> requesters;
      // (Each kind keeps its parts here until the end of the case.)
      std::optional<dt::LocalDataTrackManager::Parts> lparts;
      std::optional<dt::RemoteDataTrackManager::Parts> rparts;
      if (local) {
        lparts.emplace(dt::LocalDataTrackManager::create(nullptr));
        manager = runtime::spawn(dt::LocalDataTrackManager::task(std::move(lparts->manager)));
        task = runtime::spawn(local_data_track_task(engine, std::move(lparts->output.receiver()),
                                                    lparts->input.sender(), close.take()));
        // Set before the first request is made, so that none of them can get hold of a session.
        engine->recovering = true;
        for (int i = 0; i < kRequests; ++i) {
          // The sender is a parameter and not a capture: parameters are kept in the coroutine
          // frame, while this lambda object is gone at the end of the statement, before the task
          // runs.
          requesters.push_back(runtime::spawn([](runtime::mpsc::Sender<dt::LocalDataTrackInput> tx) -> Task<void> {
            auto [result_tx, result_rx] = runtime::oneshot::channel<dt::PublishResult>();
            dt::LocalDataTrackInput request =
                dt::local_input::PublishRequest{dt::DataTrackOptions{"t", std::nullopt, nullptr}, std::move(result_tx)};
            // A result that tests true means the request was not delivered, so no answer will come
            // and waiting for one is pointless. On a full channel the send itself waits.
            if (co_await tx.send(std::move(request))) co_return;
            (void)co_await result_rx.recv();
          }(lparts->input.sender())));
        }
      } else {
        rparts.emplace(dt::RemoteDataTrackManager::create(nullptr));
        manager = runtime::spawn(dt::RemoteDataTrackManager::task(std::move(rparts->manager)));
        task = runtime::spawn(remote_data_track_task(engine, std::move(rparts->handle.receiver()),
                                                     rparts->handle.sender(), sink, close.take()));
        dt::PublicationUpdates updates;
        for (int i = 0; i < kRequests; ++i) {
          const std::string track_sid = "DTR_" + std::to_string(i);
          // Handles run from 1 to 40 while the sids run from DTR_0 to DTR_39, because the
          // numbering of handles starts at 1.
          updates["bob"].push_back(track_info(static_cast<uint16_t>(i + 1), track_sid.c_str()));
        }
        // Subscribing needs track objects, so the tracks are published first and collected from
        // the sink.
        CO_ASSERT_TRUE(rparts->handle.handle_input(dt::remote_input::SfuPublicationUpdates{updates}));
        co_await settle();
        CO_ASSERT_EQ(sink->tracks.size(), static_cast<std::size_t>(kRequests));
        // Raised only after all the publications have arrived, just before the subscriptions that
        // are meant to get stuck.
        engine->recovering = true;
        for (const auto& track : sink->tracks) {
          // Again a parameter, so that the coroutine frame shares ownership of the track until the
          // subscribe is over.
          requesters.push_back(runtime::spawn([](std::shared_ptr<dt::RemoteDataTrack> t) -> Task<void> {
            (void)co_await t->subscribe(dt::DataTrackSubscribeOptions{});
          }(track)));
        }
      }
      // Long enough for the requests to pile up: the task waits for a session, then the output
      // channel fills, then the input channel.
      co_await runtime::sleep(1s);
      EXPECT_EQ(engine->guards_taken, 0);  // every request waits behind the recovery

      // No co_await stands between these three steps, so the tasks see them together: the next
      // poll finds the engine closed while the close signal is already waiting.
      engine->recovering = false;
      engine->closed = true;
      close.fire();
      // The manager is joined first because the requesters get their answers, or lose their
      // channels, only when it ends.
      auto ended = co_await runtime::timeout(5s, manager.join());
      EXPECT_TRUE(ended.ok()) << "the manager never got its Shutdown";
      auto task_ended = co_await runtime::timeout(5s, task.join());
      EXPECT_TRUE(task_ended.ok());
      EXPECT_TRUE(engine->sent.empty());  // nothing reached a closed engine
      if (!ended.ok()) co_return;  // the requesters would wait for ever
      // Each request must come to an end too; a lost one would leave its caller waiting.
      for (auto& r : requesters) {
        auto done = co_await runtime::timeout(5s, r.join());
        EXPECT_TRUE(done.ok());
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------------
// incoming stream routing

// Two participants' data sides joined as the service joins them: what one publishes reaches the other's
// incoming manager with the sender's identity. Each runs the routing task and the publish-data loop
// under test, with the real call server and client.
struct Side : rpc::RpcRoom, DataPacketPublisher, std::enable_shared_from_this<Side> {
  std::string identity;
  // Weak, because the two sides point at each other and would otherwise keep each other alive.
  std::weak_ptr<Side> peer;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<rpc::RpcServer> server = std::make_shared<rpc::RpcServer>();
  std::shared_ptr<rpc::RpcClient> client = std::make_shared<rpc::RpcClient>();
  std::shared_ptr<ds::IncomingStreamHandle> incoming;
  // These parts are built in the constructor and moved into the tasks by start(), hence the
  // optionals.
  std::optional<runtime::mpsc::Receiver<ds::IncomingStreamEvent>> events;
  std::optional<ds::IncomingStreamManager> manager;
  std::optional<ds::PacketRequestReceiver> requests;
  std::optional<ds::PacketRequestSender> packet_sender;
  std::optional<ds::OutgoingStreamManager> outgoing;
  // Serves both tasks of this side: the routing task takes the listener and the publish-data loop
  // subscribes another.
  CloseSignal close;
  std::vector<vp::DataPacket> published;  // what the publish-data loop published, in order

  // The other side as an older client: streams go in their full form (header, chunks, trailer),
  // uncompressed.
  struct OlderPeer : ds::DestinationInfoProvider {
    std::string identity;
    explicit OlderPeer(std::string id) : identity(std::move(id)) {}
    // A low protocol number together with no capabilities makes the sender choose the full form.
    int32_t client_protocol(const std::string&) const override { return 1; }
    std::vector<vp::ClientCapability> capabilities(const std::string&) const override { return {}; }
    std::vector<std::string> remote_identities() const override { return {identity}; }
  };

  // Only builds the parts. The tasks are spawned by start(), because shared_from_this() does not
  // work before a shared_ptr owns the object.
  explicit Side(std::string id) : identity(std::move(id)) {
    auto created = ds::IncomingStreamManager::create(std::nullopt);
    incoming = std::move(created.input);
    events.emplace(std::move(created.output));
    manager.emplace(std::move(created.manager));
    auto [tx, rx] = ds::create_packet_request_channel();
    requests.emplace(std::move(rx));
    // Copied before tx is moved into the outgoing manager below. send_bytes() uses this copy to
    // write a raw stream into the same queue.
    packet_sender.emplace(tx);
    // The peer's name is worked out from the own one, so a Side can be called only "alice" or
    // "bob".
    outgoing.emplace(std::move(tx), std::make_shared<OlderPeer>(identity == "alice" ? "bob" : "alice"));
  }

  // To be called once, after peer is set, since it moves the parts out. The tasks hold shared
  // pointers to this side, so it lives until the close signal has ended them; a test has to fire
  // it before it returns.
  void start() {
    auto self = shared_from_this();
    runtime::spawn_detached(ds::IncomingStreamManager::task(std::move(*manager)));
    runtime::spawn_detached(
        incoming_stream_task(std::move(*events), sink, close.take(), incoming, RpcRouting{server, client, self}));
    runtime::spawn_detached(publish_data_task(std::move(*requests), self, close.tx.subscribe()));
  }

  // What the room's engine-event handling does with a received stream or call packet.
  void receive(vp::DataPacket p, const std::string& from) {
    // Sorts by the kind of packet: stream parts go to the incoming manager, call answers to the
    // client. Any other kind is ignored.
    if (auto* h = std::get_if<vp::data_packet::StreamHeader>(&p.value)) {
      (void)incoming->push(
          ds::incoming_input::StreamHeader{ds::StreamInfo::from_header(h->value), ds::EncryptionType::None, from});
    } else if (auto* c = std::get_if<vp::data_packet::StreamChunk>(&p.value)) {
      auto& v = c->value;
      (void)incoming->push(ds::incoming_input::StreamChunk{
          // The fields are given by position: stream id, content, index, version.
          ds::ReceivedChunk{v.stream_id, v.content, v.chunk_index, v.version}, ds::EncryptionType::None, from});
    } else if (auto* t = std::get_if<vp::data_packet::StreamTrailer>(&p.value)) {
      auto& v = t->value;
      (void)incoming->push(
          ds::incoming_input::StreamTrailer{ds::ReceivedTrailer{v.stream_id, v.reason, v.attributes}, from});
    } else if (auto* a = std::get_if<vp::data_packet::RpcAck>(&p.value)) {
      // The request id leads the client to the call that waits for this ack.
      client->handle_ack(a->value.request_id);
    } else if (auto* r = std::get_if<vp::data_packet::RpcResponse>(&p.value)) {
      auto& v = r->value;
      // The response holds a payload or an error, never both, so at most one of these is set when
      // the client gets them.
      std::optional<std::string> payload;
      std::optional<vp::RpcError> error;
      if (auto* pl = std::get_if<vp::rpc_response::Payload>(&v.value)) payload = pl->value;
      if (auto* e = std::get_if<vp::rpc_response::Error>(&v.value)) error = e->value;
      client->handle_response(v.request_id, payload, error);
    }
  }

  // The engine's publish: fills in the identity when asked to, hands the packet to the peer.
  Task<rtc_engine::EngineResult<void>> publish_data(vp::DataPacket packet, rtc_engine::DataPacketKind kind,
                                                    bool identity_present) override {
    EXPECT_EQ(kind, rtc_engine::DataPacketKind::Reliable);
    // A packet that already names its sender is left alone; otherwise this side's identity goes
    // in, as the room's session would do.
    if (!identity_present) packet.participant_identity = identity;
    // A copy is stored before the packet is moved to the peer, and it is stored even when the peer
    // is gone.
    published.push_back(packet);
    // The peer's receive() runs within this call, so packets reach it in the order published.
    if (auto p = peer.lock()) p->receive(std::move(packet), identity);
    co_return rtc_engine::EngineResult<void>::success();
  }
  // Call packets go straight to the peer.
  Task<RoomResult<void>> publish_rpc_packet(vp::DataPacket packet) override {
    // Not added to `published`, which therefore shows only what came through the publish-data
    // loop.
    if (auto p = peer.lock()) p->receive(std::move(packet), identity);
    co_return RoomResult<void>::success();
  }
  ds::OutgoingStreamManager& outgoing_streams() override { return *outgoing; }
};

std::pair<std::shared_ptr<Side>, std::shared_ptr<Side>> two_sides() {
  auto alice = std::make_shared<Side>("alice");
  auto bob = std::make_shared<Side>("bob");
  // Both links are set before either side starts, so no packet can be published without a peer to
  // receive it.
  alice->peer = bob;
  bob->peer = alice;
  alice->start();
  bob->start();
  return {alice, bob};
}

// The texts are taken by value and so live in the coroutine frame, which matters when the call is
// spawned. `from` is a reference and must outlive the send.
Task<bool> send_text(Side& from, std::string text, std::string topic, ds::Attributes attributes = {}) {
  ds::TextStreamOptions options;
  options.topic = std::move(topic);
  options.attributes = std::move(attributes);
  auto sent = co_await from.outgoing->send_text(std::move(text), std::move(options));
  co_return sent.ok();
}

// Writes a byte stream step by step as header, one chunk and trailer, with a stream id chosen by
// the caller. Returns false at the first step that fails.
Task<bool> send_bytes(Side& from, std::string topic, std::string stream_id) {
  ds::StreamInfo info;
  info.stream_id = std::move(stream_id);
  info.topic = std::move(topic);
  info.mime_type = "application/octet-stream";
  // Must agree with the three bytes of content written below.
  info.total_length = 3;
  info.content_info = ds::ByteContent{"blob"};
  std::vector<std::string> destinations;
  // The empty destination list addresses the stream to nobody in particular. Its packets go
  // through packet_sender into the queue that the publish-data loop reads.
  auto opened = co_await ds::RawStream::open(std::move(info), std::move(destinations), std::nullopt, *from.packet_sender);
  if (!opened.ok()) co_return false;
  auto stream = std::move(opened).value();
  // Round brackets, so this is three bytes of value 1 and not the two bytes 3 and 1.
  ds::Bytes content(3, 1);
  if (!(co_await stream.write_chunk(std::move(content))).ok()) co_return false;
  co_return (co_await stream.close()).ok();
}

TEST(IncomingStreamTask, OrdinaryStreamsBecomeEventsAndCallTopicStreamsDoNot) {
  run([]() -> Task<void> {
    auto [alice, bob] = two_sides();
    CO_ASSERT_TRUE(co_await send_text(*alice, "héllo", "chat"));
    co_await settle();
    // The opened stream, its chunk and its trailer, each with the sender's identity.
    CO_ASSERT_EQ(bob->sink->events.size(), 3u);
    EXPECT_EQ(bob->sink->events[0], "text chat from alice");
    // The stream id is made by the sender and not known here, so only the beginning of the text is
    // compared.
    EXPECT_EQ(bob->sink->events[1].rfind("chunk ", 0), 0u);
    EXPECT_EQ(bob->sink->events[2].rfind("trailer ", 0), 0u);
    CO_ASSERT_EQ(bob->sink->chunks.size(), 1u);
    // The iv is present but empty, which is not the same as an absent one.
    EXPECT_EQ(bob->sink->chunks[0].iv, std::optional<vp::Bytes>(vp::Bytes{}));
    const std::string hello = "héllo";
    // Compared as bytes: the é takes two of them in UTF-8, so the content is six bytes long.
    EXPECT_EQ(bob->sink->chunks[0].content, vp::Bytes(hello.begin(), hello.end()));
    // read_all() consumes the reader, so it is moved out of the shared pointer and must not be
    // used through the sink afterwards.
    auto text = co_await ds::TextStreamReader::read_all(std::move(*bob->sink->texts[0]));
    CO_ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), "héllo");

    struct Case {
      const char* name;
      bool text;
      std::string topic;
      std::vector<std::string> want;  // the kinds of events, in order
    };
    // A call-topic stream whose reader is released at once (a byte stream; an answer without a request
    // id) is no longer known to the manager when its trailer comes, so that trailer arrives as one of an
    // unknown stream and is dispatched; its opening and its chunk are not.
    const Case cases[] = {
        {"a topic that only begins with a call topic", true, "vx.rpc_request2", {"text", "chunk", "trailer"}},
        {"a byte stream", false, "files", {"bytes", "chunk", "trailer"}},
        {"a byte stream on the response topic", false, "vx.rpc_response", {"trailer"}},
        {"a byte stream on the request topic", false, "vx.rpc_request", {"trailer"}},
        {"a text stream on the response topic without a request id", true, "vx.rpc_response", {"trailer"}},
        {"an upper-case call topic", true, "VX.RPC_REQUEST", {"text", "chunk", "trailer"}},
    };
    // Numbers the byte streams so that no two cases share a stream id.
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case looks at its own events only, while both sides go on running.
      bob->sink->events.clear();
      // The stream's name is made before the co_await: clang counts an increment inside the awaited
      // call's arguments once for each step of the await and reports it as unsequenced.
      const std::string stream_id = c.text ? std::string() : "bytes-" + std::to_string(n++);
      const bool sent = c.text ? co_await send_text(*alice, "x", c.topic)
                               : co_await send_bytes(*alice, c.topic, stream_id);
      EXPECT_TRUE(sent);
      co_await settle();
      std::vector<std::string> kinds;
      // Keeps the first word of each event, which is its kind: "trailer s1 () from alice" becomes
      // "trailer".
      for (const auto& e : bob->sink->events) kinds.push_back(e.substr(0, e.find(' ')));
      EXPECT_EQ(kinds, c.want);
      // Only a case with all three events begins with the opening, the one event whose text
      // contains the topic.
      if (c.want.size() == 3) {
        EXPECT_NE(bob->sink->events[0].find(" " + c.topic + " from alice"), std::string::npos);
      }
    }
    alice->close.fire();
    bob->close.fire();
    co_await settle();  // the tasks end and release both sides
  });
}

TEST(IncomingStreamTask, ChunksAndTrailersOfUnknownStreamsAreDispatched) {
  run([]() -> Task<void> {
    auto sink = std::make_shared<Sink>();
    auto [out_tx, out_rx] = runtime::mpsc::unbounded_channel<ds::IncomingStreamEvent>();
    auto [in_tx, in_rx] = runtime::mpsc::unbounded_channel<ds::IncomingStreamInput>();
    // No manager takes part here. The events are put straight into the channel, so the topic can
    // be missing, a call topic or an ordinary one as the test needs.
    CloseSignal close;
    auto task = runtime::spawn(incoming_stream_task(std::move(out_rx), sink, close.take(),
                                                    std::make_shared<ds::IncomingStreamHandle>(in_tx), {}));
    (void)out_tx.send(ds::incoming_event::ChunkReceived{ds::ReceivedChunk{"s1", {9}, 4, 1}, "carol", std::nullopt});
    (void)out_tx.send(
        ds::incoming_event::ChunkReceived{ds::ReceivedChunk{"s2", {9}, 0, 0}, "carol", std::string("vx.rpc_request")});
    (void)out_tx.send(ds::incoming_event::TrailerReceived{ds::ReceivedTrailer{"s1", "done", {{"k", "v"}}}, "carol",
                                                          std::nullopt});
    (void)out_tx.send(ds::incoming_event::TrailerReceived{ds::ReceivedTrailer{"s2", "", {}}, "carol",
                                                          std::string("vx.rpc_response")});
    (void)out_tx.send(ds::incoming_event::TrailerReceived{ds::ReceivedTrailer{"s3", "", {}}, "carol",
                                                          std::string("news")});
    co_await settle();
    // Five events went in and three come out. Both parts of s2 carry a call topic and are held
    // back; s1 has no topic and s3 an ordinary one, so they pass.
    EXPECT_EQ(sink->events,
              (std::vector<std::string>{"chunk s1 from carol", "trailer s1 (done) from carol", "trailer s3 () from carol"}));
    CO_ASSERT_EQ(sink->chunks.size(), 1u);
    // Index 4 and version 1 differ on purpose, so that two swapped fields would show.
    EXPECT_EQ(sink->chunks[0].chunk_index, 4u);
    EXPECT_EQ(sink->chunks[0].version, 1);
    EXPECT_EQ(sink->chunks[0].content, vp::Bytes{9});
    close.fire();
    (void)co_await task.join();
  });
}

// The attributes of a version 2 request stream.
ds::Attributes call_attributes(std::string request_id, std::string method) {
  ds::Attributes a;
  a[rpc::kAttrRequestId] = std::move(request_id);
  a[rpc::kAttrMethod] = std::move(method);
  // Attributes are texts, so the 5,000 ms are written as digits.
  a[rpc::kAttrResponseTimeoutMs] = "5000";
  a[rpc::kAttrVersion] = "2";
  return a;
}

TEST(IncomingStreamTask, CallStreamsAreServedAndAnsweredThroughTheRouting) {
  run([]() -> Task<void> {
    auto [alice, bob] = two_sides();
    std::vector<std::string> callers;
    // The handler refers to `callers` in this coroutine, so it must not run after the test body
    // has ended.
    bob->server->register_method("greet", [&](rpc::RpcInvocation call) -> Task<rpc::RpcResult> {
      callers.push_back(call.caller_identity);
      co_return rpc::RpcResult::success("hi " + call.payload);
    });
    // Alice's call of version 2: a request stream on the request topic, answered by a response stream.
    auto pending = alice->client->register_call("req-1");
    // The call is registered before its request is sent; the other way round, an ack or answer
    // could arrive with no entry to match it.
    CO_ASSERT_TRUE(co_await send_text(*alice, "alice", rpc::kRequestTopic, call_attributes("req-1", "greet")));
    // The ack travels back as a call packet through bob's publish_rpc_packet() and alice's
    // receive(), not as a stream.
    auto acked = co_await runtime::timeout(1s, pending.ack.recv());
    CO_ASSERT_TRUE(acked.ok());
    auto answer = co_await runtime::timeout(1s, pending.response.recv());
    // Three layers are opened one by one: the timeout, the channel that may have closed without a
    // value, and the outcome of the call itself.
    CO_ASSERT_TRUE(answer.ok() && answer.value().has_value());
    CO_ASSERT_TRUE(answer.value()->ok());
    EXPECT_EQ(answer.value()->value(), "hi alice");
    EXPECT_EQ(callers, std::vector<std::string>{"alice"});
    // Neither side's listeners saw the call streams.
    EXPECT_TRUE(alice->sink->events.empty());
    EXPECT_TRUE(bob->sink->events.empty());

    // An unknown method comes back as the call error.
    auto unknown = alice->client->register_call("req-2");
    CO_ASSERT_TRUE(co_await send_text(*alice, "", rpc::kRequestTopic, call_attributes("req-2", "nope")));
    // Only the response is awaited, because the point is the error that comes back for a method
    // nobody registered.
    auto refused = co_await runtime::timeout(1s, unknown.response.recv());
    CO_ASSERT_TRUE(refused.ok() && refused.value().has_value());
    CO_ASSERT_TRUE(!refused.value()->ok());
    EXPECT_EQ(refused.value()->error().code, static_cast<uint32_t>(rpc::kMethodNotSupported));
    alice->close.fire();
    bob->close.fire();
    co_await settle();  // the tasks end and release both sides
  });
}

// ---------------------------------------------------------------------------------------------------
// publish-data loop

struct ScriptedPublisher : DataPacketPublisher {
  // What one publish_data() call was given, noted when the call starts.
  struct Call {
    std::string marker;
    rtc_engine::DataPacketKind kind;
    bool identity_present;
  };
  std::vector<Call> calls;
  // Up by one while a publish is in progress; most_running keeps the highest value it reached, so
  // 1 means that no two overlapped.
  int running = 0;
  int most_running = 0;
  // The time a publish takes, by marker. Tests replace it to bring out the order or to hold a
  // publish open.
  std::function<runtime::Duration(const std::string&)> time_for = [](const std::string&) { return 10ms; };

  // The first destination identity serves as a label, so a packet can be recognised without
  // looking at its content.
  static std::string marker(const vp::DataPacket& p) {
    return p.destination_identities.empty() ? std::string() : p.destination_identities[0];
  }
  Task<rtc_engine::EngineResult<void>> publish_data(vp::DataPacket packet, rtc_engine::DataPacketKind kind,
                                                    bool identity_present) override {
    const auto m = marker(packet);
    // Stored before the sleep, so the list shows the order in which publishes began, including one
    // that is still running.
    calls.push_back({m, kind, identity_present});
    most_running = std::max(most_running, ++running);
    co_await runtime::sleep(time_for(m));
    --running;
    // A marker beginning with "fail" makes the publish fail, after its full time has passed.
    if (m.rfind("fail", 0) == 0)
      co_return rtc_engine::EngineResult<void>::failure(
          rtc_engine::EngineError::connection("engine is closed"));
    co_return rtc_engine::EngineResult<void>::success();
  }
};

// The label goes into the destinations. An empty identity stands for a packet that does not yet
// name its sender.
vp::DataPacket marked(std::string marker, std::string identity = {}) {
  vp::DataPacket p;
  p.destination_identities.push_back(std::move(marker));
  p.participant_identity = std::move(identity);
  return p;
}

TEST(PublishDataTask, PublishesOneAtATimeInOrderAndAnswersEachRequester) {
  run([]() -> Task<void> {
    auto publisher = std::make_shared<ScriptedPublisher>();
    // Earlier requests take longer, so a loop that published side by side would answer out of order.
    publisher->time_for = [](const std::string& m) { return m == "a" ? 300ms : m == "fail-b" ? 200ms : 100ms; };
    auto [tx, rx] = ds::create_packet_request_channel();
    CloseSignal close;
    auto task = runtime::spawn(publish_data_task(std::move(rx), publisher, close.take()));

    std::vector<std::string> answered;
    // The lambda captures by reference and its tasks use those captures, so it is kept under a
    // name until all three are joined.
    auto request = [&](vp::DataPacket p) -> Task<void> {
      const auto m = ScriptedPublisher::marker(p);
      // Returns only when the loop has answered, so `answered` shows the order of the answers and
      // not that of the requests.
      auto sent = co_await ds::send_packet(tx, std::move(p));
      answered.push_back(m + (sent.ok() ? " ok" : " failed"));
    };
    // The expected order rests on the requests entering the queue as a, fail-b, c, which is the
    // order they are spawned in.
    auto a = runtime::spawn(request(marked("a")));
    auto b = runtime::spawn(request(marked("fail-b", "bob")));
    auto c = runtime::spawn(request(marked("c", "carol")));
    (void)co_await a.join();
    (void)co_await b.join();
    (void)co_await c.join();
    // Published side by side, c would be answered at 100 ms, fail-b at 200 ms and a at 300 ms, the
    // reverse of this. It also shows that a failure does not stop the loop.
    EXPECT_EQ(answered, (std::vector<std::string>{"a ok", "fail-b failed", "c ok"}));
    EXPECT_EQ(publisher->most_running, 1);
    CO_ASSERT_EQ(publisher->calls.size(), 3u);
    for (const auto& call : publisher->calls) EXPECT_EQ(call.kind, rtc_engine::DataPacketKind::Reliable);
    // This packet came with an empty identity, the other two with one of their own.
    EXPECT_FALSE(publisher->calls[0].identity_present);  // the session fills in the local identity
    EXPECT_TRUE(publisher->calls[1].identity_present);
    EXPECT_TRUE(publisher->calls[2].identity_present);
    close.fire();
    (void)co_await task.join();
  });
}

TEST(PublishDataTask, TwoStreamsWrittenAtOnceArePublishedInRequestOrder) {
  run([]() -> Task<void> {
    auto [alice, bob] = two_sides();
    // Large enough to be cut into three chunks each, so the two writers have several chances to
    // mix their packets in the queue.
    auto first = runtime::spawn(send_text(*alice, std::string(40000, 'a'), "one"));
    auto second = runtime::spawn(send_text(*alice, std::string(40000, 'b'), "two"));
    EXPECT_TRUE((co_await first.join()).value());
    EXPECT_TRUE((co_await second.join()).value());
    co_await settle();
    // Each stream's header, chunks and trailer went out in its own order; both read back whole.
    std::map<std::string, std::vector<std::string>> per_stream;
    // Breaks the shared list up by stream id. How the two streams interleave is left open; only
    // the order inside each one is checked.
    for (const auto& p : alice->published) {
      if (auto* h = std::get_if<vp::data_packet::StreamHeader>(&p.value)) per_stream[h->value.stream_id].push_back("h");
      if (auto* c = std::get_if<vp::data_packet::StreamChunk>(&p.value))
        per_stream[c->value.stream_id].push_back(std::to_string(c->value.chunk_index));
      if (auto* t = std::get_if<vp::data_packet::StreamTrailer>(&p.value)) per_stream[t->value.stream_id].push_back("t");
    }
    CO_ASSERT_EQ(per_stream.size(), 2u);
    // The header comes first, the chunk indices rise without a gap and the trailer closes the
    // stream.
    for (const auto& [id, seq] : per_stream) EXPECT_EQ(seq, (std::vector<std::string>{"h", "0", "1", "2", "t"})) << id;
    CO_ASSERT_EQ(bob->sink->texts.size(), 2u);
    for (auto& reader : bob->sink->texts) {
      // Copied before the reader is moved into read_all().
      const auto topic = reader->info().topic;
      auto text = co_await ds::TextStreamReader::read_all(std::move(*reader));
      CO_ASSERT_TRUE(text.ok());
      EXPECT_EQ(text.value(), std::string(40000, topic == "one" ? 'a' : 'b'));
    }
    alice->close.fire();
    bob->close.fire();
    co_await settle();  // the tasks end and release both sides
  });
}

TEST(PublishDataTask, CloseDuringAPublishEndsTheLoopAfterItsAnswer) {
  run([]() -> Task<void> {
    // Each round leaves the close signal and a queued request ready at once, once the first publish is
    // answered; the loop takes them in a random order, so several rounds see both orders.
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      auto publisher = std::make_shared<ScriptedPublisher>();
      // One second per publish leaves time to fire the close signal while the first one is
      // running.
      publisher->time_for = [](const std::string&) { return 1s; };
      auto [tx, rx] = ds::create_packet_request_channel();
      CloseSignal close;
      auto task = runtime::spawn(publish_data_task(std::move(rx), publisher, close.take()));

      auto [reply1_tx, reply1_rx] = runtime::oneshot::channel<ds::PacketReply>();
      auto [reply2_tx, reply2_rx] = runtime::oneshot::channel<ds::PacketReply>();
      (void)tx.send(ds::PacketRequest{marked("first"), std::move(reply1_tx)});
      (void)tx.send(ds::PacketRequest{marked("queued"), std::move(reply2_tx)});
      // Halfway through the first publish: it has begun and the second request is still queued.
      co_await runtime::sleep(500ms);
      close.fire();
      // The first requester gets its answer although the close signal came before the publish was
      // over.
      auto first = co_await reply1_rx.recv();
      CO_ASSERT_TRUE(first.has_value());
      EXPECT_TRUE(first->success);
      // The close and the queued request are both ready now; either may be taken, but the close signal
      // is never lost: the loop ends after at most that one more publish.
      auto ended = co_await runtime::timeout(5s, task.join());
      EXPECT_TRUE(ended.ok());
      // Without an answer this returns empty instead of waiting, because the loop's end destroys
      // the reply sender.
      auto second = co_await reply2_rx.recv();
      CO_ASSERT_TRUE(publisher->calls.size() <= 2u);
      // Released unanswered when the close was taken first; answered when it was published.
      EXPECT_EQ(second.has_value(), publisher->calls.size() == 2u);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// the data tracks of the sync state

TEST(SyncStateDataTracks, ConfirmedTracksAreListedAndAHeldUpOrEndedManagerGivesNoneWithinTheLimit) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    auto parts = dt::LocalDataTrackManager::create(nullptr);
    auto manager = runtime::spawn(dt::LocalDataTrackManager::task(std::move(parts.manager)));
    // A reference, so the receiver stays in parts and nobody reads it until the test does. That is
    // what lets the channel fill up later.
    auto& outputs = parts.output.receiver();  // drained by hand only

    auto [result_tx, result_rx] = runtime::oneshot::channel<dt::PublishResult>();
    CO_ASSERT_TRUE(parts.input.handle_input(dt::local_input::PublishRequest{
        dt::DataTrackOptions{"sensors", std::nullopt, nullptr}, std::move(result_tx)}));
    // Sent without looking at the publish request, so it relies on the manager giving its first
    // track the handle 1 and on inputs being handled in order.
    CO_ASSERT_TRUE(parts.input.handle_input(dt::local_input::SfuPublishResponse{
        handle(1), dt::SfuPublishResult::success(track_info(1, "DTR_one", "sensors"))}));
    auto published = co_await result_rx.recv();
    CO_ASSERT_TRUE(published && published->ok());
    auto track = std::move(*published).value();

    // The question goes to the manager as an input like any other, with a limit on how long the
    // answer may take.
    auto listed = co_await published_data_tracks_for_sync(parts.input.sender(), 2s);
    CO_ASSERT_EQ(listed.size(), 1u);
    CO_ASSERT_TRUE(listed[0].info.has_value());
    EXPECT_EQ(listed[0].info->sid, "DTR_one");
    EXPECT_EQ(listed[0].info->pub_handle, 1u);
    EXPECT_EQ(listed[0].info->name, "sensors");

    // The output channel full of frames (as while a recovery holds the session) and the manager
    // waiting to put an unpublish request in it: the list is empty once the limit has passed.
    for (int i = 0; i < 20; ++i) {
      (void)track.try_push(dt::DataTrackFrame{dt::SharedBytes(std::vector<uint8_t>(10, 1)), std::nullopt});
      // Lets the manager move each frame to its output before the next one is pushed. The result
      // of the push is ignored, because later ones may find no room.
      co_await settle();
    }
    // Handle 2 is not the published track's, so DTR_one stays published and can be listed again
    // once the channel is drained.
    CO_ASSERT_TRUE(parts.input.handle_input(dt::local_input::UnpublishRequest{handle(2)}));
    co_await settle();
    auto start = runtime::Instant::now();
    auto held = co_await published_data_tracks_for_sync(parts.input.sender(), 2s);
    EXPECT_TRUE(held.empty());
    EXPECT_GE(runtime::Instant::now() - start, 2s);
    // Together with the line above this brackets the wait: the call gives up at its limit of 2 s
    // and does not run on much longer.
    EXPECT_LT(runtime::Instant::now() - start, 3s);
    EXPECT_EQ(capture.sink().matching("velmora::room", "the sync state lists no data tracks").size(), 1u);

    // Drained, it answers again; once it has ended the list is empty at once, with no line.
    while (outputs.try_recv().index() == 0) {
    }
    // With room in the channel again the manager finishes its blocked send and works through the
    // inputs that piled up, the abandoned question among them.
    co_await settle();
    EXPECT_EQ((co_await published_data_tracks_for_sync(parts.input.sender(), 2s)).size(), 1u);
    // No data task runs in this test, so the Shutdown is sent by hand.
    CO_ASSERT_TRUE(parts.input.handle_input(dt::local_input::Shutdown{}));
    auto ended = co_await runtime::timeout(1s, manager.join());
    EXPECT_TRUE(ended.ok());
    start = runtime::Instant::now();
    EXPECT_TRUE((co_await published_data_tracks_for_sync(parts.input.sender(), 2s)).empty());
    // The paused clock makes an exact comparison possible: with the manager gone the call returns
    // without waiting on any timer.
    EXPECT_EQ(runtime::Instant::now() - start, runtime::Duration::zero());
    // Still the one line from the time-out above, so an ended manager adds none.
    EXPECT_EQ(capture.sink().matching("velmora::room", "the sync state lists no data tracks").size(), 1u);
  });
}

}  // namespace
}  // namespace velmora::room::data_tasks
