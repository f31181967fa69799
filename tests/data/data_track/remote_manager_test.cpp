// The remote manager against a fake room: publication updates, subscriptions and their handles, packet
// routing, pipeline options, resending, shutdown; and the pipeline's decryption.
#include <gtest/gtest.h>

#include <algorithm>

#include "co_assert.h"
#include "data/data_track/remote/manager.h"
#include "runtime/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "test_handle.h"

namespace velmora::data_track {
namespace {
using namespace std::chrono_literals;
using runtime::Task;
namespace ri = remote_input;
namespace ro = remote_output;

// Log target passed to each search for the manager's own lines; the pipeline test at the end uses
// a target of its own.
constexpr const char* kTarget = "velmora_datatrack::remote::manager";

// Runs one test body to its end on a single-threaded runtime whose clock starts paused. The ASSERT
// returns from this helper alone, so after a failed build the body does not run but the calling
// test goes on.
void run(Task<void> body) {
  auto r = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(r.ok()) << r.error;
  r.runtime->block_on(std::move(body));
}

// Suspends the test body so that the manager and the track tasks, which share its thread, get to
// work through what was queued. Inputs are only queued, so a check made without this step would
// look too early.
Task<void> settle() { co_await runtime::sleep(1ms); }

using testing::handle;
DataTrackSid sid(const char* s) { return DataTrackSid::parse(s).value(); }

// `pub_handle` is the publisher's number for the track, not the subscriber handle that packets
// carry. The defaults matter: two infos that differ only in their sid share handle, name and
// encryption, which is what makes the second a reassignment of the first.
DataTrackInfo info(uint16_t pub_handle, const char* track_sid, std::string name = "t", bool e2ee = false) {
  return DataTrackInfo{std::make_shared<SidCell>(sid(track_sid)), handle(pub_handle), std::move(name), e2ee, nullptr,
                       std::nullopt};
}

// Serializes a real packet, so the manager's own parser is exercised as well. `h` is the
// subscriber handle and must be valid, because `handle` unwraps it unchecked.
SharedBytes packet_bytes(uint16_t h, FrameMarker marker, uint16_t seq, uint16_t frame, std::vector<uint8_t> payload,
                         std::optional<E2eeExt> e2ee = std::nullopt) {
  return SharedBytes(serialize(DataTrackPacket{DataTrackPacketHeader{marker, handle(h), seq, frame, 0, {e2ee, std::nullopt}},
                                               SharedBytes(std::move(payload))}));
}

// An output as a short text: "+sid", "-sid", "sub sid 1".
std::string describe(const RemoteDataTrackOutput& o) {
  if (auto* a = std::get_if<ro::PublicationAdded>(&o)) return "+" + a->track.info().current_sid().str();
  if (auto* r = std::get_if<ro::PublicationRemoved>(&o)) return "-" + r->sid.str();
  // The last alternative is fetched with std::get, which throws for another kind of output, so a
  // new kind cannot pass through the tests unnoticed.
  auto& u = std::get<ro::SfuUpdateSubscription>(o);
  return "sub " + u.sid.str() + (u.subscribe ? " 1" : " 0");
}

// Plays the room: it queues inputs, collects outputs as text and keeps the tracks handed out. A
// usual test calls `update` or `subscribed`, feeds packets, calls `settle`, then reads frames and
// `drain`, and finishes with `stop`.
struct Harness {
  // Must stay declared before `task`: members are initialised in declaration order, and the
  // initialiser of `task` moves the manager out of `parts`.
  RemoteDataTrackManager::Parts parts;
  runtime::JoinHandle<void> task;
  std::vector<RemoteDataTrack> tracks;  // every PublicationAdded seen

  explicit Harness(std::shared_ptr<DataTrackDecryptionProvider> decryption = nullptr)
      : parts(RemoteDataTrackManager::create(std::move(decryption))),
        task(runtime::spawn(RemoteDataTrackManager::task(std::move(parts.manager)))) {}

  // A refused input, as when the channel is full, is recorded as a failure here but does not end
  // the test. The test that fills the channel on purpose therefore calls `handle_input` directly.
  void input(RemoteDataTrackInput in) { EXPECT_TRUE(parts.handle.handle_input(std::move(in))); }

