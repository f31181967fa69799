// The session on the paused clock over lumeric stand-ins: negotiation (debounced and fast), the
// slow-handler line, the wait for the peer connections, the signal events that close the session, the
// data road with its numbering, size limit, refusals and back-pressure, received packets and the
// events' text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding_peer.h"
#include "fake_lumeric.h"
#include "lumeric/api/jsep.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/session_internal.h"
#include "runtime/event_loop.h"
#include "runtime/log_capture.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "webrtc/glue/data_channel.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection.h"
#include "webrtc/glue/runtime.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;
using lumeric::make_ref_counted;
using lumeric::scoped_refptr;
using testing::FakeDataChannel;
using testing::FakeFactory;
namespace vp = velmora_protocol;
// The log target the captures filter by. The counts below match target and text together, so the
// same text under another target isn't counted.
constexpr const char* kSession = "velmora::rtc_engine::rtc_session";

// Runs a coroutine on a single-threaded runtime whose clock moves only when nothing is left to
// run, and then jumps to the next timer. Sleeps of many seconds cost no real time and elapsed
// times can be compared exactly. `body` stays alive as this function's parameter until block_on
// returns, so a coroutine made from a capturing lambda can use its captures throughout.
template <class F>
void run_paused(F body) {
  auto built = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on(body());
}

runtime::Duration since(runtime::Instant start) { return runtime::Instant::now() - start; }

// A change to what a session is given when its state is built (its fixed fields).
using Setup = std::function<void(SessionSetup&)>;
void fast_publish(SessionSetup& s) { s.fast_publish = true; }
void single_pc(SessionSetup& s) { s.single_pc_mode = true; }

// A publisher over the stand-in whose offers and descriptions succeed at once, with its three data
// channels, wrapped into a session's shared state (no signal client unless a case gives one: most
// never reach it).
struct Fixture {
  explicit Fixture(const Setup& change = {}) {
    auto& native = *factory->pc;
    // The native calls are answered inside the call itself, so an offer and its local description
    // need no other thread and no time on the paused clock. The observer takes over the released
    // description.
    native.on_create_offer = [](lumeric::CreateSessionDescriptionObserver* o, const auto&) {
      o->OnSuccess(testing::native_description(lumeric::SdpType::kOffer).release());
    };
    native.on_set_local = [](auto, auto o) { o->OnSetLocalDescriptionComplete({}); };
    native.on_set_remote = [](auto, auto o) { o->OnSetRemoteDescriptionComplete({}); };
    for (auto* n : {&lossy_native, &reliable_native, &track_native}) (*n)->state_ = 1;  // open
    // The session gets the sending ends and the fixture keeps the receiving ends, so a test reads
    // what the session reports without a real engine behind it.
    auto [tx, rx] = runtime::mpsc::unbounded_channel<SessionEvent>();
    auto [dtx, drx] = runtime::mpsc::unbounded_channel<DataChannelEvent>();
    events.emplace(std::move(rx));
    dc_events.emplace(std::move(drx));
    auto publisher = std::make_shared<PeerTransport>(pc, vp::SignalTarget::Publisher, false);
    auto [otx, orx] = runtime::mpsc::unbounded_channel<runtime::Instant>();
    offers.emplace(std::move(orx));
    // An offer goes no further than this callback, which notes only when it was made. No answer
    // ever comes back unless a test delivers one itself.
    publisher->on_offer(
        [otx](const webrtc::SessionDescription&) { (void)otx.send(runtime::Instant::now()); });
    SessionSetup setup{.lossy_dc = wrap(lossy_native),
                       .reliable_dc = wrap(reliable_native),
                       .data_track_dc = wrap(track_native),
                       .dc_emitter = std::move(dtx),
                       .emitter = std::move(tx),
                       .participant_sid = "PA_local",
                       .participant_identity = "me",
                       .publisher_pc = std::move(publisher)};
    // The change runs after the defaults are filled in and before the state is built, so a test
    // can override any field, including those that stay fixed for the session's life.
    if (change) change(setup);
    inner = std::make_shared<SessionInner>(std::move(setup));
  }
  // The state built again with one change, over the same channels, publisher and signal client: for a
  // case that goes on as a session connected otherwise.
  void rebuild(const Setup& change) {
    // Only what a SessionSetup holds is carried over. What the old state gathered while running,
    // such as the message limit, the negotiation flags and the received sequence numbers, starts
    // afresh. The emitters are copied, so events of the old and the new state arrive at the same
    // receiver in the fixture.
    const SessionInner& was = *inner;
    SessionSetup setup{.lossy_dc = was.lossy_dc,
                       .reliable_dc = was.reliable_dc,
                       .data_track_dc = was.data_track_dc,
                       .dc_emitter = was.dc_emitter,
                       .emitter = was.emitter,
                       .participant_sid = was.participant_sid,
                       .participant_identity = was.participant_identity,
                       .options = was.options,
                       .publisher_pc = was.publisher_pc,
                       .subscriber_pc = was.subscriber_pc,
                       .signal_client = was.signal_client,
                       .data_track_sender = was.data_track_sender,
                       .e2ee_manager = was.e2ee_manager,
                       .single_pc_mode = was.single_pc_mode,
                       .subscriber_primary = was.subscriber_primary,
                       .fast_publish = was.fast_publish};
    change(setup);
    inner = std::make_shared<SessionInner>(std::move(setup));
  }
  // lumeric's signalling thread may still be finishing the hand-over of its last answer to the runtime
  // (the wake-up after the answer was queued); waiting for it here orders that before the runtime goes.
  ~Fixture() { rtc->signaling_thread()->BlockingCall([] {}); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // The wrapper and the fixture share the native channel, so tests set its state and read its sent
  // messages directly while the session uses it through the glue.
  webrtc::DataChannel wrap(const scoped_refptr<FakeDataChannel>& native) {
    return webrtc::DataChannel::wrap_native(std::make_shared<velmora_ffi::DataChannel>(rtc, native));
  }
  size_t offers_ready() { return offers->len(); }
  // Takes what is queued now and never waits, so the code that emits the events must have run
  // before the call. Alternative 0 of the result is an event; anything else, whether empty or
  // closed, ends the loop.
  std::vector<SessionEvent> drain_events() {
    std::vector<SessionEvent> out;
    for (;;) {
      auto r = events->try_recv();
      if (r.index() != 0) return out;
      out.push_back(std::move(std::get<0>(r)));
    }
  }

  // The members below are initialized in the order they are declared and build on one another: the
  // glue needs the runtime, the factory and the observer. Moving one above something it uses would
  // hand it an object that doesn't exist yet.
  std::shared_ptr<velmora_ffi::RtcRuntime> rtc = velmora_ffi::RtcRuntime::create();
  scoped_refptr<FakeFactory> factory = make_ref_counted<FakeFactory>();
  std::shared_ptr<webrtc::PeerObserver> observer = webrtc::new_peer_observer();
  std::shared_ptr<velmora_ffi::PeerConnection> glue =
      std::make_shared<velmora_ffi::PeerConnection>(rtc, factory, webrtc::box_peer_observer(observer));
  // Kept as a member so that the call runs in its place in the order, before `pc` wraps the glue
  // and before the constructor body sets up the factory's peer connection.
  bool initialized = glue->initialize({});
  webrtc::PeerConnection pc{observer, glue};
  scoped_refptr<FakeDataChannel> lossy_native = make_ref_counted<FakeDataChannel>("_lossy");
  scoped_refptr<FakeDataChannel> reliable_native = make_ref_counted<FakeDataChannel>("_reliable");
  scoped_refptr<FakeDataChannel> track_native = make_ref_counted<FakeDataChannel>("_data_track");
  // These are optional because the receivers come out of channel pairs that the constructor body
  // makes, later than the member initializers.
  std::optional<SessionEvents> events;
  std::optional<session_detail::DcEvents> dc_events;
  std::optional<runtime::mpsc::UnboundedReceiver<runtime::Instant>> offers;
  std::shared_ptr<SessionInner> inner;
};

velmora_api::SignalEvent message(vp::signal_response::Message m) {
  return velmora_api::SignalEvent{velmora_api::SignalEvent::Message{std::make_unique<vp::signal_response::Message>(std::move(m))}};
}

// Carries only type and text; a test that needs track ids in the answer builds its own
// description.
velmora_api::SignalEvent answer(std::string sdp) {
  vp::SessionDescription d;
  d.type = "answer";
  d.sdp = std::move(sdp);
  return message(vp::signal_response::Answer{std::move(d)});
}

// Each request restarts the quiet period of 150 ms. The three requests fall at 0, 50 and 100 ms,
// so the only offer comes at 100 + 150 = 250 ms.
TEST(SessionNegotiation, DebouncedRequestsGiveOneOfferAQuietPeriodAfterTheLast) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f;
    const auto start = runtime::Instant::now();
    for (int i = 0; i < 3; ++i) {
      f.inner->publisher_negotiation_needed();
      // No sleep follows the last request, otherwise the wait would be measured from a later
      // moment than the request.
      if (i < 2) co_await runtime::sleep(50ms);
    }
    auto first = co_await f.offers->recv();
    EXPECT_EQ(*first - start, 250ms);  // 150 ms after the third request
    EXPECT_TRUE(f.inner->negotiation_started);
    // A debouncer that had kept one timer for each request would show its surplus offers within
    // this second.
    co_await runtime::sleep(1s);
    EXPECT_EQ(f.offers_ready(), 0u);
    // After the offer a request builds a new debouncer.
    const auto again = runtime::Instant::now();
    f.inner->publisher_negotiation_needed();
    auto second = co_await f.offers->recv();
    EXPECT_EQ(*second - again, 150ms);
  });
}

