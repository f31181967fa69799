// The engine over scripted sessions, on the paused clock: the join with its retries and the wait for
// the peer connections, event forwarding and the close, the recovery (resumption, full restart, the
// back-off, its interruptions and the ten-attempt limit), and the runtime object two engines share.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtc_engine/backoff.h"
#include "rtc_engine/engine.h"
#include "rtc_engine/engine_inner.h"
#include "rtc_engine/vx_runtime.h"
#include "runtime/log_capture.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "engine_event_names.h"
#include "wait_until.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;
using runtime::Instant;
using runtime::Task;
using velmora_api::SignalError;
using velmora_protocol::DisconnectReason;
using velmora_protocol::LeaveRequestAction;

// The log target that count() and the join test filter on. The last test passes its own target
// instead, because the runtime object logs under a different one.
constexpr const char* kTarget = "velmora::rtc_engine";

// --- the scripted sessions -------------------------------------------------------------------------

struct JoinPlan {
  std::optional<EngineError> error;                // the join fails with this
  // Measured from the construction of the session, which happens inside the join. The default of
  // 0s means that a plain JoinPlan{} is a join whose peer connections are up at once.
  std::optional<runtime::Duration> pcs_connected = 0s;  // after the join; none: never
};

// One answer of resume_signal, applied in a fixed order: wait at the gate, record the identities,
// set the stream flag, then return the error or a response. A plan with an error therefore still
// records its identities.
struct ResumePlan {
  std::optional<EngineError> error;             // resume_signal fails with this
  std::shared_ptr<runtime::Notify> gate;        // resume_signal waits for it first
  std::vector<std::string> identities;          // named in participant updates meanwhile
  // What has_signal_stream answers after this resumption. False plays a socket that was resumed
  // and then lost again before the engine looked at it.
  bool stream_present = true;
};

class FakeSession;

// What the connector and its sessions share with the test.
struct World {
  // Taken from the front, one per connect call. An empty queue makes the join fail with a
  // connection error, so a test that expects a restart to succeed has to script a second join.
  std::deque<JoinPlan> joins;
  // Taken from the front, one per resume_signal call. Unlike joins, an empty queue means success:
  // the default plan has no error, no gate and a stream that is present.
  std::deque<ResumePlan> resumes;
  struct Attempt {
    std::string url;
    std::string token;
    Instant at;
  };
  // Holds failed joins too, since connect records the attempt before it reads the plan. Index 0 is
  // the first join, so a count of 2 means one retry or one restart.
  std::vector<Attempt> attempts;
  std::vector<Instant> resume_starts;
  // Holds successful joins alone, so its indices can differ from those of attempts. The shared
  // pointers keep a session alive after the engine has let it go, which lets a test read its
  // closes afterwards.
  std::vector<std::shared_ptr<FakeSession>> sessions;
  // Entries have the form "s<session number> <step>", for example "s0 wait 0ms". One list serves
  // all sessions, so the order between two sessions shows as well.
  std::vector<std::string> steps;  // what the sessions were asked to do, in order
  bool restarts_ice = true;
  // Null lets publish_data run straight through. When set, it holds a publish, and with it the
  // engine's session guard, until the test notifies it.
  std::shared_ptr<runtime::Notify> publish_gate;  // publish_data waits for it
  std::function<void()> on_finish_resume;         // run once, when a resumption leaves its reconnecting state
};

// A session that follows the world's script and writes what it is asked to do into the world's
// steps. It does no networking: events come from the test through the public emitter, and waits
// are sleeps on the paused clock.
class FakeSession final : public EngineSession {
 public:
  // (The world outlives its sessions: it belongs to the test.)
  FakeSession(World* world, SessionEmitter emitter, std::optional<runtime::Duration> pcs, int number)
      : emitter(std::move(emitter)), world_(world), number_(number) {
    // Stored as an absolute instant, so a later wait on the same session, such as the one after a
    // resumption, finds the peer connections already up instead of counting the delay again.
    if (pcs) connected_at_ = Instant::now() + *pcs;
  }