  // Takes the outputs that are there now, without waiting; index 0 of the result is a value and
  // anything else ends the loop. It is also the one place that fills `tracks`, so a test that
  // skips it finds no track.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      auto v = parts.handle.receiver().try_recv();
      if (v.index() != 0) return out;
      out.push_back(describe(std::get<0>(v)));
      if (auto* a = std::get_if<ro::PublicationAdded>(&std::get<0>(v))) tracks.push_back(a->track);
    }
  }

  // Settles once, which is enough for the small updates here; `every_output` repeats the step for
  // large ones.
  Task<std::vector<std::string>> update(PublicationUpdates updates) {
    input(ri::SfuPublicationUpdates{std::move(updates)});
    co_await settle();
    co_return drain();
  }

  // Compares the sid a track has now, so after a reassignment the track is found under its new sid
  // only. The pointer goes into `tracks` and is invalid once a later `drain` makes that vector
  // grow.
  const RemoteDataTrack* track(const std::string& s) const {
    for (auto& t : tracks) {
      if (t.info().current_sid().str() == s) return &t;
    }
    return nullptr;
  }

  // Only queues the request and hands back the receiver of its answer. For a track without an
  // active subscription the answer waits for the `SfuSubscriberHandles` input, so awaiting it
  // earlier would hang.
  runtime::oneshot::Receiver<SubscribeResult> subscribe(const char* s, uint64_t buffer_size = 16) {
    auto [tx, rx] = runtime::oneshot::channel<SubscribeResult>();
    input(ri::SubscribeRequest{sid(s), DataTrackSubscribeOptions{buffer_size}, std::move(tx)});
    return std::move(rx);
  }

  // Publishes `track_sid` for "bob", subscribes and gives it subscriber handle `h`; the frame receiver.
  Task<std::optional<FrameReceiver>> subscribed(const char* track_sid, uint16_t h, uint64_t buffer_size = 16) {
    // This replaces bob's whole list: a track published for bob before and not named here would be
    // unpublished.
    PublicationUpdates u;
    u["bob"].push_back(info(1, track_sid));
    (void)co_await update(std::move(u));
    // The request is queued ahead of the mapping, so the manager has a pending subscription by the
    // time the handle arrives, and the handle then completes it.
    auto rx = subscribe(track_sid, buffer_size);
    std::unordered_map<Handle, DataTrackSid> mapping;
    mapping.emplace(handle(h), sid(track_sid));
    input(ri::SfuSubscriberHandles{std::move(mapping)});
    auto answer = co_await rx.recv();
    // Drops the text of the subscription output, so that callers compare only what their own steps
    // cause.
    drain();
    // An empty `answer` means the sender went away without replying; a present one can still hold
    // a SubscribeError.
    if (!answer || !answer->ok()) co_return std::nullopt;
    co_return std::move(*answer).value();
  }

  // Joining makes sure that the manager has finished before the test reads what it left behind or
  // the harness goes away.
  Task<void> stop() {
    input(ri::Shutdown{});
    (void)co_await task.join();
  }
};

// Takes the frames that are ready and stops at the first other result, be it empty, closed or
// lagged. A lag is thus swallowed: the call that meets it returns the frames before it, and a
// second call is needed for those after it.
Task<std::vector<std::vector<uint8_t>>> take_frames(FrameReceiver& rx) {
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    auto v = rx.try_recv();
    if (v.index() != 0) co_return out;
    out.push_back(std::get<0>(v).payload.to_vector());
  }
}

