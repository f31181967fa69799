// The local manager against a fake service: publishing and its answers, cancellation, unpublishing,
// republishing after a full restart, shutdown, and the track task's frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "co_assert.h"
#include "data/data_track/local/manager.h"
#include "runtime/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "test_handle.h"

namespace velmora::data_track {
namespace {
using namespace std::chrono_literals;
using runtime::Task;
namespace li = local_input;
namespace lo = local_output;

// Must equal the target the manager logs under. With a wrong string the checks for an empty match
// would still pass and prove nothing.
constexpr const char* kTarget = "velmora_datatrack::local::manager";

// One thread and a paused clock make the tests repeatable: tasks switch only where they suspend,
// and sleeps cost no real time. EXPECT is used because ASSERT cannot return from a function that
// has a result.
std::unique_ptr<runtime::Runtime> paused_runtime() {
  auto r = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  EXPECT_TRUE(r.ok()) << r.error;
  return std::move(r.runtime);
}

// Each test gets a runtime of its own. The temporary lives until the end of the full expression,
// so it outlasts block_on.
void run(Task<void> body) { paused_runtime()->block_on(std::move(body)); }

// Lets every ready task run (the paused clock moves on only when all are idle).
Task<void> settle() { co_await runtime::sleep(1ms); }

using testing::handle;

// The sid must start with "DTR_", since the parse result is unwrapped without a check. It sits in
// a shared cell, which lets a record already handed out show a later sid.
DataTrackInfo service_info(uint16_t h, std::string sid) {
  return DataTrackInfo{std::make_shared<SidCell>(DataTrackSid::parse(std::move(sid)).value()), handle(h), "t", false,
                       nullptr, std::nullopt};
}

// The manager running, with the room's ends of its channels.
struct Harness {
  // Must stay declared before the task: members are initialized in this order, and starting the
  // task moves the manager out of parts.
  LocalDataTrackManager::Parts parts;
  runtime::JoinHandle<void> task;

  explicit Harness(std::shared_ptr<DataTrackEncryptionProvider> encryption = nullptr)
      : parts(LocalDataTrackManager::create(std::move(encryption))),
        task(runtime::spawn(LocalDataTrackManager::task(std::move(parts.manager)))) {}

  // Fails when the input channel is full, so bursts of more than 16 inputs need a settle() in
  // between. ASSERT only leaves this function; the test itself carries on.
  void input(LocalDataTrackInput in) { ASSERT_TRUE(parts.input.handle_input(std::move(in))); }

  // Returns before the manager has seen the request. Keep the receiver for as long as the
  // publication should live, because dropping it cancels the publication.
  runtime::oneshot::Receiver<PublishResult> publish(std::string name, std::optional<FrameEncoding> encoding = {},
                                                    SchemaPtr schema = nullptr) {
    auto [tx, rx] = runtime::oneshot::channel<PublishResult>();
    input(li::PublishRequest{DataTrackOptions{std::move(name), std::move(encoding), std::move(schema)}, std::move(tx)});
    // The move is needed: rx is a structured binding, which a return statement does not move by
    // itself.
    return std::move(rx);
  }

  // The outputs waiting now.
  std::vector<LocalDataTrackOutput> drain() {
    std::vector<LocalDataTrackOutput> out;
    for (;;) {
      // Alternative 0 holds an output. Anything else ends the loop, so an empty result does not
      // tell whether the channel is idle or closed.
      auto v = parts.output.receiver().try_recv();
      if (v.index() != 0) return out;
      out.push_back(std::move(std::get<0>(v)));
    }
  }