  Task<EngineResult<void>> wait_pc_connection(runtime::Duration delay) override {
    // The deadline is taken before the initial delay, so the delay is part of the 15 s. With a
    // connection due at 14.9 s and no delay the wait succeeds at 14.9 s; with none due it fails at
    // exactly 15 s.
    const Instant deadline = Instant::now() + 15s;
    step("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + "ms");
    co_await runtime::sleep(delay);
    if (connected_at_ && *connected_at_ <= deadline) {
      // The connection may have come up during the delay; max() then makes this a sleep until now.
      // With a delay of 1000 ms and a connection at 0 s, the wait ends at 1 s.
      co_await runtime::sleep_until(std::max(*connected_at_, Instant::now()));
      co_return EngineResult<void>::success();
    }
    co_await runtime::sleep_until(deadline);
    co_return EngineResult<void>::failure(EngineError::connection("wait_pc_connection timed out"));
  }
  Task<void> close(DisconnectReason reason) override {
    closes.push_back(reason);
    step("close");
    co_return;
  }
  Task<EngineResult<void>> publish_data(velmora_protocol::DataPacket, DataPacketKind, bool) override {
    // The two steps around the gate tell a publish that has started from one that has ended, which
    // is how the tests see whether a recovery began in between.
    step("publish");
    if (world_->publish_gate) co_await world_->publish_gate->wait();
    step("published");
    co_return EngineResult<void>::success();
  }
  void publisher_negotiation_needed() override { step("negotiate"); }
  Task<void> send_request(velmora_protocol::signal_request::Message request) override {
    // Tells the request sent by mute_track from others by its position in the message variant. If
    // alternatives are inserted before it, the index has to change with them, or the expected
    // "request mute" step is lost.
    step(request.index() == 5 ? "request mute" : "request");
    co_return;
  }
  EngineResult<void> remove_track(webrtc::RtpSender) override { return EngineResult<void>::success(); }
  std::string signal_url() const override { return "ws://127.0.0.1:7880"; }
  std::string signal_token() const override { return "token-" + std::to_string(number_); }
  // Starts a new recording and discards any earlier one. It has to come before a resume_signal
  // whose plan names identities.
  void begin_seen_identities() override { seen_.emplace(); }
  std::optional<std::set<std::string>> take_seen_identities() override {
    auto taken = std::move(seen_);
    // A moved-from optional still counts as engaged, so without the reset a second take would
    // return an empty set instead of no recording at all.
    seen_.reset();
    return taken;
  }
  Task<EngineResult<velmora_protocol::ReconnectResponse>> resume_signal() override {
    // Recorded before the gate, so tests can wait for resume_starts to grow and know that the
    // resumption is under way but not yet answered.
    world_->resume_starts.push_back(Instant::now());
    step("resume_signal");
    ResumePlan plan;
    if (!world_->resumes.empty()) {
      plan = world_->resumes.front();
      world_->resumes.pop_front();
    }
    if (plan.gate) co_await plan.gate->wait();
    // Dereferences the recording without a check: begin_seen_identities must have been called if
    // the plan has identities. With an empty list the loop does not touch it.
    for (auto& id : plan.identities) seen_->insert(id);
    stream_present_ = plan.stream_present;
    if (plan.error) co_return EngineResult<velmora_protocol::ReconnectResponse>::failure(*plan.error);
    velmora_protocol::ReconnectResponse response;
    response.last_message_seq = 7;
    co_return EngineResult<velmora_protocol::ReconnectResponse>::success(response);
  }
  bool restarts_publisher_ice() const override { return world_->restarts_ice; }
  Task<EngineResult<void>> restart_publisher_ice() override {
    step("ice_restart");
    co_return EngineResult<void>::success();
  }
  Task<bool> has_signal_stream() override { co_return stream_present_; }
  Task<void> finish_signal_resume() override {
    step("finish_resume");
    // The hook is taken out of the world before it runs, so a second resumption finds none. The
    // test of a loss after the look depends on this: its hook pushes a close, which leads to
    // another resumption, and would otherwise push again for ever.
    if (auto hook = std::exchange(world_->on_finish_resume, nullptr)) hook();
    co_return;
  }

  // The sending end of this session's own event channel. It is public so that Connected::push can
  // speak as the session, including for an old session that the engine has already replaced.
  SessionEmitter emitter;
  std::vector<DisconnectReason> closes;

 private:
  void step(const std::string& what) { world_->steps.push_back("s" + std::to_string(number_) + " " + what); }
  // A plain pointer, because the world holds the sessions by shared pointer and an owning one here
  // would make a cycle.
  World* world_;
  int number_;
  std::optional<Instant> connected_at_;
  std::optional<std::set<std::string>> seen_;
  bool stream_present_ = true;
};

// Plays the service's side of a join. The runtime object passed to connect is left unnamed and not
// kept, so the fakes do not prolong its life, which the last test relies on when it counts drops.
class FakeConnector final : public SessionConnector {
 public:
  explicit FakeConnector(std::shared_ptr<World> world) : world_(std::move(world)) {}
  Task<EngineResult<SessionJoined>> connect(std::string url, std::string token, std::shared_ptr<VxRuntime>) override {
    // Comes before the plan is read, so that failed joins are counted and timed as well.
    world_->attempts.push_back({url, token, Instant::now()});
    JoinPlan plan;
    if (!world_->joins.empty()) {
      plan = world_->joins.front();
      world_->joins.pop_front();
    } else {
      // Running out of script is an ordinary network failure, which the engine retries. The
      // ten-attempt tests use this: they script the first join and let each restart fail here.
      plan.error = EngineError::signal(SignalError::connection("no more joins in the script"));
    }
    if (plan.error) co_return EngineResult<SessionJoined>::failure(*plan.error);
    auto [tx, rx] = runtime::mpsc::unbounded_channel<SessionEvent>();
    // The number is the count of sessions made so far, so failed joins use none up. The first
    // session is "s0" and reports "token-0", the next is "s1" with "token-1".
    auto session = std::make_shared<FakeSession>(world_.get(), std::move(tx), plan.pcs_connected,
                                                 static_cast<int>(world_->sessions.size()));
    world_->sessions.push_back(session);
    velmora_protocol::JoinResponse join;
    co_return EngineResult<SessionJoined>::success(SessionJoined{session, std::move(join), std::move(rx)});
  }

 private:
  std::shared_ptr<World> world_;
};

// --- the room's side -------------------------------------------------------------------------------

// Reads the engine's events as the room does, answering every acknowledgement.
struct Room {
  std::vector<std::string> events;
  std::vector<DisconnectReason> disconnects;
  std::vector<std::set<ParticipantIdentity>> reconciles;

  // Takes the room by value, so the detached task keeps it alive by itself. The loop ends when
  // recv yields nothing, that is when the sending side is gone; Connected::finish brings this
  // about by letting the engine go.
  static Task<void> run(std::shared_ptr<Room> room, EngineEvents rx) {
    for (;;) {
      auto receiving = rx.recv();
      auto event = co_await std::move(receiving);
      if (!event) co_return;
      // The names are looked up by variant index, so the table has to list them in the order of
      // the variant's alternatives.
      room->events.push_back(testing::kEngineEventNames[event->value.index()]);
      std::visit(
          [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            // Picks out the events that carry a reply channel by the presence of a tx member, so a
            // new acknowledged event needs no change here. A recovery waits for these answers
            // while the room's receiver exists, and would stall if one were left out.
            if constexpr (requires { e.tx; }) (void)e.tx.send(std::monostate{});
            if constexpr (std::is_same_v<T, engine_event::Disconnected>) room->disconnects.push_back(e.reason);
            if constexpr (std::is_same_v<T, engine_event::ParticipantReconcile>) {
              room->reconciles.push_back(e.seen_identities);
            }
          },
          event->value);
    }
  }
};

// Waits on the paused clock, in 1 ms steps.
#define WAIT_UNTIL_FOR(limit, ...) WAIT_UNTIL_EVERY(1ms, limit, __VA_ARGS__)
// The limit is 120 s of the paused clock, not of real time. It leaves room for the full run of
// back-offs, whose bounds add up to 44.3 s.
#define WAIT_UNTIL(...) WAIT_UNTIL_FOR(120s, __VA_ARGS__)

// Runs the coroutine to its end on one thread, which is why World and Room need no locks. The body
// is a parameter so that the lambda, and with it the captures its coroutine refers to, lives until
// block_on returns. The ASSERT leaves this helper alone, not the calling test.
template <class F>
void run_paused(F body) {
  auto built = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on(body());
}

struct Connected;
// Runs `body`, then finishes the engine of `c` on the same runtime.
template <class F>
void run_paused_with(Connected& c, F body);

// A transport error, the kind that connect and the recovery loop retry. A 401 or 403 client error
// ends both at once.
EngineError network_error(const std::string& text = "refused") {
  return EngineError::signal(SignalError::connection(text));
}

// The defaults describe a lost signalling socket. The arguments are not in the order of the
// event's fields, which are source, reason, action and retry_now. The source holds quotation
// marks, so the log shows them escaped.
SessionEvent close_event(LeaveRequestAction action, DisconnectReason reason = DisconnectReason::SignalClose,
                         bool retry_now = false, std::string source = "signal client closed: \"stream closed\"") {
  return SessionEvent{session_event::Close{std::move(source), reason, action, retry_now}};
}

// A connected engine over the world's first join, with a room reading its events.
struct Connected {
  // The members' initialisers run before this body, so the world exists here although it is
  // declared below. One join is enough for connect; tests that restart replace the list.
  Connected() { world->joins = {JoinPlan{}}; }
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<Room> room = std::make_shared<Room>();
  // Empty until connect succeeds and again after finish, so session events may still be pushed
  // without it, but reconnecting() needs it.
  std::optional<RtcEngine> engine;