// Goes through a whole life of the fast task: an offer at once, requests folded into one retry,
// the retry triggered by the answer, the timeout of the retry, and a new round from idle.
TEST(SessionNegotiation, FastModeOffersAtOnceAndRequestsWhileWaitingGiveExactlyOneMore) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f(fast_publish);
    log::ScopedCapture capture;
    const auto start = runtime::Instant::now();
    f.inner->publisher_negotiation_needed();
    auto first = co_await f.offers->recv();
    EXPECT_EQ(*first - start, 0ms);
    EXPECT_TRUE(f.inner->waiting_for_answer);
    for (int i = 0; i < 3; ++i) f.inner->publisher_negotiation_needed();
    // Two seconds stay well below the 10 s answer limit, so an offer seen here could only come
    // from one of the three requests not being held back.
    co_await runtime::sleep(2s);
    EXPECT_EQ(f.offers_ready(), 0u);  // waits for the answer

    // The answer side as the publisher answer's handling ends (applying the answer itself waits for
    // lumeric's threads, while which the paused clock would run on to the 10 s limit).
    const auto answered = runtime::Instant::now();
    // The exchange clears the flag and checks in the same step that it was set. It comes before
    // the notification, so the woken round finds the flag already cleared.
    CO_ASSERT(f.inner->waiting_for_answer.exchange(false), "waiting");
    f.inner->answer_notify.notify_one();
    auto second = co_await f.offers->recv();
    EXPECT_EQ(*second - answered, 0ms);  // right after the answer
    // No answer to the retry: the task gives up after 10 s and ends idle.
    co_await runtime::sleep(11s);
    // The three held requests have made one offer together, the one received above, and giving up
    // on its answer makes no further one.
    EXPECT_EQ(f.offers_ready(), 0u);
    EXPECT_FALSE(f.inner->negotiation_task_running);
    // One line of each kind: the first round got its answer and completed, and the retry timed
    // out. The counts are taken before the third round, which adds a timeout of its own.
    EXPECT_EQ(capture.sink().matching(kSession, "timeout waiting for answer").size(), 1u);
    EXPECT_EQ(capture.sink().matching(kSession, "negotiation completed").size(), 1u);
    // Nothing is stranded: the next request starts a new round at once.
    const auto later = runtime::Instant::now();
    f.inner->publisher_negotiation_needed();
    auto third = co_await f.offers->recv();
    EXPECT_EQ(*third - later, 0ms);
    co_await runtime::sleep(11s);  // that round ends too
    EXPECT_FALSE(f.inner->negotiation_task_running);
  });
}

// Runs `step` once, on the thread that writes the first record containing `needle`: puts a step of
// another task between the two steps of the code around that record.
class StepAtRecord final : public log::Sink {
 public:
  // `step` is kept until a matching record arrives and runs inside the log call, so whatever it
  // refers to must live until the sink has been removed.
  StepAtRecord(std::string needle, std::function<void()> step)
      : needle_(std::move(needle)), step_(std::move(step)) {}
  // Accepts each level, because the awaited record may be written at a level that a normal sink
  // filters out.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& record) override {
    // The flag is touched only when the text matches, so the other records don't use up the single
    // run. It is set before the step starts, so a matching record written by the step itself can't
    // start it again.
    if (record.message.find(needle_) == std::string::npos || taken_.exchange(true)) return;
    step_();
  }

 private:
  const std::string needle_;
  const std::function<void()> step_;
  std::atomic<bool> taken_{false};
};

// Fast mode never leaves a request behind a retry that no task makes (after which every later request
// would find the retry pending and do nothing). Two ways into it: the round that waits for its answer
// ends between a request's look at the answer flag and its decision (replayed: that round's end runs
// where the request writes its line), and an answer flag left set when no round runs (an answer that
// came just as its round gave up waiting).
TEST(SessionNegotiation, FastModeNeverStrandsARequestBehindARetryNobodyMakes) {
  for (const bool round_ends_meanwhile : {true, false}) {
    SCOPED_TRACE(round_ends_meanwhile ? "the round ends meanwhile" : "a flag left set");
    run_paused([round_ends_meanwhile]() -> runtime::Task<void> {
      Fixture f(fast_publish);
      SessionInner& inner = *f.inner;
      // Without the block below, this flag is the only trace of a round: the state is idle and no
      // task runs, as after an answer that came too late for its round.
      inner.waiting_for_answer = true;
      if (round_ends_meanwhile) {
        inner.negotiation_state.value = NegotiationState::Running;  // a round waits for its answer
        inner.negotiation_task_running = true;
        // The end of that round as the fast negotiation task makes it, its answer just handled.
        log::set_sink(std::make_shared<StepAtRecord>("already waiting for answer", [&inner] {
          inner.waiting_for_answer = false;
          // The state and the running flag change together inside the state's lock. A request
          // therefore meets either a round that will still see its retry, or an idle state in
          // which it has to start a round itself. If the request had marked the retry before its
          // log line, `again` is true; if it marks it only afterwards, the round ends here and the
          // request must notice.
          const bool again = inner.negotiation_state.with([&](NegotiationState& s) {
            if (s == NegotiationState::RetryPending) {
              s = NegotiationState::Running;
              return true;
            }
            s = NegotiationState::Idle;
            inner.negotiation_task_running = false;
            return false;
          });
          // Spawned after the lock has been given back, so the next round can take it.
          if (again) runtime::spawn_detached(inner.negotiate_fast());  // the task's next round
        }));
      }
      inner.publisher_negotiation_needed();
      // The sink's step refers to `inner` by reference, so the sink is taken out while the fixture
      // still exists.
      log::set_sink(nullptr);
      // Checked with no suspension after the request, so the request itself, or the step that ran
      // inside its log call, must have left a task running.
      CO_ASSERT(inner.negotiation_task_running, "no round makes the retry");
      auto offered = co_await f.offers->recv();
      EXPECT_TRUE(offered.has_value());
      // Eleven seconds pass the 10 s answer limit, so the round has ended by itself and the idle
      // state below is its final one.
      co_await runtime::sleep(11s);  // no answer: the round gives up and ends idle
      EXPECT_FALSE(inner.negotiation_task_running);
      CO_ASSERT(inner.negotiation_state.value == NegotiationState::Idle, "the state after the round");
      // The actual proof that nothing is stranded: had the retry mark stayed behind, this request
      // would find it and start no task.
      inner.publisher_negotiation_needed();
      CO_ASSERT(inner.negotiation_task_running, "a later request starts no round");
      auto again = co_await f.offers->recv();
      EXPECT_TRUE(again.has_value());
      co_await runtime::sleep(11s);
    });
  }
}