// Each scenario gets a runtime and a manager of its own. The first update sets the state up, and
// only the outputs of the second are compared.
TEST(RemoteDataTrackManager, PublicationUpdateScenarios) {
  struct Scenario {
    const char* name;
    PublicationUpdates first, second;
    std::vector<std::string> outputs;  // of the second update
    std::string log;                   // a line the second update writes, if any
  };
  // Builds the map from a list. An identity with an empty vector still gets an entry, and that is
  // different from an identity left out: the first two scenarios rest on it.
  auto u = [](std::vector<std::pair<std::string, std::vector<DataTrackInfo>>> entries) {
    PublicationUpdates out;
    for (auto& [identity, infos] : entries) out[identity] = std::move(infos);
    return out;
  };
  std::vector<Scenario> scenarios;
  // Bob's entry is present but empty, so both his tracks go; carol is not mentioned and keeps hers
  // although it has the same handle as DTR_a.
  scenarios.push_back({"an empty list unpublishes the publisher's tracks",
                       u({{"bob", {info(1, "DTR_a"), info(2, "DTR_b")}}, {"carol", {info(1, "DTR_c")}}}),
                       u({{"bob", {}}}),
                       {"-DTR_a", "-DTR_b"},
                       ""});
  scenarios.push_back({"an unmentioned publisher is left alone", u({{"bob", {info(1, "DTR_a")}}}),
                       u({{"carol", {info(1, "DTR_c")}}}), {"+DTR_c"}, ""});
  // The sid decides first: handle, name and encryption all differ here, yet a known sid brings
  // neither an output nor a new track.
  scenarios.push_back({"the same sid again changes nothing", u({{"bob", {info(1, "DTR_a")}}}),
                       u({{"bob", {info(7, "DTR_a", "renamed", true)}}}), {}, ""});
  // Publisher, handle, name and encryption agree and only the sid differs, so the existing track
  // takes the new sid. No output appears because nobody is subscribed; the test of reassignment
  // covers the other case.
  scenarios.push_back({"a new sid for the same publication", u({{"bob", {info(1, "DTR_a")}}}),
                       u({{"bob", {info(1, "DTR_b")}}}), {}, "SID reassigned: DTR_a -> DTR_b"});
  // The handle still matches but the name does not. The expected order is part of the check: the
  // new track is announced before the old one is removed.
  scenarios.push_back({"a changed name is a new publication", u({{"bob", {info(1, "DTR_a")}}}),
                       u({{"bob", {info(1, "DTR_b", "other")}}}), {"+DTR_b", "-DTR_a"},
                       "Info mismatch for DTR_a, treating as new publication"});
  scenarios.push_back({"a changed encryption is a new publication", u({{"bob", {info(1, "DTR_a")}}}),
                       u({{"bob", {info(1, "DTR_b", "t", true)}}}), {"+DTR_b", "-DTR_a"},
                       "Info mismatch for DTR_a, treating as new publication"});
  // Handles are numbered per publisher, so carol's 1 says nothing about bob's 1, and DTR_a stays.
  scenarios.push_back({"two publishers with one handle never match", u({{"bob", {info(1, "DTR_a")}}}),
                       u({{"carol", {info(1, "DTR_b")}}}), {"+DTR_b"}, ""});

  for (auto& s : scenarios) {
    // The closure is a temporary that lives until `run` returns, and `run` blocks until the
    // coroutine is done, so the captured `s` stays valid. Keeping the task and starting it in a
    // later statement would leave the capture dangling.
    run([&s]() -> Task<void> {
      log::ScopedCapture capture;
      Harness h;
      (void)co_await h.update(std::move(s.first));
      auto outputs = co_await h.update(std::move(s.second));
      // Removals of one publisher come in no particular order.
      for (auto it = outputs.begin(); it != outputs.end();) {
        // Sorts each run of removals and leaves the additions where they are. With {"-b", "-a",
        // "+c"}, `end` stops at "+c", the first two become "-a", "-b", and the scan resumes behind
        // "+c". Sorting the whole list would hide a wrong order of additions and removals.
        auto end = std::find_if(it, outputs.end(), [](const std::string& o) { return o[0] != '-'; });
        std::sort(it, end);
        it = end == outputs.end() ? end : end + 1;
      }
      EXPECT_EQ(outputs, s.outputs) << s.name;
      if (!s.log.empty()) {
        EXPECT_EQ(capture.sink().matching(kTarget, s.log).size(), 1u) << s.name;
      }
      // Removed publications read unpublished; the others stay published.
      for (const auto& t : h.tracks) {
        // Read after the update, so the reassigned track counts as DTR_b here, while a removed
        // track is still found under the sid its removal named.
        const std::string id = t.info().current_sid().str();
        const bool removed = std::find(outputs.begin(), outputs.end(), "-" + id) != outputs.end();
        EXPECT_EQ(t.is_published(), !removed) << s.name << " " << id;
      }
      co_await h.stop();
    }());
  }
}