  Task<void> connect(std::uint32_t join_retries = 3) {
    auto connecting = RtcEngine::connect_with("ws://127.0.0.1:7880", "token-0", join_retries,
                                              std::make_shared<FakeConnector>(world));
    auto connected = co_await std::move(connecting);
    if (!connected) {
      // ADD_FAILURE with co_return, because the ASSERT macros use a plain return, which a
      // coroutine may not contain. The engine stays empty, and finish then has nothing to do.
      ADD_FAILURE() << connected.error().debug_string();
      co_return;
    }
    engine.emplace(connected.value().engine);
    // The room must be reading before any recovery starts, since the engine waits for the
    // acknowledgements it sends.
    runtime::spawn(Room::run(room, std::move(connected.value().events))).detach();
  }
  // Closes the engine unless it is closed already and lets it go, so that its tasks and the room's end
  // while the runtime still runs.
  Task<void> finish() {
    // Covers a connect that failed and a second call after the engine has been let go.
    if (!engine) co_return;
    bool closed = false;
    {
      // The inner scope drops the lock before the co_await below. Holding it across the suspension
      // would block other tasks that want the state on this same thread.
      std::shared_lock lock(engine->inner()->state_mutex);
      closed = engine->inner()->state.closed;
    }
    // A second close would send another Disconnected, which would upset the tests that compare the
    // room's disconnects after the run.
    if (!closed) {
      auto closing = engine->close(DisconnectReason::ClientInitiated);
      co_await std::move(closing);
    }
    engine.reset();
    // Without this pause block_on would return as soon as the body ended, before the engine's task
    // and the room's reader had a turn to finish.
    co_await runtime::sleep(1ms);
  }
  FakeSession& session(std::size_t i) { return *world->sessions.at(i); }
  // The result is dropped on purpose: the tests also push to sessions whose engine task has
  // stopped, and then nobody may be there to receive.
  void push(std::size_t i, SessionEvent event) { (void)session(i).emitter.send(std::move(event)); }
  // Reads the state under a shared lock. The flag goes up before the recovery has the session
  // lock, so true does not mean that an attempt has begun.
  bool reconnecting() const {
    std::shared_lock lock(engine->inner()->state_mutex);
    return engine->inner()->state.reconnecting;
  }
};

template <class F>
void run_paused_with(Connected& c, F body) {
  // finish runs after the body on the same runtime, also when the body leaves early by co_return.
  // The references are good because run_paused does not return before both have ended.
  run_paused([&]() -> Task<void> {
    co_await body();
    co_await c.finish();
  });
}

// The needle may be a part of the message: "restarting connection failed: " matches whatever error
// follows it.
std::size_t count(const log::CapturingSink& sink, std::string_view needle) {
  return sink.matching(kTarget, needle).size();
}

// --- connect ---------------------------------------------------------------------------------------

TEST(EngineConnect, RetriesAFailedJoinAtOnceButNeverAnAuthenticationRefusal) {
  struct Case {
    const char* name;
    std::uint32_t join_retries;
    std::vector<JoinPlan> joins;
    std::size_t attempts;
    std::vector<std::string> warnings;
    std::string error;  // the display text connect fails with
  };
  const EngineError refused_403 = EngineError::signal(SignalError::client(403, "no"));
  // join_retries counts the attempts after the first. With 3 and four network failures there are 4
  // attempts but 3 warnings, (1/3) to (3/3), since the last failure is returned rather than
  // retried. A 403 on the second attempt stops there and leaves the third, successful plan unused.
  // The 404 and 503 case shows that other statuses use up retries like network errors.
  const std::vector<Case> cases = {
      {"no retries", 0, {{network_error("a")}}, 1, {}, "signal failure: transport connection error: a"},
      {"four network failures",
       3,
       {{network_error("1")}, {network_error("2")}, {network_error("3")}, {network_error("4")}},
       4,
       {"failed to connect: Signal(Connection(\"1\")), retrying... (1/3)",
        "failed to connect: Signal(Connection(\"2\")), retrying... (2/3)",
        "failed to connect: Signal(Connection(\"3\")), retrying... (3/3)"},
       "signal failure: transport connection error: 4"},
      {"403 on the second attempt",
       3,
       {{network_error("1")}, {refused_403}, {}},
       2,
       {"failed to connect: Signal(Connection(\"1\")), retrying... (1/3)",
        "authentication rejected during connect (signal failure: client error: 403 Forbidden - no); not retrying"},
       "signal failure: client error: 403 Forbidden - no"},
      {"401 at once",
       3,
       {{EngineError::signal(SignalError::client(401, "bad token"))}, {}},
       1,
       {"authentication rejected during connect (signal failure: client error: 401 Unauthorized - bad token); not "
        "retrying"},
       "signal failure: client error: 401 Unauthorized - bad token"},
      {"other statuses are retried",
       1,
       {{EngineError::signal(SignalError::client(404, "x"))}, {EngineError::signal(SignalError::server(503, "y"))}},
       2,
       {"failed to connect: Signal(Client(404, \"x\")), retrying... (1/1)"},
       "signal failure: server error: 503 Service Unavailable - y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the warnings of one case do not count in the next.
    log::ScopedCapture capture(log::Level::Warn);
    auto world = std::make_shared<World>();
    world->joins.assign(c.joins.begin(), c.joins.end());
    run_paused([&]() -> Task<void> {
      const Instant start = Instant::now();
      auto connecting = RtcEngine::connect_with("ws://h", "t", c.join_retries, std::make_shared<FakeConnector>(world));
      auto connected = co_await std::move(connecting);
      EXPECT_FALSE(connected.ok());
      if (!connected.ok()) {
      EXPECT_EQ(connected.error().to_string(), c.error);
    }
      EXPECT_EQ(world->attempts.size(), c.attempts);
      // On the paused clock even a short back-off would move the instant, so equality proves that
      // there is none.
      for (const auto& a : world->attempts) EXPECT_EQ(a.at, start) << "attempts follow each other without a pause";
    });
    std::vector<std::string> warnings;
    for (const auto& r : capture.sink().records()) {
      // Other modules may warn too, so the list is cut down to the engine's own target before it
      // is compared in order.
      if (r.target == kTarget) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(EngineConnect, ThePeerConnectionWaitOf15sCountsAsAFailedAttempt) {
  log::ScopedCapture capture(log::Level::Warn);
  auto world = std::make_shared<World>();
  // Connected after 14.9 s: the first attempt succeeds. Never connected: the attempt fails at 15 s.
  world->joins = {{std::nullopt, std::nullopt}, {std::nullopt, 14900ms}};
  run_paused([&]() -> Task<void> {
    const Instant start = Instant::now();
    auto connecting = RtcEngine::connect_with("ws://h", "t", 3, std::make_shared<FakeConnector>(world));
    auto connected = co_await std::move(connecting);
    EXPECT_TRUE(connected.ok());
    EXPECT_EQ(world->attempts.size(), 2u);
    EXPECT_EQ(world->attempts.at(1).at - start, 15s);
    // The first attempt runs from 0 to 15 s and fails. The second starts at 15 s, its connection
    // is due 14.9 s later, and connect returns at 29.9 s. Each attempt has its own 15 s.
    EXPECT_EQ(Instant::now() - start, 15s + 14900ms);
    // The failed attempt's session was released, not closed.
    EXPECT_TRUE(world->sessions.at(0)->closes.empty());
    if (connected) {
      auto closing = connected.value().engine.close(DisconnectReason::ClientInitiated);
      co_await std::move(closing);
    }
  });
  EXPECT_EQ(count(capture.sink(),
                  "failed to connect: Connection(\"wait_pc_connection timed out\"), retrying... (1/3)"),
            1u);
}

// --- events and close ------------------------------------------------------------------------------

TEST(Engine, ForwardsSessionEventsAndClosesOnADisconnectClose) {
  log::ScopedCapture capture(log::Level::Debug);
  Connected c;
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    // The three events go through one channel, so waiting for Disconnected is enough to know that
    // the two before it were handled.
    c.push(0, SessionEvent{session_event::TrackMuted{"TR_a", true}});
    c.push(0, SessionEvent{session_event::Data{}});
    // The service asked to leave: the engine closes with its reason, whatever can_reconnect says.
    c.push(0, close_event(LeaveRequestAction::Disconnect, DisconnectReason::RoomDeleted, true));
    WAIT_UNTIL(!c.room->disconnects.empty());
    EXPECT_EQ(c.room->events, (std::vector<std::string>{"TrackMuted", "Data", "Disconnected"}));
    EXPECT_EQ(c.session(0).closes, std::vector<DisconnectReason>{DisconnectReason::RoomDeleted});

    auto guarding = c.engine->session_guard();
    auto guard = co_await std::move(guarding);
    EXPECT_FALSE(guard.ok());
    if (!guard.ok()) {
      EXPECT_EQ(guard.error().to_string(), "connection error: engine is closed");
    }
    auto muting = c.engine->mute_track({});
    auto muted = co_await std::move(muting);
    EXPECT_FALSE(muted.ok());
    // A plain request still reaches the last session's signal client.
    auto sending = c.engine->send_request(velmora_protocol::signal_request::Ping{1});
    co_await std::move(sending);
    // A second close sends Disconnected again but closes no session.
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    WAIT_UNTIL(c.room->disconnects.size() == 2);
    EXPECT_EQ(c.room->disconnects,
              (std::vector<DisconnectReason>{DisconnectReason::RoomDeleted, DisconnectReason::ClientInitiated}));
    EXPECT_EQ(c.session(0).closes.size(), 1u);
    EXPECT_FALSE(c.reconnecting());
  });
  EXPECT_EQ(count(capture.sink(), "engine task closed"), 1u);
  // A single "s0 close" although close ran twice, and the plain request after it, which shows that
  // requests bypass the guard even on a closed engine.
  EXPECT_EQ(c.world->steps, (std::vector<std::string>{"s0 wait 0ms", "s0 close", "s0 request"}));
}

TEST(Engine, ACloseThatMayNotBeRetriedChangesNothing) {
  log::ScopedCapture capture(log::Level::Debug);
  Connected c;
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    {
      // Set by hand, under the lock the engine itself uses, to get a connected engine that may not
      // recover.
      std::unique_lock lock(c.engine->inner()->state_mutex);
      c.engine->inner()->state.can_reconnect = false;
    }
    c.push(0, close_event(LeaveRequestAction::Resume));
    c.push(0, close_event(LeaveRequestAction::Reconnect));
    // A marker behind the two closes in the same channel: once the room has it, both closes have
    // been read. The second of sleep after it gives a recovery started by mistake time to show.
    c.push(0, SessionEvent{session_event::RpcAck{"r1"}});
    WAIT_UNTIL(!c.room->events.empty());
    co_await runtime::sleep(1s);
    EXPECT_EQ(c.room->events, std::vector<std::string>{"RpcAck"});
    EXPECT_FALSE(c.reconnecting());
    EXPECT_TRUE(c.world->resume_starts.empty());
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  });
  // Such a close is dropped before it is even logged, so this count tells it apart from a recovery
  // that started and failed.
  EXPECT_EQ(count(capture.sink(), "received session close"), 0u);
}

// --- resumption ------------------------------------------------------------------------------------

TEST(EngineRecovery, ResumesTheSessionAndHoldsGuardedOperationsUntilItEnds) {
  log::ScopedCapture capture(log::Level::Debug);
  Connected c;
  auto gate = std::make_shared<runtime::Notify>();
  c.world->resumes = {{std::nullopt, gate, {"alice", "bob"}, true}};
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    c.push(0, close_event(LeaveRequestAction::Resume, DisconnectReason::SignalClose));
    WAIT_UNTIL(c.world->resume_starts.size() == 1);
    // Meanwhile: a guarded operation waits for the recovery, a plain request goes straight through.
    auto muting = runtime::spawn(c.engine->mute_track({}));
    // This call returns at once and leaves the work to a task that waits for the guard. The mute
    // is spawned for a similar reason: awaited in place, it would wait for a recovery whose gate
    // this body has yet to open.
    c.engine->publisher_negotiation_needed();
    auto sending = c.engine->send_request(velmora_protocol::signal_request::Ping{1});
    co_await std::move(sending);
    // Time for the mute and the negotiation to overtake the recovery if the guard failed to hold
    // them; the order of the steps checked at the end would then differ.
    co_await runtime::sleep(100ms);
    gate->notify_one();
    auto joining = muting.join();
    auto muted = co_await std::move(joining);
    // The outer result tells whether the task was joined, the inner one whether the mute itself
    // succeeded.
    EXPECT_TRUE(muted.ok() && muted.value().ok());
    WAIT_UNTIL(!c.reconnecting());
    EXPECT_EQ(c.room->events,
              (std::vector<std::string>{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed"}));
    WAIT_UNTIL(c.world->steps.back() == "s0 negotiate");  // the negotiation task got the guard too
    EXPECT_EQ(c.room->reconciles.at(0),
              (std::set<ParticipantIdentity>{ParticipantIdentity{"alice"}, ParticipantIdentity{"bob"}}));
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  });
  // The plain request lands between resume_signal and ice_restart, while the mute and the
  // negotiation come after finish_resume. The wait after a resumption begins with a delay of 1000
  // ms, against 0 ms after a join.
  EXPECT_EQ(c.world->steps, (std::vector<std::string>{"s0 wait 0ms", "s0 resume_signal", "s0 request", "s0 ice_restart",
                                                      "s0 wait 1000ms", "s0 finish_resume", "s0 request mute",
                                                      "s0 negotiate", "s0 close"}));
  EXPECT_EQ(count(capture.sink(),
                  "received session close: \"signal client closed: \\\"stream closed\\\"\" SignalClose Resume"),
            1u);
  EXPECT_EQ(count(capture.sink(), "resuming connection... attempt: 1"), 1u);
  EXPECT_EQ(count(capture.sink(), "RtcEngine successfully recovered"), 1u);
  // No second join took place: the same session was carried on.
  EXPECT_EQ(c.world->attempts.size(), 1u);
}

TEST(EngineRecovery, ARecoveryWaitsForAPublishUnderWay) {
  Connected c;
  c.world->publish_gate = std::make_shared<runtime::Notify>();
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    auto publishing = runtime::spawn(c.engine->publish_data({}, DataPacketKind::Reliable, false));
    // The two steps are "s0 wait 0ms" from the join and "s0 publish", so the publish now waits at
    // its gate with the guard held.
    WAIT_UNTIL(c.world->steps.size() == 2);  // the publish holds the guard
    c.push(0, close_event(LeaveRequestAction::Resume));
    co_await runtime::sleep(5s);
    // The recovery has been announced in the state but has not started its first attempt, because
    // the publish holds the lock it needs.
    EXPECT_TRUE(c.reconnecting());
    EXPECT_TRUE(c.world->resume_starts.empty()) << "the recovery waits for the publish";
    c.world->publish_gate->notify_one();
    auto joining = publishing.join();
    auto published = co_await std::move(joining);
    EXPECT_TRUE(published.ok() && published.value().ok());
    WAIT_UNTIL(!c.reconnecting());
    EXPECT_EQ(c.world->resume_starts.size(), 1u);
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  });
  EXPECT_EQ(c.world->steps.at(1), "s0 publish");
  EXPECT_EQ(c.world->steps.at(2), "s0 published");
  EXPECT_EQ(c.world->steps.at(3), "s0 resume_signal");
}