  // Publishes and confirms a track; the confirmed track.
  Task<LocalDataTrack> publish_confirmed(uint16_t expected_handle, std::string sid) {
    // The output queue must be empty on entry, as the drain below expects just this one request.
    // The caller keeps count of the handles: they rise by one from 1, and a publication the
    // service refused has used one up too.
    auto rx = publish("t");
    co_await settle();
    auto out = drain();
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<lo::SfuPublishRequest>(out.at(0)).handle.value(), expected_handle);
    input(li::SfuPublishResponse{handle(expected_handle), SfuPublishResult::success(service_info(expected_handle, sid))});
    auto result = co_await rx.recv();
    // The outer value() is for the channel, which may close without an answer; the inner one is
    // for the publication, which may have failed.
    co_return std::move(result.value()).value();
  }
};

// Call this only while the manager is running, because the answer is dereferenced unchecked.
Task<std::vector<uint16_t>> query(Harness& h) {
  auto [tx, rx] = runtime::oneshot::channel<std::vector<std::shared_ptr<DataTrackInfo>>>();
  h.input(li::QueryPublished{std::move(tx)});
  auto infos = co_await rx.recv();
  std::vector<uint16_t> handles;
  for (auto& i : *infos) handles.push_back(i->pub_handle.value());
  co_return handles;
}

TEST(LocalDataTrackManager, PublishesWithNewHandlesAndDeliversTheServiceAnswer) {
  run([]() -> Task<void> {
    Harness h;
    auto track = co_await h.publish_confirmed(1, "DTR_one");
    EXPECT_EQ(track.info().current_sid().str(), "DTR_one");

    auto refused = h.publish("second");
    co_await settle();
    auto out = h.drain();
    CO_ASSERT_EQ(out.size(), 1u);
    // This reference points into out, so it must not be used after out is assigned again further
    // down.
    const auto& request = std::get<lo::SfuPublishRequest>(out[0]);
    EXPECT_EQ(request.handle.value(), 2);
    EXPECT_EQ(request.name, "second");
    EXPECT_FALSE(request.uses_e2ee);
    h.input(li::SfuPublishResponse{handle(2), SfuPublishResult::failure({PublishError::Kind::DuplicateName, {}, {}})});
    auto error = co_await refused.recv();
    EXPECT_EQ(error->error().kind, PublishError::Kind::DuplicateName);

    // A failed publication used its handle; only the confirmed track is listed.
    (void)co_await h.publish_confirmed(3, "DTR_three");
    // The track for handle 3 was dropped at once, yet it is still listed, and the drain below
    // finds no unpublish request: dropping the object does not end the publication.
    auto listed1 = co_await query(h);
    EXPECT_EQ(listed1, (std::vector<uint16_t>{1, 3}));

    // An inconsistent request is answered at once and sends nothing.
    auto bad = h.publish("bad", FrameEncoding{FrameEncodingKind::Protobuf, ""});
    auto bad_result = co_await bad.recv();
    EXPECT_EQ(bad_result->error().kind, PublishError::Kind::InvalidSchema);
    // Protobuf is one of the encodings that cannot go without a schema, and none was passed.
    EXPECT_EQ(bad_result->error().schema_error, SchemaError::MissingSchemaId);
    co_await settle();
    EXPECT_TRUE(h.drain().empty());

    // Frames of the track leave as packets of one frame each.
    std::vector<uint8_t> bytes(16000, 7);
    EXPECT_TRUE(track.try_push(DataTrackFrame{SharedBytes(bytes), std::nullopt}));
    co_await settle();
    out = h.drain();
    CO_ASSERT_EQ(out.size(), 1u);
    const auto& packets = std::get<lo::PacketsAvailable>(out[0]).packets;
    CO_ASSERT_EQ(packets.size(), 2u);
    // The two packets make 16024 bytes for a frame of 16000, so 24 bytes are overhead. At 12 bytes
    // per packet, the first carries 15988 bytes of the frame and the second the last 12.
    EXPECT_EQ(packets[0].size(), 16000u);
    EXPECT_EQ(packets[1].size(), 24u);
    h.input(li::Shutdown{});
    (void)co_await h.task.join();
  }());
}

TEST(LocalDataTrackManager, UnknownHandlesAndCancellation) {
  run([]() -> Task<void> {
    // Set up before the harness so that it catches the manager's first records and is destroyed
    // after the harness.
    log::ScopedCapture capture;
    Harness h;
    // A confirmation nobody waits for is withdrawn; unpublishing an unknown handle still tells the service.
    h.input(li::SfuPublishResponse{handle(40), SfuPublishResult::success(service_info(40, "DTR_x"))});
    h.input(li::UnpublishRequest{handle(41)});
    h.input(li::PublishCancelled{handle(2)});
    co_await settle();
    auto out = h.drain();
    // Three inputs give two outputs: cancelling the unknown handle 2 leaves only a log line.
    CO_ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<lo::SfuUnpublishRequest>(out[0]).handle.value(), 40);
    EXPECT_EQ(std::get<lo::SfuUnpublishRequest>(out[1]).handle.value(), 41);
    EXPECT_EQ(capture.sink().matching(kTarget, "No descriptor for 0x2").size(), 1u);
    EXPECT_TRUE(capture.sink().matching(kTarget, "0x28").empty());  // nothing logged for handle 40

    // The publisher stops waiting: the publication is cancelled, and the late confirmation withdrawn.
    {
      // The inner scope is what cancels: rx is destroyed at its end, after the request has already
      // gone out to the service.
      auto rx = h.publish("gone");
      co_await settle();
      EXPECT_EQ(h.drain().size(), 1u);
    }
    // Gives the manager time to notice the dropped receiver, so that the confirmation really
    // arrives after the cancellation.
    co_await settle();
    h.input(li::SfuPublishResponse{handle(1), SfuPublishResult::success(service_info(1, "DTR_gone"))});
    co_await settle();
    out = h.drain();
    // One unpublish request covers both steps; cancellation and late confirmation do not each send
    // their own.
    CO_ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<lo::SfuUnpublishRequest>(out[0]).handle.value(), 1);
    EXPECT_TRUE(capture.sink().matching(kTarget, "No descriptor for 0x1").empty());
    h.input(li::Shutdown{});
    (void)co_await h.task.join();
  }());
}