// Every output of an update, however many (they wait in a channel of their own).
Task<std::vector<std::string>> every_output(Harness& h, PublicationUpdates updates) {
  // Collects in rounds until one brings nothing, since a single `drain` sees only what has been
  // passed on so far.
  std::vector<std::string> outputs = co_await h.update(std::move(updates));
  for (;;) {
    co_await settle();
    auto more = h.drain();
    if (more.empty()) co_return outputs;
    outputs.insert(outputs.end(), more.begin(), more.end());
  }
}

// The manager holds at most kMaxRemoteDataTracks publications: the further ones of an update are
// skipped with one warning, and a publisher that unpublishes makes room again.
TEST(RemoteDataTrackManager, ThePublicationsHeldAreBounded) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    Harness h;
    std::vector<std::string> sids;
    PublicationUpdates flood;
    // Two more than the limit, so the warning has to count both skipped tracks in one line.
    for (std::size_t i = 0; i < kMaxRemoteDataTracks + 2; ++i) {
      sids.push_back("DTR_f" + std::to_string(i));
      // The handles run from 1 to 20002, which fits in uint16_t, so no two tracks of this
      // publisher share one.
      flood["flood"].push_back(info(static_cast<uint16_t>(i + 1), sids.back().c_str()));
    }
    auto added = co_await every_output(h, std::move(flood));
    EXPECT_EQ(added.size(), kMaxRemoteDataTracks);
    // The 20000 is written out in the expected text, so this line has to change together with
    // kMaxRemoteDataTracks.
    EXPECT_EQ(capture.sink().matching(kTarget, "skipping 2 data track publications: 20000 are held already").size(), 1u);
    PublicationUpdates other;
    other["carol"].push_back(info(1, "DTR_c"));
    // Passes a copy, because the same update is sent again once there is room.
    auto refused = co_await every_output(h, other);
    EXPECT_TRUE(refused.empty());

    PublicationUpdates gone;
    // Indexing the map creates flood's entry with an empty list, and that unpublishes all its
    // tracks.
    gone["flood"];
    auto removed = co_await every_output(h, std::move(gone));
    EXPECT_EQ(removed.size(), kMaxRemoteDataTracks);
    // The update refused before is accepted now, so a skipped publication leaves nothing behind
    // that would make its sid look known.
    auto taken = co_await every_output(h, std::move(other));
    EXPECT_EQ(taken, (std::vector<std::string>{"+DTR_c"}));
    co_await h.stop();
  }());
}

TEST(RemoteDataTrackManager, SidReassignmentKeepsTheSubscription) {
  run([]() -> Task<void> {
    Harness h;
    auto frames = co_await h.subscribed("DTR_a", 5);
    CO_ASSERT_TRUE(frames.has_value());
    PublicationUpdates u;
    u["bob"].push_back(info(1, "DTR_b"));
    auto outputs = co_await h.update(std::move(u));
    // One output only: the subscription is asked for again under the new sid, with no track added
    // or removed.
    EXPECT_EQ(outputs, (std::vector<std::string>{"sub DTR_b 1"}));
    EXPECT_EQ(h.track("DTR_b")->info().current_sid().str(), "DTR_b");  // the handed-out track sees the new sid
    // Still handle 5, with no new mapping sent: the handle given for DTR_a has to keep leading to
    // the same frame receiver.
    h.input(ri::PacketReceived{packet_bytes(5, FrameMarker::Single, 0, 0, {9})});
    co_await settle();
    auto got = co_await take_frames(*frames);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{9}}));
    co_await h.stop();
  }());
}