TEST(EngineRecovery, ACloseBeforeTheRecoveryGetsTheLockEndsItWithoutASecondClose) {
  log::ScopedCapture capture(log::Level::Debug);
  Connected c;
  c.world->publish_gate = std::make_shared<runtime::Notify>();
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    auto publishing = runtime::spawn(c.engine->publish_data({}, DataPacketKind::Reliable, false));
    // The publish has the guard at this point, so the recovery started next cannot get past the
    // lock before the close.
    WAIT_UNTIL(c.world->steps.size() == 2);
    c.push(0, close_event(LeaveRequestAction::Resume, DisconnectReason::SignalClose));
    WAIT_UNTIL(c.reconnecting());  // the reconnect task waits behind the publish
    // The close goes through although the publish holds the guard and the recovery waits behind
    // it.
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    c.world->publish_gate->notify_one();
    auto joining = publishing.join();
    (void)co_await std::move(joining);
    WAIT_UNTIL(!c.reconnecting());
  });
  EXPECT_TRUE(c.world->resume_starts.empty());
  EXPECT_EQ(c.room->disconnects, std::vector<DisconnectReason>{DisconnectReason::ClientInitiated});
  // Once the lock is free the recovery finds the engine closed and fails, which is logged. The
  // engine is not closed again: one Disconnected and one session close remain.
  EXPECT_EQ(count(capture.sink(), "failed to reconnect to the velmora room"), 1u);
  EXPECT_EQ(c.session(0).closes.size(), 1u);
}