TEST(SessionSignal, PublisherAnswersSetTheMessageLimitEvenWhenTheyFailToApply) {
  struct Case {
    const char* lines;
    uint64_t limit;
  };
  // No line, or one that can't be read as a number, gives 64000, and a larger offer such as 262144
  // is cut to it. 16384 is taken as it is, and spaces and a plus sign before 500 are accepted.
  // With two lines the first decides: -5 gives the default although a valid 100 follows.
  const Case cases[] = {
      {"", 64000},
      {"a=max-message-size:262144\r\n", 64000},
      {"a=max-message-size:16384\r\n", 16384},
      {"a=max-message-size:  +500\r\n", 500},
      {"a=max-message-size:-5\r\na=max-message-size:100\r\n", 64000},
      {"a=max-message-size:12ab\r\n", 64000},
  };
  for (const Case& c : cases) {
    run_paused([&c]() -> runtime::Task<void> {
      Fixture f;
      // Starting from 1, a value no case expects, shows that the handler wrote the limit even
      // where the result equals the default.
      f.inner->max_message_size = 1;
      auto handling = f.inner->on_signal_event(answer(std::string(testing::kEmptySdp) + c.lines));
      auto r = co_await std::move(handling);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(f.inner->max_message_size, c.limit) << c.lines;
    });
  }
  run_paused([]() -> runtime::Task<void> {
    Fixture f(single_pc);
    // The peer connection now refuses the answer. The limit and the track ids must be taken from
    // the message all the same, while the error still reaches the caller.
    f.factory->pc->on_set_remote = [](auto, auto o) {
      o->OnSetRemoteDescriptionComplete(lumeric::RTCError(lumeric::RTCErrorType::INVALID_PARAMETER, "no"));
    };
    vp::SessionDescription d;
    d.type = "answer";
    d.sdp = std::string(testing::kEmptySdp) + "a=max-message-size:1000\r\n";
    d.mid_to_track_id["0"] = "TR_a";
    auto handling = f.inner->on_signal_event(message(vp::signal_response::Answer{std::move(d)}));
    auto r = co_await std::move(handling);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(f.inner->max_message_size, 1000u);
    // The handle holds no tasks; the session is built only to look the ids up through its public
    // method.
    auto session = std::make_shared<RtcSession>(f.inner, RtcSession::Handle{runtime::watch::channel<bool>(false).first, {}});
    EXPECT_EQ(session->track_id_for_mid("0"), "TR_a");
    EXPECT_EQ(session->track_id_for_mid("1"), std::nullopt);
  });
}

// The service may make the publisher hold at most 1000 media sections: a requirement past that adds
// none and fails with an error naming the counts.
TEST(SessionSignal, MediaSectionRequirementsAreBounded) {
  struct Case {
    size_t held;
    uint32_t audios, videos;
    const char* error;
  };
  // In the second case 998 + 1 + 2 = 1001, one past the bound, which pins the limit exactly. In
  // the first the two counts are the largest a 32-bit field can hold.
  const Case cases[] = {
      {0, 4294967295u, 4294967295u,
       "media sections requirement refused: 4294967295 audio and 4294967295 video sections beside the 0 held would "
       "pass 1000"},
      {998, 1, 2, "media sections requirement refused: 1 audio and 2 video sections beside the 998 held would pass 1000"},
  };
  for (const Case& c : cases) {
    run_paused([&c]() -> runtime::Task<void> {
      Fixture f(single_pc);
      // The count of held sections comes from the peer connection's transceivers, so filling the
      // fake's list is enough to start near the bound.
      for (size_t i = 0; i < c.held; ++i) f.factory->pc->transceivers.push_back(make_ref_counted<testing::FakeTransceiver>());
      int added = 0;
      // Counts the calls and fails each one, so a requirement let through by mistake would show
      // both in the counter and in a different error text.
      f.factory->pc->on_add_transceiver = [&added](const lumeric::RtpTransceiverInit&)
          -> lumeric::RTCErrorOr<scoped_refptr<lumeric::RtpTransceiverInterface>> {
        ++added;
        return lumeric::RTCError(lumeric::RTCErrorType::INTERNAL_ERROR, "not in this test");
      };
      auto handling = f.inner->on_signal_event(
          message(vp::signal_response::MediaSectionsRequirement{vp::MediaSectionsRequirement{c.audios, c.videos}}));
      auto r = co_await std::move(handling);
      CO_ASSERT(!r.ok(), "refused");
      EXPECT_EQ(r.error().to_string(), std::string("internal error: ") + c.error);
      // A refused requirement is refused whole; the sections that would still have fitted aren't
      // added either.
      EXPECT_EQ(added, 0);
    });
  }
}

// 9 s end before the slow limit and write nothing, while 25 s pass it and write one line, not one
// for each further period.
TEST(SessionTasks, AHandlerRunningLongWritesTheSlowLineOnce) {
  struct Case {
    runtime::Duration runs;
    size_t lines;
  };
  for (const Case c : {Case{25s, 1}, Case{9s, 0}}) {
    run_paused([c]() -> runtime::Task<void> {
      log::ScopedCapture capture;
      const auto start = runtime::Instant::now();
      // The duration is a parameter rather than a capture, so the coroutine keeps its own copy and
      // doesn't depend on the lambda object.
      auto handler = [](runtime::Duration d) -> runtime::Task<void> { co_await runtime::sleep(d); };
      auto running = runtime::run_watched(handler(c.runs), session_detail::kSlowSignalHandler,
                                          [] { return std::string("Leave(..)"); });
      co_await std::move(running);
      // The watch only reports: a slow handler runs to its end and is neither cut off nor
      // abandoned.
      EXPECT_EQ(since(start), c.runs);  // waited for the handler to end
      EXPECT_EQ(capture.sink().matching(kSession, "signal_event taking too much time: Leave(..)").size(), c.lines);
    });
  }
}

// Four messages go in and two events come out: the leave and the first stream end are reported,
// the pong makes no event, and the second stream end is silent because the session is marked
// closed by then.
TEST(SessionTasks, TheSignalTaskReportsLeavesAndTheEndOfTheStreamAndEndsOnClose) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f;
    auto [tx, rx] = runtime::mpsc::unbounded_channel<velmora_api::SignalEvent>();
    auto [close_tx, close_rx] = runtime::watch::channel<bool>(false);
    auto task = runtime::spawn(session_detail::signal_task(f.inner, std::move(rx), close_rx));

    vp::LeaveRequest leave;
    leave.reason = 40;  // out of range: UnknownReason
    leave.action = 7;   // out of range: Disconnect
    (void)tx.send(message(vp::signal_response::Leave{leave}));
    (void)tx.send(message(vp::signal_response::Pong{5}));  // ignored
    (void)tx.send(velmora_api::SignalEvent{velmora_api::SignalEvent::Close{"ping \"timeout\""}});
    // The task must have handled the first three messages before the flag below is set, or the
    // first stream end would be swallowed as well.
    co_await runtime::sleep(10ms);
    f.inner->closed = true;
    (void)tx.send(velmora_api::SignalEvent{velmora_api::SignalEvent::Close{"stream closed"}});
    co_await runtime::sleep(10ms);

    auto events = f.drain_events();
    CO_ASSERT(events.size() == 2u, events.size());
    // The number 40 is no known reason and 7 no known action, so they fall back to UnknownReason
    // and Disconnect instead of failing the message. A leave also allows an immediate retry, which
    // a lost stream doesn't.
    EXPECT_EQ(events[0].debug_string(),
              "Close { source: \"server request to leave\", reason: UnknownReason, action: Disconnect, retry_now: true }");
    // The reason is quoted once when it goes into the source text, and the source is quoted again
    // when the event is printed, hence the doubled escapes.
    EXPECT_EQ(events[1].debug_string(),
              "Close { source: \"signal client closed: \\\"ping \\\\\\\"timeout\\\\\\\"\\\"\", reason: UnknownReason, "
              "action: Resume, retry_now: false }");
    EXPECT_TRUE(f.inner->leaving);

    (void)close_tx.send(true);
    // `tx` is still alive, so the stream hasn't ended and only the close signal can have stopped
    // the task.
    auto joined = co_await task.join();
    EXPECT_TRUE(joined.ok());
  });
}