TEST(RemoteDataTrackManager, SubscribersShareOneSubscription) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    Harness h;
    PublicationUpdates u;
    u["bob"].push_back(info(1, "DTR_a"));
    (void)co_await h.update(std::move(u));

    // Unknown sid and a zero buffer are refused before anything is sent.
    auto unknown = h.subscribe("DTR_zz");
    auto zero = h.subscribe("DTR_a", 0);
    auto first = h.subscribe("DTR_a", 3);
    // The buffer size of the request that starts the subscription counts. This 64 has no effect,
    // which shows below when `rx_b` lags just like `rx_a`.
    auto second = h.subscribe("DTR_a", 64);
    h.input(ri::UnsubscribeRequest{sid("DTR_a")});  // still pending: unchanged
    co_await settle();
    // Two accepted requests make a single output, since the second joins the subscription that is
    // already pending.
    EXPECT_EQ(h.drain(), (std::vector<std::string>{"sub DTR_a 1"}));
    auto unknown_answer = co_await unknown.recv();
    EXPECT_EQ(unknown_answer->error().internal.text, "Cannot subscribe to unknown track");
    auto zero_answer = co_await zero.recv();
    EXPECT_EQ(zero_answer->error().kind, SubscribeError::Kind::Internal);
    EXPECT_EQ(capture.sink().matching(kTarget, "Unexpected state").size(), 1u);

    std::unordered_map<Handle, DataTrackSid> mapping;
    mapping.emplace(handle(5), sid("DTR_a"));
    // One mapping answers both waiting requests.
    h.input(ri::SfuSubscriberHandles{std::move(mapping)});
    auto a = co_await first.recv();
    auto b = co_await second.recv();
    CO_ASSERT_TRUE(a && a->ok() && b && b->ok());
    auto rx_a = std::move(*a).value();
    auto rx_b = std::move(*b).value();

    // Five frames into a buffer of 3 (rounded up to 4): a reader behind by five misses the oldest.
    for (uint16_t f = 0; f < 5; ++f) h.input(ri::PacketReceived{packet_bytes(5, FrameMarker::Single, f, f, {uint8_t(f)})});
    co_await settle();
    auto lagged = rx_a.try_recv();
    CO_ASSERT_EQ(lagged.index(), 1u);
    EXPECT_EQ(std::get<1>(lagged).kind, runtime::broadcast::RecvError::Kind::Lagged);
    // Five frames were sent and four slots exist, so 5 - 4 = 1 frame was overwritten, the one with
    // payload 0.
    EXPECT_EQ(std::get<1>(lagged).missed, 1u);
    auto got = co_await take_frames(rx_a);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}, {4}}));
    auto before_lag = co_await take_frames(rx_b);
    EXPECT_TRUE(before_lag.empty());  // lagged first too
    auto after_lag = co_await take_frames(rx_b);
    EXPECT_EQ(after_lag.size(), 4u);

    // While active, a new subscriber is answered at once and nothing goes to the service.
    auto third = h.subscribe("DTR_a");
    // No mapping is sent before this wait; if the manager treated the request as a new
    // subscription, the answer would not come.
    auto c = co_await third.recv();
    CO_ASSERT_TRUE(c && c->ok());
    co_await settle();
    EXPECT_TRUE(h.drain().empty());
    co_await h.stop();
  }());
}