TEST(EngineRecovery, AFailedResumptionOrAReconnectLeaveRestartsTheSession) {
  struct Case {
    const char* name;
    LeaveRequestAction action;
    ResumePlan resume;
    std::vector<std::string> events;
    std::string log;
  };
  // A leave that asks to resume does not end the recovery; it counts as a failed attempt, and the
  // next one is a restart. In the last case the restart comes first, so neither Resuming nor a
  // resumption takes place.
  const std::vector<Case> cases = {
      {"no ReconnectResponse",
       LeaveRequestAction::Resume,
       {EngineError::signal(SignalError::timeout("failed to receive velmora_protocol::ReconnectResponse"))},
       {"Resuming", "Restarting", "SignalRestarted", "Restarted"},
       "resuming connection failed: signal failure: failed to receive velmora_protocol::ReconnectResponse"},
      {"a leave asking to resume is an ordinary failure",
       LeaveRequestAction::Resume,
       {EngineError::signal(SignalError::leave_request(DisconnectReason::ServerShutdown, LeaveRequestAction::Resume))},
       {"Resuming", "Restarting", "SignalRestarted", "Restarted"},
       "resuming connection failed: signal failure: server sent leave during reconnect: reason=ServerShutdown, "
       "action=Resume"},
      {"the service asks for a full reconnect", LeaveRequestAction::Reconnect, {}, {"Restarting", "SignalRestarted", "Restarted"},
       "restarting connection... attempt: 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log::ScopedCapture capture(log::Level::Debug);
    Connected c;
    // One join for connect and one for the restart.
    c.world->joins = {{}, {}};
    c.world->resumes = {k.resume};
    run_paused_with(c, [&]() -> Task<void> {
      co_await c.connect();
      c.push(0, close_event(k.action));
      // The flag alone would not do, as it is still down before the engine has read the close; the
      // event count alone could be reached before the recovery has ended.
      WAIT_UNTIL(c.room->events.size() == k.events.size() && !c.reconnecting());
      EXPECT_EQ(c.room->events, k.events);
      // The old session was closed and its engine task stopped; the new session's events are forwarded.
      EXPECT_EQ(c.session(0).closes, std::vector<DisconnectReason>{DisconnectReason::ClientInitiated});
      c.push(0, SessionEvent{session_event::RpcAck{"old"}});
      c.push(1, SessionEvent{session_event::RpcAck{"new"}});
      WAIT_UNTIL(c.room->events.size() == k.events.size() + 1);
      // The count was reached by one of the two events. This pause lets the other arrive if the
      // old session were still forwarded, which would make the count one too high.
      co_await runtime::sleep(10ms);
      EXPECT_EQ(c.room->events.size(), k.events.size() + 1);
      // The restart joined again with the URL and token of the lost session.
      EXPECT_EQ(c.world->attempts.size(), 2u);
      EXPECT_EQ(c.world->attempts.at(1).url, "ws://127.0.0.1:7880");
      EXPECT_EQ(c.world->attempts.at(1).token, "token-0");
      EXPECT_EQ(c.engine->session().get(), c.world->sessions.at(1).get());
      auto closing = c.engine->close(DisconnectReason::ClientInitiated);
      co_await std::move(closing);
      EXPECT_EQ(c.session(1).closes, std::vector<DisconnectReason>{DisconnectReason::ClientInitiated});
    });
    EXPECT_EQ(count(capture.sink(), k.log), 1u);
    EXPECT_EQ(count(capture.sink(), "RtcEngine successfully recovered"), 1u);
    // One for the replaced session's task and one for the new session's at the final close.
    EXPECT_EQ(count(capture.sink(), "engine task closed"), 2u);
  }
}

TEST(EngineRecovery, TheServiceEndsTheRecoveryByALeaveOrAnAuthenticationRefusal) {
  struct Case {
    const char* name;
    LeaveRequestAction action;  // Resume: the resumption fails; Reconnect: the restart's join fails
    EngineError error;
    DisconnectReason closed_with;
    std::string warning;
    std::string loop_error;
  };
  const std::vector<Case> cases = {
      {"leave during resume", LeaveRequestAction::Resume,
       EngineError::signal(SignalError::leave_request(DisconnectReason::RoomDeleted, LeaveRequestAction::Disconnect)),
       DisconnectReason::RoomDeleted, "server requested disconnect during resume: RoomDeleted",
       "server requested disconnect during resume"},
      {"403 during resume", LeaveRequestAction::Resume, EngineError::signal(SignalError::client(403, "no")),
       DisconnectReason::JoinFailure,
       "authentication rejected during resume (signal failure: client error: 403 Forbidden - no); not retrying",
       "authentication failed during reconnect"},
      {"leave during restart", LeaveRequestAction::Reconnect,
       EngineError::signal(SignalError::leave_request(DisconnectReason::ParticipantRemoved, LeaveRequestAction::Disconnect)),
       DisconnectReason::ParticipantRemoved, "server requested disconnect during restart: ParticipantRemoved",
       "server requested disconnect during restart"},
      {"401 during restart", LeaveRequestAction::Reconnect, EngineError::signal(SignalError::client(401, "x")),
       DisconnectReason::JoinFailure,
       "authentication rejected during restart (signal failure: client error: 401 Unauthorized - x); not retrying",
       "authentication failed during reconnect"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log::ScopedCapture capture(log::Level::Debug);
    Connected c;
    // The third join would succeed, so a retry after the refusal would show up as a further
    // attempt. In the resume cases the second entry stays unused too, and in the restart cases the
    // resumption plan does.
    c.world->joins = {{}, {k.error}, {}};
    c.world->resumes = {{k.error}};
    run_paused_with(c, [&]() -> Task<void> {
      co_await c.connect();
      // Driven by the loop itself, to see the error it ends with.
      {
        std::unique_lock lock(c.engine->inner()->state_mutex);
        // Makes the loop's first attempt a restart. Without it the loop starts with a resumption.
        c.engine->inner()->state.full_reconnect = k.action == LeaveRequestAction::Reconnect;
      }
      auto looping = EngineInner::reconnect_loop(c.engine->inner());
      auto result = co_await std::move(looping);
      EXPECT_FALSE(result.ok());
      if (!result.ok()) {
      EXPECT_EQ(result.error().to_string(), "connection error: " + k.loop_error);
    }
      WAIT_UNTIL(!c.room->disconnects.empty());
      // A leave passes on the service's own reason; a 401 or 403 carries none and is reported as
      // JoinFailure.
      EXPECT_EQ(c.room->disconnects, std::vector<DisconnectReason>{k.closed_with});
      // Nothing is retried, and a later loss starts nothing.
      c.push(0, close_event(LeaveRequestAction::Resume));
      // Longer than the largest back-off bound of 7 s, so a retry still pending would have run by
      // now.
      co_await runtime::sleep(30s);
      EXPECT_FALSE(c.reconnecting());
      EXPECT_EQ(c.world->attempts.size(), k.action == LeaveRequestAction::Reconnect ? 2u : 1u);
      EXPECT_EQ(c.world->resume_starts.size(), k.action == LeaveRequestAction::Resume ? 1u : 0u);
    });
    EXPECT_EQ(count(capture.sink(), k.warning), 1u);
  }
}

TEST(EngineRecovery, TenFailedAttemptsWithGrowingBackoffsThenTheEngineCloses) {
  log::ScopedCapture capture(log::Level::Debug);
  Connected c;
  c.world->resumes = {{network_error()}};  // then every restart's join fails (the script has no more)
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    c.push(0, close_event(LeaveRequestAction::Resume, DisconnectReason::ServerShutdown));
    WAIT_UNTIL_FOR(600s, !c.room->disconnects.empty());
    EXPECT_FALSE(c.reconnecting());
  });
  // One resumption, then nine restarts; each back-off stays under its attempt's bound.
  ASSERT_EQ(c.world->resume_starts.size(), 1u);
  ASSERT_EQ(c.world->attempts.size(), 10u);  // the first join and nine restarts
  // Attempt 1 is the resumption and attempts 2 to 10 are restarts. attempts[0] is the original
  // join and is left out, which gives ten starts and nine gaps.
  std::vector<Instant> starts{c.world->resume_starts[0]};
  for (std::size_t i = 1; i < c.world->attempts.size(); ++i) starts.push_back(c.world->attempts[i].at);
  for (std::size_t n = 1; n < starts.size(); ++n) {
    // Each scripted failure takes no time on the paused clock, so the gap after attempt n is the
    // back-off alone. It may be shorter than the bound but not longer.
    EXPECT_LE(starts[n] - starts[n - 1], rtc_engine::reconnect_backoff_bound(static_cast<std::uint32_t>(n)))
        << "after attempt " << n;
  }
  EXPECT_EQ(c.room->events.front(), "Resuming");
  // Announced for the first restart and not repeated for the eight that follow.
  EXPECT_EQ(std::count(c.room->events.begin(), c.room->events.end(), "Restarting"), 1);
  // The reason is that of the loss which began the recovery, not of the last failed attempt.
  EXPECT_EQ(c.room->disconnects, std::vector<DisconnectReason>{DisconnectReason::ServerShutdown});
  EXPECT_EQ(count(capture.sink(), "restarting connection failed: "), 9u);
  EXPECT_EQ(count(capture.sink(), "restarting connection... attempt: 10"), 1u);
  EXPECT_EQ(count(capture.sink(), "failed to reconnect to the velmora room"), 1u);
  // The old session was closed once, by the first restart.
  EXPECT_EQ(c.session(0).closes, std::vector<DisconnectReason>{DisconnectReason::ClientInitiated});
}