TEST(SessionConnection, TheWaitForThePeerConnectionsHasItsLimits) {
  struct Case {
    const char* name;
    bool single_pc;
    runtime::Duration delay;
    std::optional<runtime::Duration> connect_at, close_at;
    std::optional<std::string> error;
    runtime::Duration ends_at;
  };
  // With a delay of 1 s the timeout still falls at 15 s, not 16 s. A connection at 3 s and a close
  // at 2 s end the wait at that moment. In the last case the session has two peer connections, and
  // the wait succeeds at once although the fake never connects.
  const Case cases[] = {
      {"never connected", true, 0s, {}, {}, "wait_pc_connection timed out", 15s},
      {"the delay counts in the 15 s", true, 1s, {}, {}, "wait_pc_connection timed out", 15s},
      {"connected after 3 s", true, 1s, 3s, {}, {}, 3s},
      {"closed meanwhile", true, 0s, {}, 2s, "closed", 2s},
      {"no connection needed yet", false, 0s, {}, {}, {}, 0s},
  };
  for (const Case& c : cases) {
    run_paused([&c]() -> runtime::Task<void> {
      SCOPED_TRACE(c.name);
      Fixture f([&c](SessionSetup& s) { s.single_pc_mode = c.single_pc; });
      auto [close_tx, close_rx] = runtime::watch::channel<bool>(false);
      auto session = std::make_shared<RtcSession>(f.inner, RtcSession::Handle{std::move(close_tx), {}});
      // Runs detached, so it takes its own reference to the session state and copies of its
      // arguments instead of capturing locals of the test.
      auto change = [](std::shared_ptr<SessionInner> inner, FakeFactory* factory, runtime::Duration at,
                       bool close) -> runtime::Task<void> {
        co_await runtime::sleep(at);
        if (close) inner->closed = true;
        else factory->pc->connection = 2;  // Connected
        // The notification comes after the change, so a woken waiter reads the new state; the
        // other way round it could look too early and go back to sleep.
        inner->pc_state_notify.notify_waiters();
      };
      if (c.connect_at) runtime::spawn_detached(change(f.inner, f.factory.get(), *c.connect_at, false));
      if (c.close_at) runtime::spawn_detached(change(f.inner, f.factory.get(), *c.close_at, true));
      const auto start = runtime::Instant::now();
      auto r = co_await session->wait_pc_connection(c.delay);
      // A little lateness is allowed for the wake-up, but ending before the expected moment isn't.
      EXPECT_LE(since(start) - c.ends_at, 50ms);
      EXPECT_GE(since(start), c.ends_at);
      if (c.error) {
        CO_ASSERT(!r.ok(), "should fail");
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Connection);
        EXPECT_EQ(r.error().text(), *c.error);
      } else {
        EXPECT_TRUE(r.ok()) << r.error().to_string();
      }
    });
  }
}

// A signal client without a stream: a leave it is given is dropped with a warning, which the tests
// count.
std::shared_ptr<velmora_api::SignalClient> streamless_signal_client() {
  // Built from an empty join response and a default transport, so nothing is ever connected to the
  // address given here.
  auto inner = std::make_shared<velmora_api::SignalInner>(vp::JoinResponse{}, "ws://127.0.0.1:7880",
                                                          velmora_api::SignalOptions{}, nullptr, "token", false,
                                                          velmora_api::SignalTransport{});
  auto [events, unused] = runtime::mpsc::unbounded_channel<velmora_api::SignalEvent>();
  return std::make_shared<velmora_api::SignalClient>(inner, events, runtime::JoinHandle<void>());
}

// Close doesn't return early on a session already marked closed: the second call hands over
// another leave and closes the peer connection again.
TEST(SessionClose, ASecondCloseLeavesAndClosesTheTransportAgain) {
  log::ScopedCapture capture(log::Level::Warn);
  const auto leaves = [&] {
    return capture.sink().matching("velmora_api::signal_client", "dropping pass-through signal").size();
  };
  run_paused([&]() -> runtime::Task<void> {
    Fixture f([](SessionSetup& s) { s.signal_client = streamless_signal_client(); });
    // The handle carries just the close signal and no tasks, so close has nothing to join and the
    // test sees only the leave and the transport.
    auto session = std::make_shared<RtcSession>(f.inner, RtcSession::Handle{runtime::watch::channel<bool>(false).first});
    co_await session->close(vp::DisconnectReason::ClientInitiated);
    EXPECT_TRUE(f.inner->closed);
    EXPECT_EQ(leaves(), 1u);
    EXPECT_EQ(f.factory->pc->signaling.load(), 5);  // closed
    // Put back by hand, so the value 5 at the end can only come from the second close.
    f.factory->pc->signaling = 0;
    co_await session->close(vp::DisconnectReason::ClientInitiated);
    EXPECT_EQ(leaves(), 2u);
    EXPECT_EQ(f.factory->pc->signaling.load(), 5);
  });
}

// The tasks are waited for in the order rtc, signal, data channel, data track, and one that was
// cancelled is a broken invariant like one that panicked: here the rtc task was cancelled and the
// signal task never ends, so close throws at once instead of waiting for the signal task.
TEST(SessionClose, ACancelledTaskIsABrokenInvariantFoundInTheOrderRtcSignalDataChannelDataTrack) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f([](SessionSetup& s) { s.signal_client = streamless_signal_client(); });
    // The sending half must stay alive: if it were dropped, the receive in `stuck` would end and
    // the signal task would no longer hang.
    auto never = runtime::oneshot::channel<std::monostate>();  // (no structured binding across a co_await)
    auto stuck = [](runtime::oneshot::Receiver<std::monostate> rx) -> runtime::Task<void> { (void)co_await rx.recv(); };
    // The task would sleep for an hour, so it can't have finished by itself when it is aborted,
    // and joining it must report the cancellation.
    auto cancelled = runtime::spawn(runtime::sleep(1h));
    cancelled.abort();
    RtcSession::Handle handle{runtime::watch::channel<bool>(false).first};
    handle.signal_task = runtime::spawn(stuck(std::move(never.second)));
    handle.rtc_task = std::move(cancelled);
    auto session = std::make_shared<RtcSession>(f.inner, std::move(handle));
    auto closing = [](std::shared_ptr<RtcSession> s) -> runtime::Task<std::string> {
      // The exception is turned into text so that it can come back through the timeout as a value;
      // "closed" would mean that close had accepted the cancelled task.
      try {
        co_await s->close(vp::DisconnectReason::ClientInitiated);
      } catch (const std::logic_error& e) {
        co_return e.what();
      }
      co_return "closed";
    };
    // If close joined the signal task first it would never return, and the paused clock would jump
    // straight to this limit.
    auto closed = co_await runtime::timeout(1s, closing(session));
    (void)never.first.send(std::monostate{});
    // The send above releases the stuck task, and this pause lets it finish before the runtime
    // goes.
    co_await runtime::sleep(1ms);
    CO_ASSERT(closed.ok(), "close waited for the signal task");
    EXPECT_EQ(closed.value(), "Tasks should not panic");
  });
}

// Each case starts with no negotiation begun, so the wait has to ask for one, and the flag is
// checked even where the channel is open or the session closed.
TEST(SessionConnection, ThePublisherWaitForDataHasItsLimits) {
  struct Case {
    const char* name;
    int channel_state;  // 1 open
    bool closed;
    std::optional<std::string> error;
    runtime::Duration ends_at;
  };
  const Case cases[] = {
      {"open at once", 1, false, {}, 0s},
      {"never open", 0, false, "could not establish publisher connection: timeout", 15s},
      {"closed", 0, true, "closed", 0s},
  };
  for (const Case& c : cases) {
    run_paused([&c]() -> runtime::Task<void> {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.reliable_native->state_ = c.channel_state;
      f.inner->closed = c.closed;
      const auto start = runtime::Instant::now();
      auto waiting = f.inner->ensure_publisher_connected(f.inner->reliable_dc);
      auto r = co_await std::move(waiting);
      // An open channel and a closed session are noticed before any sleep, hence exactly 0 s; a
      // channel that never opens takes the whole 15 s.
      EXPECT_EQ(since(start), c.ends_at);
      EXPECT_TRUE(f.inner->negotiation_started);  // asked for, as none ever was
      if (c.error) {
        CO_ASSERT(!r.ok(), "should fail");
        EXPECT_EQ(r.error().text(), *c.error);
      } else {
        EXPECT_TRUE(r.ok());
      }
      auto offer = co_await f.offers->recv();  // the debounced offer it asked for, made before the fixture goes
      EXPECT_TRUE(offer.has_value());
    });
  }
}

// Brace lists inside coroutines trip g++ 12; the tests' byte lists are made out here.
std::vector<uint8_t> one(uint8_t b) { return std::vector<uint8_t>(1, b); }
constexpr uint32_t kSequences[] = {1, 2, 2, 4, 3};
// The payload bytes expected in order of arrival: 1, 2 and 4 from the first sender's reliable
// packets, 11 from the second sender, and 21 and 31 from the lossy packets.
const std::vector<uint8_t> kPassed{1, 2, 4, 11, 21, 31};
const std::vector<uint8_t> kJunk{0x0a, 0x05, 0x01};  // a user packet cut short

// Sequence, identity and sid stay at their defaults, so any value found in a sent packet was put
// there by the session.
vp::DataPacket user_packet(std::vector<uint8_t> payload) {
  vp::DataPacket p;
  vp::UserPacket u;
  u.payload = std::move(payload);
  p.value = vp::data_packet::User{std::move(u)};
  return p;
}

// A failed decode is recorded and an empty packet returned, so the caller's own checks go on and
// fail with their own message.
vp::DataPacket decoded(const std::vector<uint8_t>& bytes) {
  auto r = vp::decode_data_packet(bytes.data(), bytes.size());
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : vp::DataPacket{};
}