TEST(RemoteDataTrackManager, PacketRoutingAndHandleChanges) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    Harness h;
    auto frames = co_await h.subscribed("DTR_a", 5);
    CO_ASSERT_TRUE(frames.has_value());
    // Eleven bytes do not hold a header, so this fails in parsing, before a handle is looked up.
    // The valid packet queued behind it shows that the manager carries on.
    h.input(ri::PacketReceived{SharedBytes(std::vector<uint8_t>(11, 0))});
    h.input(ri::PacketReceived{packet_bytes(5, FrameMarker::Single, 0, 0, {1})});
    // Handle 6 has no track yet: the packet is logged and dropped, not kept for the mapping that
    // comes later.
    h.input(ri::PacketReceived{packet_bytes(6, FrameMarker::Single, 1, 1, {2})});
    co_await settle();
    EXPECT_EQ(capture.sink().matching(kTarget, "Failed to deserialize packet: too short to contain a valid header").size(),
              1u);
    EXPECT_EQ(capture.sink().matching(kTarget, "Unknown subscriber handle 0x6").size(), 1u);
    auto got = co_await take_frames(*frames);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1}}));

    // The service moves the subscription to handle 6: the old handle is unknown from now on.
    std::unordered_map<Handle, DataTrackSid> mapping;
    mapping.emplace(handle(6), sid("DTR_a"));
    // A sid the manager does not know is logged and skipped, and the other entry of the same
    // mapping still takes effect.
    mapping.emplace(handle(9), sid("DTR_nobody"));
    h.input(ri::SfuSubscriberHandles{std::move(mapping)});
    h.input(ri::PacketReceived{packet_bytes(5, FrameMarker::Single, 2, 2, {3})});
    h.input(ri::PacketReceived{packet_bytes(6, FrameMarker::Single, 3, 3, {4})});
    co_await settle();
    EXPECT_EQ(capture.sink().matching(kTarget, "Unknown subscriber handle 0x5").size(), 1u);
    EXPECT_EQ(capture.sink().matching(kTarget, "Unknown track: DTR_nobody").size(), 1u);
    got = co_await take_frames(*frames);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{4}}));

    // Pipeline options reach the running pipeline: with two partial frames allowed, interleaved frames
    // both complete.
    h.input(ri::SetPipelineOptions{sid("DTR_a"), {2}});
    h.input(ri::SetPipelineOptions{sid("DTR_zz"), {2}});
    // Frame 7 uses sequence numbers 10 and 11, frame 8 uses 20 and 21, and both are open before
    // either ends. The frames come out in the order of their Final packets: {1, 2}, then {5, 6}.
    h.input(ri::PacketReceived{packet_bytes(6, FrameMarker::Start, 10, 7, {1})});
    h.input(ri::PacketReceived{packet_bytes(6, FrameMarker::Start, 20, 8, {5})});
    h.input(ri::PacketReceived{packet_bytes(6, FrameMarker::Final, 11, 7, {2})});
    h.input(ri::PacketReceived{packet_bytes(6, FrameMarker::Final, 21, 8, {6})});
    co_await settle();
    EXPECT_EQ(capture.sink().matching(kTarget, "Unknown track DTR_zz, cannot set pipeline options").size(), 1u);
    got = co_await take_frames(*frames);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1, 2}, {5, 6}}));
    co_await h.stop();
  }());
}

TEST(RemoteDataTrackManager, LastSubscriberLeavingUnsubscribesAndResubscribingStartsAfresh) {
  run([]() -> Task<void> {
    Harness h;
    // With no subscription there is nothing to repeat, so a resend stays silent.
    h.input(ri::ResendSubscriptionUpdates{});
    co_await settle();
    EXPECT_TRUE(h.drain().empty());
    {
      // The inner block exists for the lifetime of `frames`: its end destroys the last receiver,
      // and that alone makes the manager unsubscribe, without an UnsubscribeRequest from the test.
      auto frames = co_await h.subscribed("DTR_a", 5);
      CO_ASSERT_TRUE(frames.has_value());
      h.input(ri::ResendSubscriptionUpdates{});
      co_await settle();
      EXPECT_EQ(h.drain(), (std::vector<std::string>{"sub DTR_a 1"}));
    }
    co_await settle();
    EXPECT_EQ(h.drain(), (std::vector<std::string>{"sub DTR_a 0"}));
    // A late packet on the old handle, and a resend after the end: neither may bring the
    // subscription back or cause an output.
    h.input(ri::PacketReceived{packet_bytes(5, FrameMarker::Single, 0, 0, {1})});
    h.input(ri::ResendSubscriptionUpdates{});
    co_await settle();
    EXPECT_TRUE(h.drain().empty());

    auto again = h.subscribe("DTR_a");
    co_await settle();
    // Unlike a subscriber who joins an active subscription, this one makes the manager ask the
    // service again.
    EXPECT_EQ(h.drain(), (std::vector<std::string>{"sub DTR_a 1"}));
    std::unordered_map<Handle, DataTrackSid> mapping;
    // The service is free to pick another handle for the new subscription, so 8 is used instead of
    // 5. Only the packet sent on 8 may arrive.
    mapping.emplace(handle(8), sid("DTR_a"));
    h.input(ri::SfuSubscriberHandles{std::move(mapping)});
    auto answer = co_await again.recv();
    CO_ASSERT_TRUE(answer && answer->ok());
    auto rx = std::move(*answer).value();
    h.input(ri::PacketReceived{packet_bytes(8, FrameMarker::Single, 1, 1, {2})});
    co_await settle();
    auto got = co_await take_frames(rx);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{2}}));
    co_await h.stop();
  }());
}