TEST(EngineRecovery, TheLoopGivesUpAfterTenAttemptsWithItsText) {
  Connected c;
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    {
      std::unique_lock lock(c.engine->inner()->state_mutex);
      // Every attempt is then a restart, and the script has no join left for any of them.
      c.engine->inner()->state.full_reconnect = true;
    }
    const Instant start = Instant::now();
    auto looping = EngineInner::reconnect_loop(c.engine->inner());
    auto result = co_await std::move(looping);
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error().to_string(), "connection error: failed to reconnect after 10");
    }
    // The tenth attempt has its back-off too: ten bounds in all at most.
    EXPECT_LE(Instant::now() - start, 300ms + 600ms + 1200ms + 2400ms + 4800ms + 5 * 7000ms);
    // The first join and ten restarts. In the test before it was ten, because one of the ten
    // attempts was a resumption.
    EXPECT_EQ(c.world->attempts.size(), 11u);
  });
}

TEST(EngineRecovery, ACloseDuringTheBackoffEndsTheRecoveryAtOnce) {
  log::ScopedCapture capture(log::Level::Debug);
  Connected c;
  auto gate = std::make_shared<runtime::Notify>();
  // The restart of attempt 2 waits at its join, so the close below lands in attempt 1's back-off.
  c.world->resumes = {{network_error(), gate}};
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    c.push(0, close_event(LeaveRequestAction::Resume));
    WAIT_UNTIL(c.world->resume_starts.size() == 1);
    gate->notify_one();
    // A sleep of no length hands the thread to the reconnect task without moving the clock past
    // the back-off.
    co_await runtime::sleep(0ms);  // the resumption fails and its back-off (up to 300 ms) begins
    const Instant closed_at = Instant::now();
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    WAIT_UNTIL(!c.reconnecting());
    EXPECT_LE(Instant::now() - closed_at, 1ms);  // (the wait above looks every millisecond)
    // Far beyond the 300 ms bound, so a restart that the close had failed to stop would have been
    // recorded.
    co_await runtime::sleep(30s);
    EXPECT_EQ(c.world->attempts.size(), 1u) << "no restart after the close";
    EXPECT_EQ(c.room->disconnects, std::vector<DisconnectReason>{DisconnectReason::ClientInitiated});
  });
  // Either the reconnect task saw the close first ("reconnection cancelled"), or the loop did: its
  // back-off ended ("engine closed, cancelling reconnect backoff", or its delay was over at that very
  // moment) and the next attempt found the engine closed. Neither closes a second time.
  const bool via_task = count(capture.sink(), "reconnection cancelled") == 1;
  const std::size_t backoff_lines = count(capture.sink(), "engine closed, cancelling reconnect backoff");
  EXPECT_LE(backoff_lines, 1u);
  EXPECT_EQ(count(capture.sink(), "failed to reconnect to the velmora room"), via_task ? 0u : 1u);
  EXPECT_EQ(count(capture.sink(), "resuming connection failed: "), 1u);
  EXPECT_EQ(count(capture.sink(), "restarting connection"), 0u);
}