// The data-channel task over the fixture's channels, and a session handle for publishing.
struct DataRoad {
  explicit DataRoad(const Setup& change = {}) : f(change) {}
  Fixture f;
  std::shared_ptr<RtcSession> session;
  runtime::JoinHandle<void> task;
  // Must stay the last member. Its initializer calls make(), which uses `f` and assigns `session`
  // and `task`; if those two were declared after it, their own initialization would follow and
  // wipe what make() had stored.
  runtime::watch::Sender<bool> close_tx = make();
  // Two separate close signals: the returned one stops the data-channel task when a test says so,
  // while the session's handle gets another that nothing listens to. The task isn't in the handle
  // either, so a test has to end and join it itself.
  runtime::watch::Sender<bool> make() {
    auto [tx, rx] = runtime::watch::channel<bool>(false);
    auto [unused_tx, unused_rx] = runtime::watch::channel<bool>(false);
    // Marked as started so that a publish goes straight to the channels and doesn't ask for an
    // offer first.
    f.inner->negotiation_started = true;
    // The receiver is moved out of the fixture, so from here on the task alone reads the
    // data-channel events; tests reach it through the session's dc_emitter.
    task = runtime::spawn(session_detail::data_channel_task(f.inner, std::move(*f.dc_events), rx));
    session = std::make_shared<RtcSession>(f.inner, RtcSession::Handle{std::move(unused_tx), {}});
    return std::move(tx);
  }
};

TEST(SessionData, ReliablePacketsAreNumberedStampedAndBoundedBySize) {
  run_paused([]() -> runtime::Task<void> {
    DataRoad d;
    auto& f = d.f;
    using K = DataPacketKind;
    CO_ASSERT((co_await d.session->publish_data(user_packet(one(1)), K::Reliable, false)).ok(), "first");
    CO_ASSERT((co_await d.session->publish_data(user_packet(one(2)), K::Lossy, false)).ok(), "lossy");
    auto filled = user_packet(one(3));
    filled.participant_identity = "someone";
    // This packet names its own identity and is published with true, so "someone" is still there
    // when it is sent. The packets published with false go out as "me" with the session's sid.
    CO_ASSERT((co_await d.session->publish_data(std::move(filled), K::Reliable, true)).ok(), "second");
    CO_ASSERT(f.reliable_native->sent.size() == 2u && f.lossy_native->sent.size() == 1u, "sent");
    auto a = decoded(f.reliable_native->sent[0]);
    EXPECT_EQ(a.sequence, 1u);
    EXPECT_EQ(a.participant_identity, "me");
    EXPECT_EQ(a.participant_sid, "PA_local");
    // Lossy packets carry no number and use none up, which is why the next reliable packet below
    // is 2 and not 3.
    EXPECT_EQ(decoded(f.lossy_native->sent[0]).sequence, 0u);
    auto c = decoded(f.reliable_native->sent[1]);
    EXPECT_EQ(c.sequence, 2u);
    EXPECT_EQ(c.participant_identity, "someone");

    // Exactly the limit goes; one byte more is refused and its number is not given back.
    auto probe = user_packet(std::vector<uint8_t>(100, 7));
    // The probe is stamped by hand exactly as the session will stamp the next reliable packet,
    // number 3, so its encoded length is the length that will be compared with the limit.
    probe.participant_identity = "me";
    probe.participant_sid = "PA_local";
    probe.sequence = 3;
    const auto size = vp::DataPacket::encode_to_vec(vp::DataPacket(probe)).first.size();
    f.inner->max_message_size = size;
    CO_ASSERT((co_await d.session->publish_data(user_packet(std::vector<uint8_t>(100, 7)), K::Reliable, false)).ok(),
              "equal size");
    // One more payload byte makes the encoded packet exactly one byte longer, because 100 and 101
    // both take a single length byte. It has already been given number 4 when it is refused.
    auto big = co_await d.session->publish_data(user_packet(std::vector<uint8_t>(101, 7)), K::Reliable, false);
    CO_ASSERT(!big.ok(), "too big");
    EXPECT_EQ(big.error().to_string(), "internal error: data packet size (" + std::to_string(size + 1) +
                                           " bytes) exceeds the negotiated maximum message size (" +
                                           std::to_string(size) + " bytes)");
    // 70000 bytes would pass even the default limit of 64000, so the success shows that 0 switches
    // the check off.
    f.inner->max_message_size = 0;  // no limit
    CO_ASSERT((co_await d.session->publish_data(user_packet(std::vector<uint8_t>(70000, 1)), K::Reliable, false)).ok(),
              "unlimited");
    EXPECT_EQ(decoded(f.reliable_native->sent.back()).sequence, 5u);  // 4 was refused

    // A refused send is answered and does not hold the queue back.
    f.reliable_native->accept = false;
    // The channel's refusal comes back as this publish's result. The packet has by then taken
    // number 6, and the next one gets 7.
    auto refused = co_await d.session->publish_data(user_packet(one(9)), K::Reliable, false);
    CO_ASSERT(!refused.ok(), "refused");
    EXPECT_EQ(refused.error().text(), "failed to send data packet: Send");
    f.reliable_native->accept = true;
    CO_ASSERT((co_await d.session->publish_data(user_packet(one(10)), K::Reliable, false)).ok(), "after a refusal");

    // After a resumption the packets the service missed go again with their numbers.
    const size_t before = f.reliable_native->sent.size();
    (void)f.inner->dc_emitter.send(DataChannelEvent{dc_event::RetryRequest{5, K::Reliable}});
    co_await runtime::sleep(1ms);
    std::vector<uint32_t> replayed;
    for (size_t i = before; i < f.reliable_native->sent.size(); ++i)
      replayed.push_back(decoded(f.reliable_native->sent[i]).sequence);
    // Everything after number 5 goes again. That includes 6, whose first send the channel refused,
    // so a packet is kept for a replay whether or not it got out.
    CO_ASSERT(replayed.size() == 2u, replayed.size());
    EXPECT_EQ(replayed[0], 6u);
    EXPECT_EQ(replayed[1], 7u);
    (void)d.close_tx.send(true);
    (void)co_await d.task.join();
  });
}

TEST(SessionData, TwoMebibytesQueuedApplyBackPressureWithoutLossAndCloseFailsTheWaiters) {
  run_paused([]() -> runtime::Task<void> {
    DataRoad d;
    auto& f = d.f;
    // 34 packets carry 2,040,000 payload bytes, just short of 2 MiB (2,097,152), and 35 carry
    // 2,100,000. With 44 some must be left over once the threshold is crossed.
    constexpr int kPackets = 44;  // 44 x ~60 kB: past the 2 MiB threshold
    auto done = std::make_shared<int>(0);
    // The arguments are held by value and the counter is shared, because these tasks are detached
    // and nobody waits for them.
    auto publish = [](std::shared_ptr<RtcSession> s, int i, std::shared_ptr<int> done) -> runtime::Task<void> {
      auto r = co_await s->publish_data(user_packet(std::vector<uint8_t>(60000, static_cast<uint8_t>(i))),
                                        DataPacketKind::Reliable, false);
      if (r.ok()) ++*done;
    };
    for (int i = 0; i < kPackets; ++i) runtime::spawn_detached(publish(d.session, i, done));
    // On the paused clock this second passes only once each task is waiting, so the counts below
    // are final and not a snapshot in the middle.
    co_await runtime::sleep(1s);
    const size_t sent = f.reliable_native->sent.size();
    EXPECT_LT(sent, static_cast<size_t>(kPackets));  // held back above the threshold
    EXPECT_GE(sent * 60000, 2u * 1024 * 1024);
    // A publish finishes only when its packet has been handed to the channel, so the ones held
    // back are still waiting and not reported as done.
    EXPECT_EQ(*done, static_cast<int>(sent));
    uint64_t bytes = 0;
    // The event names all the bytes sent so far, which clears the amount counted as queued and
    // lets the rest of the packets go.
    for (const auto& m : f.reliable_native->sent) bytes += m.size();
    (void)f.inner->dc_emitter.send(DataChannelEvent{dc_event::BufferedAmountChange{bytes, DataPacketKind::Reliable}});
    co_await runtime::sleep(1s);
    CO_ASSERT(f.reliable_native->sent.size() == static_cast<size_t>(kPackets), f.reliable_native->sent.size());
    EXPECT_EQ(*done, kPackets);
    for (int i = 0; i < kPackets; ++i) {
      auto p = decoded(f.reliable_native->sent[i]);
      EXPECT_EQ(p.sequence, static_cast<uint32_t>(i + 1));  // in order, none lost
    }

    // A publish still queued when the session closes fails.
    *done = 0;
    // No further drain is reported after this, so the second burst stops at the threshold again
    // and the publish started below has to queue behind it.
    for (int i = 0; i < kPackets; ++i) runtime::spawn_detached(publish(d.session, i, done));
    co_await runtime::sleep(1s);
    // Returns the result instead of counting, so the test can look at the error of a publish that
    // was cut off by the close.
    auto waiting = [](std::shared_ptr<RtcSession> s) -> runtime::Task<EngineResult<void>> {
      co_return co_await s->publish_data(user_packet(one(1)), DataPacketKind::Reliable, false);
    };
    auto last = runtime::spawn(waiting(d.session));
    co_await runtime::sleep(1s);
    (void)d.close_tx.send(true);
    (void)co_await d.task.join();
    auto r = co_await last.join();
    // The outer result says that the publishing task itself ended normally; the inner one is the
    // failed publish. Closing answers the waiter with an error instead of leaving it hanging.
    CO_ASSERT(r.ok() && !r.value().ok(), "the waiting publish fails");
    EXPECT_LT(*done, kPackets);
    EXPECT_TRUE(r.value().error().text().starts_with("failed to receive data from dc_task: "));
  });
}