TEST(RemoteDataTrackManager, RemovalEndsTheSubscriptionAndShutdownAnswersEveryone) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    Harness h;
    auto frames = co_await h.subscribed("DTR_a", 5);
    CO_ASSERT_TRUE(frames.has_value());
    PublicationUpdates u;
    // Bob's empty list removes DTR_a while its subscription is active.
    u["bob"] = {};
    u["carol"].push_back(info(1, "DTR_c"));
    u["carol"].push_back(info(2, "DTR_d"));
    (void)co_await h.update(std::move(u));
    auto end = frames->try_recv();
    CO_ASSERT_EQ(end.index(), 1u);
    EXPECT_EQ(std::get<1>(end).kind, runtime::broadcast::RecvError::Kind::Closed);
    EXPECT_EQ(capture.sink().matching(kTarget, "Track task ended: name=t").size(), 1u);

    // Stays pending on purpose: the mapping sent by the next line names DTR_d only, so shutdown
    // finds a request that still waits for its answer.
    auto pending = h.subscribe("DTR_c");
    auto active = co_await h.subscribed("DTR_d", 7);
    co_await settle();
    h.drain();
    co_await h.stop();
    auto answer = co_await pending.recv();
    // A value has to be there: the manager replies with Disconnected instead of just dropping the
    // sender.
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error().kind, SubscribeError::Kind::Disconnected);
    for (auto& t : h.tracks) EXPECT_FALSE(t.is_published()) << t.info().current_sid().str();
    EXPECT_EQ(capture.sink().matching(kTarget, "Task ended").size(), 1u);
    // An empty result shows that the output channel is closed, so a room waiting in a loop on
    // `next_output` comes to an end.
    auto last = co_await h.parts.handle.next_output();
    EXPECT_FALSE(last.has_value());
  }());
}

// A track task whose last subscriber leaves while the manager's input is kept full must not hold up the
// manager's shutdown.
TEST(RemoteDataTrackManager, ShutdownWithAFullInputChannelEndsWithinASecond) {
  run([]() -> Task<void> {
    Harness h;
    auto frames = co_await h.subscribed("DTR_a", 5);
    CO_ASSERT_TRUE(frames.has_value());
    // The room stops draining: the manager blocks on its 17th output.
    for (int i = 0; i < 17; ++i) {
      h.input(ri::ResendSubscriptionUpdates{});
      // Settling after each input lets the manager take it, so what piles up is its outputs and
      // not its inputs.
      co_await settle();
    }
    // Shutdown waits first in line, and the channel fills up behind it.
    h.input(ri::Shutdown{});
    int queued = 0;
    while (h.parts.handle.handle_input(ri::ResendSubscriptionUpdates{}).ok()) ++queued;
    // The channel holds 16 inputs: the Shutdown and these 15.
    EXPECT_EQ(queued, 15);
    // A sender that waits for room takes the slot the manager frees when it takes the Shutdown.
    auto flood = runtime::spawn([](runtime::mpsc::Sender<RemoteDataTrackInput> tx) -> Task<void> {
      // The sender is a parameter, which the coroutine frame owns. A capture would die with the
      // closure at the end of the spawn statement, while this task runs on.
      for (int i = 0; i < 200; ++i) {
        // Three zero bytes are too short for a packet, so this input only takes up room. `send`
        // gives a value back once the channel is closed, and that ends the loop.
        RemoteDataTrackInput in = ri::PacketReceived{SharedBytes(std::vector<uint8_t>(3, 0))};
        auto refused = co_await tx.send(std::move(in));
        if (refused) co_return;
      }
    }(h.parts.handle.sender()));
    co_await settle();
    frames.reset();  // the track task now wants to send its UnsubscribeRequest and queues behind it
    co_await settle();
    // Started last, when the Shutdown, the flood and the track task are all queued. Reading
    // outputs frees the manager from its blocked send, and it goes on to the Shutdown.
    auto drainer = runtime::spawn([](Harness* harness) -> Task<void> {
      for (;;) {
        auto out = co_await harness->parts.handle.next_output();
        if (!out) co_return;
      }
    }(&h));
    // If the manager waited for the track task while that task waited for room in the manager's
    // input, neither could go on, and this timeout would report it.
    auto ended = co_await runtime::timeout(1s, h.task.join());
    EXPECT_TRUE(ended.ok()) << "the manager did not end within 1 s";
    // Once the manager is gone its channels close, and the helpers end by themselves.
    auto flood_end = co_await runtime::timeout(1s, flood.join());
    auto drainer_end = co_await runtime::timeout(1s, drainer.join());
    EXPECT_TRUE(flood_end.ok() && drainer_end.ok());
  }());
}