TEST(EngineRecovery, ASecondLossDuringAnAttemptMakesTheNextOneARestartWithoutABackoff) {
  log::ScopedCapture capture(log::Level::Debug);
  Connected c;
  auto gate = std::make_shared<runtime::Notify>();
  c.world->joins = {{}, {}};
  c.world->resumes = {{network_error(), gate}};
  run_paused_with(c, [&]() -> Task<void> {
    co_await c.connect();
    c.push(0, close_event(LeaveRequestAction::Resume, DisconnectReason::SignalClose));
    WAIT_UNTIL(c.world->resume_starts.size() == 1);
    // Arrives while the resumption waits at its gate, so the running recovery has to take note of
    // it; it does not start a second one.
    c.push(0, close_event(LeaveRequestAction::Resume, DisconnectReason::MediaFailure, true, "pc_state failed"));
    co_await runtime::sleep(10ms);
    // The clock has stood at this instant since the gate opened, so a restart recorded at the same
    // instant cannot have waited for a back-off.
    const Instant released = Instant::now();
    gate->notify_one();
    WAIT_UNTIL(c.world->attempts.size() == 2);
    EXPECT_EQ(c.world->attempts.at(1).at, released) << "the back-off was skipped";
    WAIT_UNTIL(!c.reconnecting());
    EXPECT_EQ(c.room->events, (std::vector<std::string>{"Resuming", "Restarting", "SignalRestarted", "Restarted"}));
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  });
  EXPECT_EQ(count(capture.sink(), "received session close: \"pc_state failed\" MediaFailure Resume"), 1u);
  // The second loss asked for Resume as well, yet the next attempt was a restart, because the
  // resumption under way had failed.
  EXPECT_EQ(c.world->resume_starts.size(), 1u);
}