// Decrypts by taking the key index off each byte; refuses with the "no cryptor" text when told to.
struct FakeE2ee final : E2eeManager {
  bool on = true;
  bool enabled() const override { return on; }
  vp::EncryptionType encryption_type() const override { return vp::EncryptionType::Gcm; }
  // The session encrypts with this index, so the tests expect to find 3 in the packets it sends
  // and add 3 to each byte of those they seal themselves.
  std::optional<uint32_t> latest_key_index() const override { return 3; }
  runtime::Outcome<Encrypted, std::string> encrypt_data_packet(std::vector<uint8_t> payload, const std::string&,
                                                              uint32_t key_index) override {
    // Adding the index wraps at 256 and the subtraction below wraps back: with index 3, 254
    // becomes 1 and 1 becomes 254 again.
    for (auto& b : payload) b = static_cast<uint8_t>(b + key_index);
    return runtime::Outcome<Encrypted, std::string>::success(Encrypted{std::move(payload), {1, 2, 3}, key_index});
  }
  runtime::Outcome<std::vector<uint8_t>, std::string> decrypt_data_packet(const std::string&, std::span<const uint8_t> data,
                                                                         std::span<const uint8_t>,
                                                                         uint32_t key_index) override {
    std::vector<uint8_t> out(data.begin(), data.end());
    for (auto& b : out) b = static_cast<uint8_t>(b - key_index);
    return runtime::Outcome<std::vector<uint8_t>, std::string>::success(std::move(out));
  }
};

// Takes the packet by value, because encoding consumes it and the tests go on using theirs.
std::vector<uint8_t> wire(vp::DataPacket p) { return vp::DataPacket::encode_to_vec(std::move(p)).first; }

TEST(SessionReceive, PacketsAreDecodedDeduplicatedDecryptedAndReported) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f;
    log::ScopedCapture capture;
    // Each packet carries one recognizable byte, so the order of the bytes in the events shows
    // which packets passed.
    auto from = [](std::string sid, uint32_t seq, uint8_t byte) {
      auto p = user_packet({byte});
      p.participant_sid = std::move(sid);
      p.participant_identity = "them";
      p.sequence = seq;
      return wire(std::move(p));
    };
    // Reliable: 1, 2, 2, 4, 3 from one sender pass 1, 2, 4; another sender and lossy packets are apart.
    for (uint32_t s : kSequences) EXPECT_TRUE(f.inner->on_data_packet(from("PA_a", s, static_cast<uint8_t>(s)), true, DataPacketKind::Reliable).ok());
    // Number 1 passes although the first sender is already at 4, because the last number is kept
    // for each sender sid separately.
    EXPECT_TRUE(f.inner->on_data_packet(from("PA_b", 1, 11), true, DataPacketKind::Reliable).ok());
    // The same sender's number 1 passes as lossy, since only reliable packets are checked for
    // order.
    EXPECT_TRUE(f.inner->on_data_packet(from("PA_a", 1, 21), true, DataPacketKind::Lossy).ok());
    EXPECT_TRUE(f.inner->on_data_packet(from("PA", 0, 31), true, DataPacketKind::Lossy).ok());
    auto events = f.drain_events();
    CO_ASSERT(events.size() == 6u, events.size());
    std::vector<uint8_t> payloads;
    for (auto& e : events) payloads.push_back(std::get<session_event::Data>(e.value).payload[0]);
    EXPECT_EQ(payloads, kPassed);
    // Dropped are the second 2 and the 3 that came after 4. The 3 had never been delivered: a
    // number not above the last one counts as old, even if it fills a gap.
    EXPECT_EQ(capture.sink().matching(kSession, "Ignoring duplicate/out-of-order reliable data message").size(), 2u);
    const auto& last = std::get<session_event::Data>(events.back().value);
    EXPECT_FALSE(last.participant_sid.has_value());  // "PA" is no participant sid
    EXPECT_EQ(std::get<session_event::Data>(events[3].value).participant_sid, ParticipantSid{"PA_b"});
    // One entry each for the two reliable senders; the lossy packet from "PA" left none.
    EXPECT_EQ(f.inner->reliable_receive_sequences.map.size(), 2u);

    // Errors of the arm: a text message, bytes that are no packet.
    auto text = f.inner->on_data_packet(from("PA_a", 9, 1), false, DataPacketKind::Reliable);
    EXPECT_EQ(text.error().text(), "text messages aren't supported");
    EXPECT_TRUE(f.inner->on_data_packet(kJunk, true, DataPacketKind::Lossy).error().text().starts_with(
        "failed to decode data packet: "));

    // An RPC request's time limit; an encrypted user packet with and without the room's manager.
    vp::DataPacket rpc;
    vp::RpcRequest req;
    req.id = "r1";
    req.method = "m";
    req.response_timeout_ms = 1500;
    rpc.value = vp::data_packet::RpcRequest{req};
    rpc.participant_identity = "them";
    EXPECT_TRUE(f.inner->on_data_packet(wire(rpc), true, DataPacketKind::Lossy).ok());
    // The sealed value is built the way a sender would: encode the inner payload, then add the key
    // index to each byte, which the fake manager undoes.
    auto inner_payload = vp::EncryptedPacketPayload{vp::data_packet::User{vp::UserPacket{}}};
    std::get<vp::data_packet::User>(inner_payload.value).value.payload = one(42);
    auto plain = vp::EncryptedPacketPayload::encode_to_vec(inner_payload);
    for (auto& b : plain) b = static_cast<uint8_t>(b + 3);
    vp::DataPacket enc;
    enc.participant_identity = "them";
    vp::EncryptedPacket sealed;
    sealed.encryption_type = 1;
    sealed.iv = std::vector<uint8_t>(12, 1);
    sealed.key_index = 3;
    sealed.encrypted_value = plain;
    enc.value = vp::data_packet::EncryptedPacket{std::move(sealed)};
    // Dropping the packet isn't an error for the caller: the result is ok, one line is logged and
    // no event appears.
    EXPECT_TRUE(f.inner->on_data_packet(wire(enc), true, DataPacketKind::Lossy).ok());  // no manager: dropped
    EXPECT_EQ(capture.sink().matching(kSession, "Received encrypted data packet but E2EE is not enabled").size(), 1u);
    // The manager is fixed when the state is built, hence the rebuild. The same bytes that were
    // dropped before are then sent through again.
    f.rebuild([](SessionSetup& s) { s.e2ee_manager = std::make_shared<FakeE2ee>(); });
    EXPECT_TRUE(f.inner->on_data_packet(wire(enc), true, DataPacketKind::Lossy).ok());
    events = f.drain_events();
    // Both states report into the fixture's one receiver: the request from before the rebuild
    // comes first, then the decrypted packet. The dropped one left nothing in between.
    CO_ASSERT(events.size() == 2u, events.size());
    EXPECT_EQ(std::get<session_event::RpcRequest>(events[0].value).response_timeout, 1500ms);
    EXPECT_NE(events[0].debug_string().find("response_timeout: 1.5s"), std::string::npos);
    const auto& data = std::get<session_event::Data>(events[1].value);
    EXPECT_EQ(data.payload, one(42));
    EXPECT_EQ(data.encryption_type, vp::EncryptionType::Gcm);
  });
}