// A toy cipher that XORs each byte with the first byte of the iv and accepts key index 3 only, so
// one provider serves both the success and the failure case.
class XorDecryption final : public DataTrackDecryptionProvider {
 public:
  std::string seen_identity;
  std::string debug() const override { return "XorDecryption"; }
  runtime::Outcome<SharedBytes, DecryptionError> decrypt(const EncryptedPayload& payload,
                                                        std::string_view identity) override {
    // Stored before the key check, so the identity is recorded for refused payloads too.
    seen_identity = identity;
    if (payload.key_index != 3) return runtime::Outcome<SharedBytes, DecryptionError>::failure({});
    auto bytes = payload.payload.to_vector();
    for (auto& b : bytes) b ^= payload.iv[0];
    return runtime::Outcome<SharedBytes, DecryptionError>::success(SharedBytes(std::move(bytes)));
  }
};

// Pins the exact debug text, in one line and in the indented alternate layout with its trailing
// comma.
TEST(DataTrackText, SubscribeOptionsInBothLayouts) {
  const DataTrackSubscribeOptions options{16};
  EXPECT_EQ(options.debug(), "DataTrackSubscribeOptions { buffer_size: 16 }");
  velmora_protocol::StringSink alternate({velmora_protocol::TextLayout::Alternate});
  EXPECT_TRUE(options.fmt_debug(alternate).is_ok());
  EXPECT_EQ(alternate.text(), "DataTrackSubscribeOptions {\n    buffer_size: 16,\n}");
}

TEST(DataTrackPipeline, DecryptsOrDropsEncryptedFrames) {
  log::ScopedCapture capture;
  constexpr const char* kPipeline = "velmora_datatrack::remote::pipeline";
  // Goes through serialize and deserialize, so the encryption extension is tested as it travels in
  // a packet.
  auto single = [](std::optional<E2eeExt> e2ee, std::vector<uint8_t> payload) {
    return deserialize(packet_bytes(1, FrameMarker::Single, 0, 0, std::move(payload), e2ee)).value();
  };
  E2eeExt key3;
  key3.key_index = 3;
  key3.iv.fill(0x0F);
  // Differs from `key3` in the index alone, so the drop below can only come from the provider's
  // refusal.
  E2eeExt key4 = key3;
  key4.key_index = 4;

  auto provider = std::make_shared<XorDecryption>();
  DataTrackPipeline encrypted(make_pipeline_options(), provider, "bob");
  // XOR undoes itself: 'h' is 0x68, is sent as 0x67, and 0x67 ^ 0x0F gives 0x68 again.
  auto plain = encrypted.process(single(key3, {0x0F ^ 'h', 0x0F ^ 'i'}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload.to_vector(), (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(provider->seen_identity, "bob");
  EXPECT_FALSE(encrypted.process(single(key4, {1})));
  EXPECT_EQ(capture.sink().matching(kPipeline, "Decryption failed").size(), 1u);
  // With a provider set, an unencrypted frame is dropped and not passed on as it is.
  EXPECT_FALSE(encrypted.process(single(std::nullopt, {1})));
  EXPECT_EQ(capture.sink().matching(kPipeline, "Missing E2EE meta").size(), 1u);

  // Without a provider plain frames pass and encrypted ones never reach the subscribers.
  DataTrackPipeline clear(make_pipeline_options(), nullptr, "bob");
  EXPECT_TRUE(clear.process(single(std::nullopt, {1})));
  EXPECT_FALSE(clear.process(single(key3, {1})));
}

}  // namespace
}  // namespace velmora::data_track