// The resumed signalling socket lost again while its recovery still runs (the service holds the
// session and would resume it): the recovery resumes once more instead of joining afresh. Lost before
// the attempt looked at its new stream, the attempt fails and the next one resumes; lost after that
// look, a further recovery follows the one under way. Only a close that asks for a full reconnect
// makes the next attempt a restart.
TEST(EngineRecovery, TheResumedStreamLostAgainDuringItsRecoveryIsResumedAgain) {
  struct Case {
    const char* name;
    std::deque<ResumePlan> resumes;
    LeaveRequestAction second;  // the second loss's action
    bool after_the_look;        // the second loss comes when the attempt has found its stream
    std::vector<std::string> events;
    std::size_t joins;
  };
  // The resumption itself succeeds, but has_signal_stream then answers false, so the attempt fails
  // later with "signal connection severed".
  const ResumePlan lost{std::nullopt, nullptr, {}, false};
  // Lost before the look: SignalResumed appears twice under a single Resuming, since both attempts
  // belong to one recovery. Lost after it: the whole sequence of four events runs twice, as two
  // recoveries. With a Reconnect close the first attempt fails the same way, but the second is a
  // restart and takes a second join.
  const std::vector<Case> cases = {
      {"lost before the look", {lost, {}}, LeaveRequestAction::Resume, false,
       {"Resuming", "SignalResumed", "SignalResumed", "ParticipantReconcile", "Resumed"}, 1},
      {"lost after the look", {{}, {}}, LeaveRequestAction::Resume, true,
       {"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed", "Resuming", "SignalResumed",
        "ParticipantReconcile", "Resumed"},
       1},
      {"a close asking for a full reconnect", {lost}, LeaveRequestAction::Reconnect, false,
       {"Resuming", "SignalResumed", "Restarting", "SignalRestarted", "Restarted"}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log::ScopedCapture capture(log::Level::Debug);
    Connected c;
    // The second join is there in all cases, so an unwanted restart would succeed and be seen in
    // the events and in the number of attempts.
    c.world->joins = {{}, {}};
    c.world->resumes = k.resumes;
    // Runs inside finish_signal_resume, after the attempt has found its stream. The references
    // stay good because c and k outlive the runtime that calls the hook.
    if (k.after_the_look) c.world->on_finish_resume = [&c, &k] { c.push(0, close_event(k.second)); };
    run_paused_with(c, [&]() -> Task<void> {
      co_await c.connect();
      c.push(0, close_event(LeaveRequestAction::Resume));
      if (!k.after_the_look) {
        WAIT_UNTIL(c.world->resume_starts.size() == 1);
        // The wait for the peer connections starts with 1000 ms of delay, so 200 ms lands inside
        // it, after the resumption and before the look at the stream.
        co_await runtime::sleep(200ms);  // in the attempt's wait for the peer connections
        c.push(0, close_event(k.second));
      }
      WAIT_UNTIL(c.room->events.size() == k.events.size() && !c.reconnecting());
      // Lets any further recovery run its course, so that the comparison below also proves that
      // none followed.
      co_await runtime::sleep(30s);
      EXPECT_EQ(c.room->events, k.events);
      EXPECT_EQ(c.world->attempts.size(), k.joins);
      auto closing = c.engine->close(DisconnectReason::ClientInitiated);
      co_await std::move(closing);
    });
    EXPECT_EQ(count(capture.sink(), "received session close: "), 2u);
    // One failed attempt where the first plan had no stream, none where the loss came after the
    // look.
    EXPECT_EQ(count(capture.sink(), "resuming connection failed: connection error: signal connection severed"),
              k.resumes.front().stream_present ? 0u : 1u);
    EXPECT_EQ(count(capture.sink(), "restarting connection"), k.joins == 1 ? 0u : 1u);
  }
}

TEST(EngineRecovery, WithoutTheRoomsReceiverTheRecoveryDoesNotWaitForAcknowledgements) {
  Connected c;
  c.world->resumes = {{}};
  run_paused_with(c, [&]() -> Task<void> {
    // Connects by itself instead of through Connected::connect, which would start a room that
    // reads and answers the events.
    auto connecting = RtcEngine::connect_with("ws://h", "t", 0, std::make_shared<FakeConnector>(c.world));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return;
    c.engine.emplace(connected.value().engine);
    { auto dropped = std::move(connected.value().events); }
    // The receiver is gone by now, so nobody can answer the acknowledgements that the recovery
    // would otherwise wait for.
    c.push(0, close_event(LeaveRequestAction::Resume));
    // Right after the push the flag is still down, so the steps are checked as well: the fourth is
    // the wait after the resumption, which proves that the recovery has started. The limit of 5 s
    // is well above the one second which that wait takes.
    WAIT_UNTIL_FOR(5s, c.world->steps.size() >= 4 && !c.reconnecting());
    auto closing = c.engine->close(DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  });
  EXPECT_EQ(c.world->steps.back(), "s0 close");
}

// --- the runtime object ----------------------------------------------------------------------------

TEST(Engine, TwoEnginesShareOneRuntimeObjectWhichIsMadeAgainAfterBoth) {
  log::ScopedCapture capture(log::Level::Debug);
  const char* runtime_target = "velmora::rtc_engine::vx_runtime";
  run_paused([&]() -> Task<void> {
    {
      Connected a;
      Connected b;
      co_await a.connect();
      co_await b.connect();
      // Compares the pointers: both engines hold the very same object, not two equal ones.
      EXPECT_EQ(a.engine->inner()->runtime, b.engine->inner()->runtime);
      auto closing_a = a.engine->close(DisconnectReason::ClientInitiated);
      co_await std::move(closing_a);
      auto closing_b = b.engine->close(DisconnectReason::ClientInitiated);
      co_await std::move(closing_b);
      // Both engines are closed already, so finish just lets them go. That releases their hold on
      // the runtime object, and the single drop can be counted below.
      co_await a.finish();
      co_await b.finish();
    }
    EXPECT_EQ(capture.sink().matching(runtime_target, "VxRuntime::new()").size(), 1u);
    EXPECT_EQ(capture.sink().matching(runtime_target, "VxRuntime::drop()").size(), 1u);
    Connected again;
    co_await again.connect();
    // The object does not outlive its engines, so a later engine has to create a second one.
    EXPECT_EQ(capture.sink().matching(runtime_target, "VxRuntime::new()").size(), 2u);
    co_await again.finish();
  });
}

}  // namespace
}  // namespace velmora::rtc_engine