TEST(LocalDataTrackManager, UnpublishEndsTheTrackTask) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    Harness h;
    auto track = co_await h.publish_confirmed(1, "DTR_u");
    h.input(li::UnpublishRequest{handle(1)});
    co_await settle();
    auto out = h.drain();
    CO_ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<lo::SfuUnpublishRequest>(out[0]).handle.value(), 1);
    EXPECT_EQ(capture.sink().matching(kTarget, "Track task ended: sid=DTR_u").size(), 1u);
    // The push is refused because the track's task is gone. This differs from the time before a
    // republished track is confirmed, when pushes are accepted and the frames vanish.
    EXPECT_FALSE(track.try_push(DataTrackFrame{SharedBytes({1}), std::nullopt}));
    EXPECT_TRUE((co_await query(h)).empty());

    // The service's unpublish ends a track too, with no output.
    auto second = co_await h.publish_confirmed(2, "DTR_v");
    h.input(li::SfuUnpublishResponse{handle(2)});
    co_await settle();
    // After an UnpublishRequest the service has to be told; here the news came from the service,
    // so nothing is sent back.
    EXPECT_TRUE(h.drain().empty());
    EXPECT_EQ(capture.sink().matching(kTarget, "Track task ended: sid=DTR_v").size(), 1u);
    h.input(li::Shutdown{});
    (void)co_await h.task.join();
  }());
}