// A call answer in the compressed form keeps its bytes on the way to the room, sent in the clear or
// end-to-end encrypted; the other forms carry no such bytes.
TEST(SessionReceive, ACallAnswerKeepsItsCompressedPayload) {
  // The same compressed answer is received once in the clear and once sealed, and both must give
  // the same event; the plain text answer is the counter-check.
  run_paused([]() -> runtime::Task<void> {
    Fixture f([](SessionSetup& s) { s.e2ee_manager = std::make_shared<FakeE2ee>(); });
    const std::vector<uint8_t> deflated{0x4b, 0x4c, 0x4a, 0x06, 0x00};  // "abc", raw deflate
    vp::RpcResponse compressed;
    compressed.request_id = "r1";
    compressed.value = vp::rpc_response::CompressedPayload{deflated};
    vp::RpcResponse plain;
    plain.request_id = "r2";
    plain.value = vp::rpc_response::Payload{"text"};

    vp::DataPacket in_clear;
    in_clear.participant_identity = "them";
    in_clear.value = vp::data_packet::RpcResponse{compressed};
    auto sealed_payload = vp::EncryptedPacketPayload::encode_to_vec(
        vp::EncryptedPacketPayload{vp::data_packet::RpcResponse{compressed}});
    // The shift by 3 matches key_index below; with any other index the fake would decrypt to
    // different bytes.
    for (auto& b : sealed_payload) b = static_cast<uint8_t>(b + 3);
    vp::EncryptedPacket sealed;
    sealed.encryption_type = 1;
    sealed.iv = std::vector<uint8_t>(12, 1);
    sealed.key_index = 3;
    sealed.encrypted_value = sealed_payload;
    vp::DataPacket encrypted;
    encrypted.participant_identity = "them";
    encrypted.value = vp::data_packet::EncryptedPacket{std::move(sealed)};
    vp::DataPacket with_text;
    with_text.participant_identity = "them";
    with_text.value = vp::data_packet::RpcResponse{plain};

    // All three are reliable packets with number 0 and no sender sid, and none of them is dropped
    // as a duplicate of the one before.
    for (const auto& p : {in_clear, encrypted, with_text})
      EXPECT_TRUE(f.inner->on_data_packet(wire(p), true, DataPacketKind::Reliable).ok());
    auto events = f.drain_events();
    CO_ASSERT(events.size() == 3u, events.size());
    // The session passes the bytes on as they came and doesn't inflate them, so the text payload
    // stays empty and the receiver of the event has to decompress.
    for (int i = 0; i < 2; ++i) {
      const auto& answer = std::get<session_event::RpcResponse>(events[i].value);
      EXPECT_EQ(answer.request_id, "r1");
      EXPECT_FALSE(answer.payload.has_value());
      EXPECT_FALSE(answer.error.has_value());
      EXPECT_EQ(answer.compressed_payload, std::optional<std::vector<uint8_t>>(deflated)) << i;
    }
    const auto& text = std::get<session_event::RpcResponse>(events[2].value);
    EXPECT_EQ(text.payload, std::optional<std::string>("text"));
    EXPECT_FALSE(text.compressed_payload.has_value());
  });
}

TEST(SessionReceive, AUserPayloadIsReportedInTheBufferItArrivedIn) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f;
    // The wire bytes go into a shared buffer that the test keeps, so it can ask afterwards whether
    // the payload still points into it.
    const vp::SharedBytes arrived(wire(user_packet(std::vector<uint8_t>(15000, 0x5a))));
    EXPECT_TRUE(f.inner->on_data_packet(arrived, true, DataPacketKind::Lossy).ok());
    auto events = f.drain_events();
    CO_ASSERT(events.size() == 1u, events.size());
    const auto& data = std::get<session_event::Data>(events[0].value);
    // Comparing the contents wouldn't notice a copy; this fails as soon as decoding or reporting
    // copies the payload out.
    EXPECT_TRUE(data.payload.shares_buffer_with(arrived));
    EXPECT_EQ(data.payload.size(), 15000u);
  });
}

TEST(SessionReceive, TheSyncStateListsTheLastSequenceOfEverySenderStillAlive) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f;
    // The map's clock is this number, moved by hand in ticks of 100 ns. It is shared so that the
    // clock function and the test see the same value.
    auto now = std::make_shared<int64_t>(1'000'000'000);
    // Has to be swapped in before the first packet, since entries recorded by the earlier map
    // would be lost with it.
    f.inner->reliable_receive_sequences.map = utils::TtlMap<uint32_t>(30s, [now] { return *now; });
    auto [unused_tx, unused_rx] = runtime::watch::channel<bool>(false);
    RtcSession session(f.inner, RtcSession::Handle{std::move(unused_tx), {}});
    EXPECT_TRUE(session.data_channel_receive_states().empty());
    auto from = [](std::string sid, uint32_t seq) {
      auto p = user_packet(one(1));
      p.participant_sid = std::move(sid);
      p.sequence = seq;
      return wire(std::move(p));
    };
    EXPECT_TRUE(f.inner->on_data_packet(from("PA_a", 4), true, DataPacketKind::Reliable).ok());
    *now += 20LL * 10'000'000;  // 20 s in 100 ns ticks
    EXPECT_TRUE(f.inner->on_data_packet(from("PA_b", 9), true, DataPacketKind::Reliable).ok());
    auto states = session.data_channel_receive_states();
    // The map promises no order, so the list is sorted before it is compared by position.
    std::sort(states.begin(), states.end(), [](const auto& x, const auto& y) { return x.publisher_sid < y.publisher_sid; });
    CO_ASSERT(states.size() == 2u, states.size());
    EXPECT_EQ(states[0].publisher_sid, "PA_a");
    EXPECT_EQ(states[0].last_seq, 4u);
    EXPECT_EQ(states[1].last_seq, 9u);
    *now += 11LL * 10'000'000;  // PA_a's entry is 31 s old
    // The time is now 20 + 11 = 31 s after the first sender's packet and 11 s after the second's.
    // No packet has arrived since, so reading the states must itself leave out the entry older
    // than 30 s.
    states = session.data_channel_receive_states();
    CO_ASSERT(states.size() == 1u, states.size());
    EXPECT_EQ(states[0].publisher_sid, "PA_b");
  });
}

TEST(SessionData, EncryptionOnSendsEncryptableKindsEncryptedAndOthersInTheClear) {
  run_paused([]() -> runtime::Task<void> {
    DataRoad d([](SessionSetup& s) { s.e2ee_manager = std::make_shared<FakeE2ee>(); });
    CO_ASSERT((co_await d.session->publish_data(user_packet(one(5)), DataPacketKind::Reliable, false)).ok(), "user");
    vp::DataPacket dtmf;
    // The DTMF packet goes through the same session with encryption on, and still has to leave in
    // its own form.
    dtmf.value = vp::data_packet::SipDtmf{vp::SipDtmf{1, "1"}};
    CO_ASSERT((co_await d.session->publish_data(std::move(dtmf), DataPacketKind::Reliable, false)).ok(), "dtmf");
    auto a = decoded(d.f.reliable_native->sent.at(0));
    auto* enc = std::get_if<vp::data_packet::EncryptedPacket>(&a.value);
    CO_ASSERT(enc, "encrypted");
    EXPECT_EQ(enc->value.encryption_type, 1);
    // The index is the one the manager names as its latest, so the receiver knows which key to
    // use.
    EXPECT_EQ(enc->value.key_index, 3u);
    EXPECT_TRUE(std::holds_alternative<vp::data_packet::SipDtmf>(decoded(d.f.reliable_native->sent.at(1)).value));
    (void)d.close_tx.send(true);
    (void)co_await d.task.join();
  });
}

TEST(SessionRtcEvents, AFailedPeerConnectionClosesTheSessionOtherStatesOnlyWake) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f;
    // One event for three changes means that Disconnected and Closed reported nothing; only Failed
    // asks for a resumption.
    for (auto state : {webrtc::PeerConnectionState::Disconnected, webrtc::PeerConnectionState::Closed,
                       webrtc::PeerConnectionState::Failed}) {
      auto r = co_await f.inner->on_rtc_event(RtcEvent{rtc_event::ConnectionChange{state, vp::SignalTarget::Subscriber}});
      EXPECT_TRUE(r.ok());
    }
    auto events = f.drain_events();
    CO_ASSERT(events.size() == 1u, events.size());
    EXPECT_EQ(events[0].debug_string(),
              "Close { source: \"pc_state failed\", reason: UnknownReason, action: Resume, retry_now: false }");
    // Unlike a leave from the server, a failed connection doesn't mark the session as leaving,
    // since it is meant to be resumed.
    EXPECT_FALSE(f.inner->leaving);
  });
}