TEST(LocalDataTrackManager, RepublishAfterAFullRestart) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    Harness h;
    auto first = co_await h.publish_confirmed(1, "DTR_a");
    auto second = co_await h.publish_confirmed(2, "DTR_b");
    auto pending = h.publish("pending");
    co_await settle();
    // Throws away the publish request of the pending track, so that the next drain holds only what
    // the republishing sends.
    h.drain();

    h.input(li::RepublishTracks{});
    auto answer = co_await pending.recv();
    // Only confirmed tracks are published again, under their old handles 1 and 2. The pending one
    // is answered with an error, and its publisher has to ask anew.
    EXPECT_EQ(answer->error().kind, PublishError::Kind::Disconnected);
    co_await settle();
    auto out = h.drain();
    std::vector<uint16_t> republished;
    for (auto& o : out) republished.push_back(std::get<lo::SfuPublishRequest>(o).handle.value());
    // The order in which tracks are republished is not part of what is tested, hence the sort.
    std::sort(republished.begin(), republished.end());
    EXPECT_EQ(republished, (std::vector<uint16_t>{1, 2}));

    // Frames vanish until the service confirms again, and use up no frame number.
    EXPECT_TRUE(first.try_push(DataTrackFrame{SharedBytes({1}), std::nullopt}));
    co_await settle();
    EXPECT_TRUE(h.drain().empty());

    h.input(li::SfuPublishResponse{handle(1), SfuPublishResult::success(service_info(1, "DTR_a2"))});
    co_await settle();
    EXPECT_EQ(capture.sink().matching(kTarget, "Track 0x1 republished").size(), 1u);
    EXPECT_EQ(first.info().current_sid().str(), "DTR_a2");  // the publisher's record sees the new sid
    EXPECT_TRUE(first.try_push(DataTrackFrame{SharedBytes({2}), std::nullopt}));
    co_await settle();
    out = h.drain();
    CO_ASSERT_EQ(out.size(), 1u);
    auto packet = deserialize(SharedBytes(std::get<lo::PacketsAvailable>(out[0]).packets.at(0))).value();
    EXPECT_EQ(packet.header.frame_number, 0);

    // A failed republication ends the track's task and forgets it.
    h.input(li::SfuPublishResponse{handle(2), SfuPublishResult::failure({PublishError::Kind::NotAllowed, {}, {}})});
    co_await settle();
    EXPECT_EQ(capture.sink().matching(kTarget, "Republish failed for track 0x2").size(), 1u);
    EXPECT_EQ(capture.sink().matching(kTarget, "Track task ended: sid=DTR_b").size(), 1u);
    auto listed2 = co_await query(h);
    EXPECT_EQ(listed2, (std::vector<uint16_t>{1}));

    // A repeated confirmation of an active track keeps it.
    h.input(li::SfuPublishResponse{handle(1), SfuPublishResult::success(service_info(1, "DTR_a3"))});
    co_await settle();
    EXPECT_EQ(capture.sink().matching(kTarget, "Track 0x1 already active").size(), 1u);
    auto listed3 = co_await query(h);
    EXPECT_EQ(listed3, (std::vector<uint16_t>{1}));
    // A frame still getting through shows that the repeated confirmation did not stop the running
    // track task.
    EXPECT_TRUE(first.try_push(DataTrackFrame{SharedBytes({3}), std::nullopt}));
    co_await settle();
    EXPECT_EQ(h.drain().size(), 1u);
    h.input(li::Shutdown{});
    (void)co_await h.task.join();
  }());
}

TEST(LocalDataTrackManager, ShutdownWaitsForTrackTasksAndAnswersPendingPublications) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    auto h = std::make_unique<Harness>();
    auto track = co_await h->publish_confirmed(1, "DTR_s");
    auto pending = h->publish("p");
    co_await settle();
    { auto released = std::move(h->parts.input); }  // releasing the input handle offers Shutdown
    auto answer = co_await pending.recv();
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error().kind, PublishError::Kind::Disconnected);
    auto joined = co_await h->task.join();
    EXPECT_TRUE(joined.ok());
    auto records = capture.sink().records();
    // Gives the position of the first record with this text, or records.size() if there is none.
    auto at = [&](std::string_view text) {
      return std::find_if(records.begin(), records.end(), [&](const log::Record& r) { return r.message == text; }) -
             records.begin();
    };
    CO_ASSERT_LT(at("Track task ended: sid=DTR_s"), static_cast<long>(records.size()));
    // Needed before the order check: if "Task ended" were missing, its position would be
    // records.size() and the comparison below would pass anyway.
    CO_ASSERT_LT(at("Task ended"), static_cast<long>(records.size()));
    EXPECT_LT(at("Track task ended: sid=DTR_s"), at("Task ended"));
    // The manager's channels are released: the output ends.
    h->drain();
    // Outputs still queued would be handed out before the end of the channel, which is why the
    // queue is drained first.
    EXPECT_FALSE(co_await h->parts.output.next_output());
  }());
}