TEST(SessionEventText, EventsPrintTheirFieldsAndHideTheToken) {
  // The identity is left unset on purpose, so the text shows both an empty and a filled optional
  // field.
  session_event::Data data;
  data.participant_sid = ParticipantSid{"PA_x"};
  data.payload = {104, 105};
  data.topic = "t";
  // Each expected text only has to occur somewhere in the output, which lets the last timeout
  // cases name just the field they vary: 250ms, 10s and 0ns show the unit changing with the value.
  const std::pair<SessionEvent, std::string> cases[] = {
      {SessionEvent{std::move(data)},
       "Data { participant_sid: Some(ParticipantSid(\"PA_x\")), participant_identity: None, payload: [104, 105], "
       "topic: Some(\"t\"), kind: Reliable, encryption_type: None }"},
      {SessionEvent{session_event::RefreshToken{"ws://h", "secret-token"}},
       "RefreshToken { url: \"ws://h\", token: <redacted> }"},
      {SessionEvent{session_event::RpcRequest{{}, "id", "m", "p", 250ms, 2}},
       "RpcRequest { caller_identity: None, request_id: \"id\", method: \"m\", payload: \"p\", "
       "response_timeout: 250ms, version: 2 }"},
      {SessionEvent{session_event::RpcRequest{{}, "id", "m", "p", 10s, 2}}, "response_timeout: 10s"},
      {SessionEvent{session_event::RpcRequest{{}, "id", "m", "p", 0ns, 2}}, "response_timeout: 0ns"},
      {SessionEvent{session_event::TrackMuted{"TR_1", true}}, "TrackMuted { sid: \"TR_1\", muted: true }"},
      {SessionEvent{RemoteDataTrackInput{RemoteDataTrackInput::PacketReceived{{1, 2}}}},
       "RemoteDataTrackInput(PacketReceived([1, 2]))"},
  };
  for (const auto& [event, text] : cases) {
    const std::string shown = event.debug_string();
    EXPECT_NE(shown.find(text), std::string::npos) << shown;
    // Checked on each event, so the token may not turn up in the output in any form, not just
    // outside its own field.
    EXPECT_EQ(shown.find("secret-token"), std::string::npos);
  }
}

// A remote video track and the stream that carries it, as lumeric hands them to the track event.
struct RemoteVideoTrack : lumeric::VideoTrackInterface {
  explicit RemoteVideoTrack(std::string id) : id_(std::move(id)) {}
  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return true; }
  bool set_enabled(bool) override { return true; }
  TrackState state() const override { return kLive; }
  std::string id_;
};
struct RemoteStream : lumeric::MediaStreamInterface {
  RemoteStream(std::string id, scoped_refptr<lumeric::VideoTrackInterface> video) : id_(std::move(id)), video_(video) {}
  std::string id() const override { return id_; }
  // Always empty, which gives the printed stream its empty audio list beside one video track.
  std::vector<scoped_refptr<lumeric::AudioTrackInterface>> GetAudioTracks() override { return {}; }
  std::vector<scoped_refptr<lumeric::VideoTrackInterface>> GetVideoTracks() override { return {video_}; }
  std::string id_;
  scoped_refptr<lumeric::VideoTrackInterface> video_;
};

TEST(SessionEventText, AMediaTrackNestsItsTrackStreamAndTransceiverInTheAlternateLayout) {
  run_paused([]() -> runtime::Task<void> {
    Fixture f;
    // Only the mid, the direction and the sender's cname are set. The receiver keeps its defaults
    // and so prints no track and an empty cname.
    auto native = make_ref_counted<testing::FakeTransceiver>();
    native->mid_ = "1";
    native->direction_ = 2;
    native->sender_->parameters.rtcp.cname = "c";
    f.factory->pc->transceivers = {native};
    auto video = make_ref_counted<RemoteVideoTrack>("TR_v");
    // The event's track and the stream below share the one native video track, so the same text
    // has to appear in both places.
    auto track = webrtc::MediaStreamTrack::from_native(f.rtc->get_or_create_track(video));
    CO_ASSERT(track, "no track");
    const SessionEvent event{
        session_event::MediaTrack{*track,
                                  webrtc::MediaStream(std::make_shared<velmora_ffi::MediaStream>(
                                      f.rtc, make_ref_counted<RemoteStream>("s", video))),
                                  f.pc.transceivers().at(0)}};
    vp::StringSink alternate({vp::TextLayout::Alternate});
    EXPECT_TRUE(event.fmt_debug(alternate).is_ok());
    const std::string video_text =
        "RtcVideoTrack {\n"
        "    id: \"TR_v\",\n"
        "    enabled: true,\n"
        "    state: Live,\n"
        "}";
    // Pads each line after the first; the first stands where the surrounding text has already
    // indented it. Two levels give 8 spaces. The search goes on from behind the newline just
    // handled, so the inserted spaces can't make it loop.
    auto indented = [](std::string text, int levels) {
      const std::string pad(4 * levels, ' ');
      for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) text.insert(at + 1, pad);
      return text;
    };
    EXPECT_EQ(alternate.text(),
              "MediaTrack {\n"
              "    track: Video(\n"
              "        " + indented(video_text, 2) + ",\n"
              "    ),\n"
              "    stream: MediaStream {\n"
              "        id: \"s\",\n"
              "        audio_tracks: [],\n"
              "        video_tracks: [\n"
              "            " + indented(video_text, 3) + ",\n"
              "        ],\n"
              "    },\n"
              "    transceiver: RtpTransceiver {\n"
              "        mid: Some(\n"
              "            \"1\",\n"
              "        ),\n"
              "        direction: RecvOnly,\n"
              "        sender: RtpSender {\n"
              "            cname: \"c\",\n"
              "        },\n"
              "        receiver: RtpReceiver {\n"
              "            track: None,\n"
              "            cname: \"\",\n"
              "        },\n"
              "    },\n"
              "}");
    // The same event in the one-line layout: the fields and their order are unchanged, only line
    // breaks, indentation and trailing commas go.
    EXPECT_EQ(event.debug_string(),
              "MediaTrack { track: Video(RtcVideoTrack { id: \"TR_v\", enabled: true, state: Live }), stream: "
              "MediaStream { id: \"s\", audio_tracks: [], video_tracks: [RtcVideoTrack { id: \"TR_v\", enabled: true, "
              "state: Live }] }, transceiver: RtpTransceiver { mid: Some(\"1\"), direction: RecvOnly, sender: "
              "RtpSender { cname: \"c\" }, receiver: RtpReceiver { track: None, cname: \"\" } } }");
    co_return;
  });
}

TEST(SessionConfig, JoinServersOnlyWithoutTheCallersAndForcedRelay) {
  vp::JoinResponse join;
  join.ice_servers = {vp::IceServer{{"turn:a"}, "u", "p"}, vp::IceServer{{"stun:b"}, "", ""}};
  webrtc::RtcConfiguration mine;
  mine.ice_servers = {webrtc::RtcIceServer{{"stun:mine"}, "", ""}};
  // The caller has one server and the join two. The result is 1, so the join's servers are neither
  // added nor preferred when the caller brings some.
  EXPECT_EQ(make_rtc_config_join(join, mine).ice_servers.size(), 1u);
  auto theirs = make_rtc_config_join(join, webrtc::RtcConfiguration{});
  ASSERT_EQ(theirs.ice_servers.size(), 2u);
  EXPECT_EQ(theirs.ice_servers[0].urls, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(theirs.ice_servers[0].password, "p");
  EXPECT_EQ(theirs.ice_transport_type, webrtc::IceTransportsType::All);
  // Of the values tried only 2 forces the relay; 0, 1 and the out-of-range 5 leave the transport
  // type alone. The caller's own servers are used here, so a forced relay applies to them too.
  for (auto [toggle, relay] : {std::pair{2, true}, std::pair{1, false}, std::pair{0, false}, std::pair{5, false}}) {
    join.client_configuration = vp::ClientConfiguration{};
    join.client_configuration->force_relay = toggle;
    EXPECT_EQ(make_rtc_config_join(join, mine).ice_transport_type == webrtc::IceTransportsType::Relay, relay)
        << toggle;
  }
  // An empty mid and a line index of -1 are written out rather than left out, and quotes and
  // backslashes in the candidate are escaped.
  EXPECT_EQ(ice_candidate_json("", -1, "candidate:1 \"q\" \\"),
            "{\"sdpMid\":\"\",\"sdpMLineIndex\":-1,\"candidate\":\"candidate:1 \\\"q\\\" \\\\\"}");
}

}  // namespace
}  // namespace velmora::rtc_engine