TEST(LocalDataTrackManager, HandlesRunOutAt65535) {
  run([]() -> Task<void> {
    Harness h;
    // Holds on to the receivers, since dropping one would cancel its publication.
    std::vector<runtime::oneshot::Receiver<PublishResult>> waiting;
    // The counter is wider than a handle because a 16-bit one could never exceed 65535 and the
    // loop would not end.
    for (uint32_t i = 1; i <= 65535; ++i) {
      waiting.push_back(h.publish("t"));
      // Batches of 8 stay below the 16 places of the input and output channels. As 65535 is 8
      // times 8191 plus 7, the last seven requests are left for the settle() after the loop.
      if (i % 8 == 0) {
        co_await settle();
        h.drain();
      }
    }
    co_await settle();
    auto out = h.drain();
    CO_ASSERT_FALSE(out.empty());
    EXPECT_EQ(std::get<lo::SfuPublishRequest>(out.back()).handle.value(), 65535);
    // The second attempt shows that the limit holds and the count does not wrap round to handles
    // already in use.
    for (int i = 0; i < 2; ++i) {
      auto rx = h.publish("one too many");
      auto answer = co_await rx.recv();
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->error().kind, PublishError::Kind::LimitReached);
    }
    co_await settle();
    EXPECT_TRUE(h.drain().empty());
    h.input(li::Shutdown{});
    (void)co_await h.task.join();
    for (auto& rx : waiting) {
      auto answer = co_await rx.recv();
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->error().kind, PublishError::Kind::Disconnected);
    }
  }());
}

TEST(LocalDataTrackManager, FullChannelsLoseInputsAndWholeFrames) {
  run([]() -> Task<void> {
    log::ScopedCapture capture;
    Harness h;
    auto track = co_await h.publish_confirmed(1, "DTR_f");
    // The room does not drain: 16 frames fill the output, the 17th is dropped whole.
    for (int i = 0; i < 17; ++i) {
      // A push succeeds even for the 17th frame, because the loss happens later, when the track's
      // task finds the output full. At 20000 bytes each frame makes two packets but takes one
      // place in the channel.
      EXPECT_TRUE(track.try_push(DataTrackFrame{SharedBytes(std::vector<uint8_t>(20000, 1)), std::nullopt}));
      co_await settle();
    }
    EXPECT_EQ(capture.sink().matching(kTarget, "Cannot send packets to transport: no available capacity").size(), 1u);
    auto out = h.drain();
    CO_ASSERT_EQ(out.size(), 16u);
    for (auto& o : out) EXPECT_EQ(std::get<lo::PacketsAvailable>(o).packets.size(), 2u);
    // The next frame gets the number after the dropped one: the receiver sees the gap.
    EXPECT_TRUE(track.try_push(DataTrackFrame{SharedBytes({1}), std::nullopt}));
    co_await settle();
    out = h.drain();
    CO_ASSERT_EQ(out.size(), 1u);
    // Frames 0 to 15 were delivered and number 16 went to the dropped one, so this frame is 17.
    EXPECT_EQ(deserialize(SharedBytes(std::get<lo::PacketsAvailable>(out[0]).packets[0])).value().header.frame_number, 17);

    // The input channel holds 16; while the manager waits on a full output, further inputs are refused.
    for (int i = 0; i < 16; ++i) (void)h.parts.input.handle_input(li::UnpublishRequest{handle(100)});
    co_await settle();
    runtime::Outcome<void, Error> refused = runtime::Outcome<void, Error>::success();
    // Nothing in this loop suspends, so the manager cannot take inputs meanwhile, and the refusal
    // comes once the 16 places are taken, well within 40 tries.
    for (int i = 0; i < 40 && refused.ok(); ++i) refused = h.parts.input.handle_input(li::UnpublishRequest{handle(100)});
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "Failed to handle input event");
    EXPECT_EQ(refused.error().cause, "no available capacity");
    // The room drains again; the manager works through the queue and ends on Shutdown.
    auto drainer = runtime::spawn([](Harness* harness) -> Task<void> {
      for (;;) {
        auto out = co_await harness->parts.output.next_output();
        if (!out) co_return;
      }
    }(&h));
    // Sent through the waiting sender because handle_input would be refused while the queue is
    // full, and the manager would never see the Shutdown.
    LocalDataTrackInput shutdown = li::Shutdown{};
    (void)co_await h.parts.input.sender().send(std::move(shutdown));
    // The second is counted on the paused clock, so a manager that hangs fails the test quickly
    // instead of blocking it.
    auto ended = co_await runtime::timeout(1s, h.task.join());
    EXPECT_TRUE(ended.ok());
    (void)co_await drainer.join();
  }());
}

}  // namespace
}  // namespace velmora::data_track
