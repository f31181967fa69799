// Participants over an engine of a scripted session, on the paused clock: a service record applied to a
// participant (conversions and the callbacks it fires), the encryption status, a remote participant's
// publications following its records, the mute chain up to the service's mute request, the remote
// publication requests and the subscription permissions byte for byte, and the wait that attaches a
// received media track to its publication.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "member_fixture.h"
#include "room/participant/participant.h"
#include "runtime/log_capture.h"

namespace velmora::room {
namespace {

using namespace testing;

// The base record of these tests. Calling it again with the same arguments gives an equal record,
// so a test changes single fields and knows that the rest cannot fire a callback.
vp::ParticipantInfo participant_info(std::string sid = "PA_1", std::string identity = "bob") {
  vp::ParticipantInfo info;
  info.sid = std::move(sid);
  info.identity = std::move(identity);
  info.name = "Bob";
  info.metadata = "m1";
  info.attributes = {{"x", "1"}, {"y", "2"}};
  return info;
}

// Type 1 makes it a video record; the encryption field keeps its default unless a test sets it.
vp::TrackInfo video_info(std::string sid, bool muted = false) {
  vp::TrackInfo info;
  info.sid = std::move(sid);
  info.name = "cam";
  info.type = 1;
  info.width = 1280;
  info.height = 720;
  info.muted = muted;
  return info;
}

// What the room would register: every slot of a remote participant, as lines.
struct Recorder {
  // One line per callback, in the order fired, so one comparison checks which callbacks came,
  // their arguments and their order.
  std::vector<std::string> lines;
  // The handlers keep a pointer to this recorder, so it must stay in place for as long as the
  // participant can still fire.
  void attach(const RemoteParticipant& p) {
    ParticipantEvents& e = p.events();
    e.on_name_changed.set([this](Participant, std::string a, std::string b) { lines.push_back("name " + a + "->" + b); });
    e.on_metadata_changed.set([this](Participant, std::string a, std::string b) { lines.push_back("metadata " + a + "->" + b); });
    e.on_attributes_changed.set([this](Participant, std::map<std::string, std::string> changed) {
      std::string line = "attributes";
      // The map iterates in key order, which makes the line predictable. A removed attribute
      // arrives with an empty value and shows as `x=`.
      for (auto& [k, v] : changed) line += " " + k + "=" + v;
      lines.push_back(line);
    });
    e.on_permission_changed.set([this](Participant, std::optional<vp::ParticipantPermission> p) {
      lines.push_back(std::string("permission ") + (p ? "present" : "absent"));
    });
    e.on_encryption_status_changed.set([this](Participant, bool v) { lines.push_back(std::string("encrypted ") + (v ? "true" : "false")); });
    e.on_track_muted.set([this](Participant, TrackPublication t) { lines.push_back("muted " + t.sid().value); });
    e.on_track_unmuted.set([this](Participant, TrackPublication t) { lines.push_back("unmuted " + t.sid().value); });
    RemoteParticipantEvents& r = p.remote_events();
    // The participant comes as the argument: a copy captured here would keep it alive from its own slot.
    r.on_track_published.set([this](RemoteParticipant owner, RemoteTrackPublication t) {
      // Looks the publication up from inside the callback: the suffix appears if the participant
      // already holds it when the event fires.
      lines.push_back(std::string("published ") + t.sid().value +
                      (owner.get_track_publication(t.sid()) ? " (in map)" : ""));
    });
    r.on_track_unpublished.set([this](RemoteParticipant, RemoteTrackPublication t) { lines.push_back("unpublished " + t.sid().value); });
    r.on_track_subscribed.set([this](RemoteParticipant, RemoteTrackPublication t, RemoteTrack) { lines.push_back("subscribed " + t.sid().value); });
    r.on_track_unsubscribed.set([this](RemoteParticipant, RemoteTrackPublication t, RemoteTrack) { lines.push_back("unsubscribed " + t.sid().value); });
    r.on_track_subscription_failed.set(
        [this](RemoteParticipant, rtc_engine::TrackSid sid, std::string error) {
          lines.push_back("failed " + sid.value + " " + error);
        });
  }
  // Hands over the lines and empties the recorder, so the next expectation sees what happened
  // since this call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST(ParticipantConversions, KindsDetailsAndCapabilities) {
  // Numbers without a kind of their own here, such as 5, 6, 12 and the negative -1, fall back to
  // Standard instead of failing.
  const std::vector<std::pair<int32_t, ParticipantKind>> kinds{
      {0, ParticipantKind::Standard}, {4, ParticipantKind::Agent},     {5, ParticipantKind::Standard},
      {6, ParticipantKind::Standard}, {7, ParticipantKind::Connector}, {8, ParticipantKind::Bridge},
      {12, ParticipantKind::Standard}, {-1, ParticipantKind::Standard}};
  for (auto [number, kind] : kinds) EXPECT_EQ(participant_kind_from_proto(number), kind) << number;
  // Lists treat an unknown number differently from a single kind: it is dropped, not replaced by a
  // default. Three numbers go in and two values come out, here and in the capabilities below.
  EXPECT_EQ(participant_kind_details_from_proto({0, 9, 5}),
            (std::vector<vp::ParticipantKindDetail>{vp::ParticipantKindDetail::CloudAgent, vp::ParticipantKindDetail::Simulation}));
  EXPECT_EQ(client_capabilities_from_proto({2, 3, 1}), (std::vector<vp::ClientCapability>{
                                                           vp::ClientCapability::CapCompressionDeflateRaw,
                                                           vp::ClientCapability::CapPacketTrailer}));
  vp::ParticipantPermission a;
  a.can_publish_sources = {1, 2};
  vp::ParticipantPermission b = a;
  // The same sources in another order. The comparison is by position, so {1, 2} and {2, 1} count
  // as a changed permission.
  b.can_publish_sources = {2, 1};
  EXPECT_TRUE(same_permission(std::nullopt, std::nullopt));
  // An absent permission differs from a present one, while two absent ones are equal.
  EXPECT_FALSE(same_permission(std::nullopt, a));
  EXPECT_TRUE(same_permission(a, a));
  EXPECT_FALSE(same_permission(a, b));
}

class Participants : public ::testing::Test {
 protected:
  // Wraps a test body in connect and finish on the paused clock. A CO_ASSERT that fails inside the
  // body ends the body's own coroutine, so finish still closes the engine.
  template <class F>
  void run(F body) {
    run_paused([&]() -> runtime::Task<void> {
      co_await fixture.connect();
      // connect() has already added the failure; without an engine the body would have nothing to
      // create participants from.
      if (!fixture.engine) co_return;
      co_await body();
      co_await fixture.finish();
    });
  }
  // The recorder is attached after create, so applying the initial record leaves no lines and a
  // test starts with an empty recorder.
  RemoteParticipant remote(bool auto_subscribe = true, std::string sid = "PA_1") {
    auto p = RemoteParticipant::create(*fixture.engine, participant_info(sid), auto_subscribe);
    EXPECT_TRUE(p.has_value());
    recorder.attach(*p);
    return *p;
  }
  EngineFixture fixture;
  // Outlives the participants made inside a body, as their handlers point to it.
  Recorder recorder;
  std::shared_ptr<rtc_engine::VxRuntime> vx = rtc_engine::VxRuntime::instance();
};

TEST_F(Participants, UpdateInfoFiresOneCallbackPerChangedField) {
  run([&]() -> runtime::Task<void> {
    RemoteParticipant p = remote();
    vp::ParticipantInfo info = participant_info();
    // 7 is a known kind, but 9 is no participant state and 40 no disconnect reason; these two fall
    // back to Joining and UnknownReason below.
    info.kind = 7;
    info.state = 9;
    info.disconnect_reason = 40;
    p.update_info(info);  // equal info fields: nothing fires
    EXPECT_EQ(recorder.take(), std::vector<std::string>{});
    // Kind, state and reason were taken over although no line was recorded: the recorder has no
    // callback for them.
    EXPECT_EQ(p.kind(), ParticipantKind::Connector);
    EXPECT_EQ(p.state(), vp::ParticipantState::Joining);
    EXPECT_EQ(p.disconnect_reason(), vp::DisconnectReason::UnknownReason);

    info.name = "Robert";
    info.metadata = "m2";
    // Compared with x=1, y=2 this removes x, changes y and adds z. The callback gets just the
    // differences, hence `x= y=3 z=4`.
    info.attributes = {{"y", "3"}, {"z", "4"}};
    // A default-constructed permission still counts as a change, because before there was none.
    info.permission = vp::ParticipantPermission{};
    p.update_info(info);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"name Bob->Robert", "metadata m1->m2", "attributes x= y=3 z=4",
                                                         "permission present"}));
    // The same record again: the comparison is with the values stored by the last update, so
    // nothing fires, the permission included.
    p.update_info(info);
    EXPECT_EQ(recorder.take(), std::vector<std::string>{});

    info.sid = "XX_2";  // not a participant sid: the record is not applied, its tracks neither
    info.name = "Other";
    // A valid track in a rejected record. It must not appear, which shows that the sid check comes
    // before the tracks are handled.
    info.tracks = {video_info("TR_9")};
    p.update_info(info);
    EXPECT_EQ(p.name(), "Robert");
    EXPECT_EQ(p.sid().value, "PA_1");
    EXPECT_TRUE(p.track_publications().empty());
    co_return;
  });
}

TEST_F(Participants, EncryptionStatusFollowsPublicationsAndData) {
  run([&]() -> runtime::Task<void> {
    RemoteParticipant p = remote();
    // A second handle to the same participant, seen through the base type.
    const Participant any(p);
    vp::TrackInfo encrypted = video_info("TR_e");
    encrypted.encryption = 1;
    vp::TrackInfo plain = video_info("TR_p");

    any.set_data_encryption(true);  // no publication: not encrypted, nothing fires
    // The participant counts as encrypted while it has publications, all of them are encrypted and
    // no unencrypted data came. The encrypted one alone turns it true, the plain one beside it
    // false, and removing the plain one true again.
    p.add_publication(RemoteTrackPublication::create(encrypted, true).value());
    p.add_publication(RemoteTrackPublication::create(plain, true).value());
    // Removed through the base handle: the expected lines hold the status change but no
    // unpublished event.
    Participant(p).remove_publication(rtc_engine::TrackSid{"TR_p"});
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"encrypted true", "encrypted false", "encrypted true"}));

    any.set_data_encryption(false);  // once unencrypted data came, never encrypted again
    // This second call must change nothing: the stored value stays false, and the list below has
    // one line for both calls.
    any.set_data_encryption(true);
    EXPECT_EQ(any.data_encryption(), false);
    EXPECT_FALSE(p.is_encrypted());
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"encrypted false"});

    // Opened just before the call under test, so the count covers that call's warning and not
    // earlier output.
    log::ScopedCapture capture;
    EXPECT_FALSE(any.remove_publication(rtc_engine::TrackSid{"TR_none"}).has_value());
    EXPECT_EQ(count_logs(capture, log::Level::Warn, "could not find publication to remove: TrackSid(\"TR_none\")"), 1u);
    co_return;
  });
}

TEST_F(Participants, RemotePublicationsFollowTheRecords) {
  run([&]() -> runtime::Task<void> {
    // Without automatic subscription, so the new publications below start as Unsubscribed.
    RemoteParticipant p = remote(false);
    vp::ParticipantInfo info = participant_info();
    // Two usable video records, one with a sid lacking the TR_ form and one of type 2. The last
    // two are skipped without an event and do not stop the others.
    info.tracks = {video_info("TR_1"), video_info("TR_2"), video_info("bad"), [] {
                     vp::TrackInfo data = video_info("TR_d");
                     data.type = 2;
                     return data;
                   }()};
    p.update_info(info);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"published TR_1 (in map)", "published TR_2 (in map)"}));
    EXPECT_EQ(p.get_track_publication(rtc_engine::TrackSid{"TR_1"})->subscription_state(),
              SubscriptionState::Unsubscribed);

    // A mute flip reaches the room once and sends nothing; the same record again raises nothing.
    info.tracks = {video_info("TR_1", true), video_info("TR_2")};
    // There is no media track attached yet: the mute state is kept on the publication and fires
    // from there.
    p.update_info(info);
    p.update_info(info);
    info.tracks = {video_info("TR_1", false), video_info("TR_2")};
    p.update_info(info);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"muted TR_1", "unmuted TR_1"}));
    // Gives a request sent by a task the time to be recorded; without the wait the empty list
    // would prove little.
    co_await runtime::sleep(1ms);
    EXPECT_TRUE(fixture.world->requests.empty());

    // A subscribed publication is first unsubscribed, then unpublished; an empty list removes them all.
    NativeVideo native = native_video();
    p.get_track_publication(rtc_engine::TrackSid{"TR_2"})
        ->set_track(RemoteTrack(RemoteVideoTrack(rtc_engine::TrackSid{"TR_2"}, "cam", native.track)));
    // Copied before the list is cleared, to check below that it keeps its two entries while the
    // participant's map becomes empty.
    const auto snapshot = p.track_publications();
    info.tracks.clear();
    p.update_info(info);
    auto lines = recorder.take();  // (the two publications in the map's order)
    // Subscribed TR_2, unpublished TR_1, unsubscribed TR_2 and unpublished TR_2. The size is
    // checked first because lines[0] is read next.
    CO_ASSERT(EQ, lines.size(), 4u);
    EXPECT_EQ(lines[0], "subscribed TR_2");
    lines.erase(lines.begin());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "unpublished TR_1"), 1);
    const auto unsubscribed = std::find(lines.begin(), lines.end(), "unsubscribed TR_2");
    CO_ASSERT(NE, unsubscribed, lines.end());
    // The unsubscribe must stand directly before the unpublish of the same sid. TR_1 may come
    // before or after the pair, so its place is not checked.
    EXPECT_EQ(unsubscribed + 1, std::find(lines.begin(), lines.end(), "unpublished TR_2"));
    // Losing the subscription also switches the media track off.
    EXPECT_FALSE(native.track.enabled());
    EXPECT_TRUE(p.track_publications().empty());
    EXPECT_EQ(snapshot.size(), 2u);  // a snapshot does not follow the map
    p.remove_publication(rtc_engine::TrackSid{"TR_1"});  // not held any more: nothing
    EXPECT_TRUE(recorder.take().empty());
  });
}

// A local track muted and unmuted: one mute request each way at the service, one event each.
TEST_F(Participants, LocalMuteSendsOneRequestAndOneEventEachWay) {
  run([&]() -> runtime::Task<void> {
    LocalParticipant local = LocalParticipant::create(*fixture.engine, participant_info("PA_me", "me"), vp::EncryptionType::None);
    std::vector<std::string> events;
    local.events().on_track_muted.set([&](Participant, TrackPublication t) { events.push_back("muted " + t.sid().value); });
    local.events().on_track_unmuted.set([&](Participant, TrackPublication t) { events.push_back("unmuted " + t.sid().value); });
    NativeVideo native = native_video();
    LocalVideoTrack video("cam", native.track, native.source);
    // Gives the track its sid; the publication below is made from an equal record.
    video.update_info(video_info("TR_1"));
    auto publication = LocalTrackPublication::create(video_info("TR_1"), LocalTrack(video)).value();
    // Publication and track are joined first, and the publication is then added to the
    // participant. Adding it connects mute changes to the room callback and to the service: after
    // its removal below, a mute reaches neither.
    TrackPublication(publication).set_track(Track(video));
    Participant(local).add_publication(TrackPublication(publication));

    // Muted through the track and unmuted through the publication: both ways must end in one
    // request and one event.
    video.mute();
    co_await runtime::sleep(1ms);
    publication.unmute();  // the server's request
    co_await runtime::sleep(1ms);
    // The track is already unmuted here. A repeated unmute is not filtered out, so the
    // expectations hold two equal unmute entries.
    publication.unmute();  // asked again: one request and one event more
    co_await runtime::sleep(1ms);
    EXPECT_EQ(events, (std::vector<std::string>{"muted TR_1", "unmuted TR_1", "unmuted TR_1"}));
    const std::vector<std::string> wire{"2a080a0454525f311001", "2a060a0454525f31", "2a060a0454525f31"};
    std::vector<std::string> sent;
    // Compared in the order recorded, so the mute has to come before the two unmutes.
    for (const auto& r : fixture.world->requests) sent.push_back(hex_of(r));
    EXPECT_EQ(sent, wire);

    // Without a room callback nothing is sent; after the publication left the participant, neither.
    local.events().on_track_muted.clear();
    // With the muted slot empty this neither fires an event nor sends a request; the unmute that
    // follows does both. From three of each the totals reach four.
    video.mute();
    video.unmute();
    // Set again before the removal, so that a missing `late` entry is due to the removal and not
    // to an empty slot.
    local.events().on_track_muted.set([&](Participant, TrackPublication) { events.push_back("late"); });
    Participant(local).remove_publication(rtc_engine::TrackSid{"TR_1"});
    video.mute();
    co_await runtime::sleep(1ms);
    EXPECT_EQ(fixture.world->requests.size(), 4u);  // only the unmute, whose slot was still set
    EXPECT_EQ(events.size(), 4u);

    // A closed engine: the request fails with one error line; the track stays muted.
    Participant(local).add_publication(TrackPublication(publication));
    // The track was left muted above, so it is unmuted while the engine is open; the mute further
    // down is then a real change.
    video.unmute();
    // Closed here in the middle of the test; finish() calls close once more afterwards, so a
    // second close has to be harmless.
    auto closing = fixture.engine->close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    log::ScopedCapture capture;
    // mute() is not awaited and cannot return the error, so the failed request shows up as a log
    // line after the short sleep.
    video.mute();
    co_await runtime::sleep(1ms);
    EXPECT_EQ(count_logs(capture, log::Level::Error, "could not mute track: Connection(\"engine is closed\")"), 1u);
    // The local state is not rolled back when the service could not be told.
    EXPECT_TRUE(video.is_muted());
  });
}

// The requests a remote publication's wishes send, and the subscription permissions, byte for byte.
TEST_F(Participants, RemoteRequestsAndPermissionsOnTheWire) {
  run([&]() -> runtime::Task<void> {
    RemoteParticipant p = remote();
    vp::ParticipantInfo info = participant_info();
    info.tracks = {video_info("TR_1")};
    p.update_info(info);
    // A handle taken before the sid changes. The cases below work through it, and it is used again
    // after the publication has been removed.
    RemoteTrackPublication publication = *p.get_track_publication(rtc_engine::TrackSid{"TR_1"});
    info.sid = "PA_2";  // the requests keep naming the sid the participant had when the track came
    p.update_info(info);

    log::ScopedCapture capture;
    struct Case {
      std::function<void()> wish;
      std::string wire;
    };
    // The wishes run in this order on one publication, so moving a case changes the state in which
    // the later ones start.
    const std::vector<Case> cases{
        {[&] { publication.set_subscribed(false); }, "32140a0454525f311a0c0a0450415f31120454525f31"},
        {[&] { publication.set_subscribed(true); }, "32160a0454525f3110011a0c0a0450415f31120454525f31"},
        {[&] { publication.set_enabled(false); }, "3a0e0a0454525f31180128800a30d005"},
        {[&] { publication.set_video_dimensions({640, 360}); }, "3a0e0a0454525f31180128800530e802"},
        {[&] { publication.set_video_quality(vp::VideoQuality::Low); }, "3a060a0454525f31"},
        {[&] { publication.set_video_quality(vp::VideoQuality::High); }, "3a080a0454525f312002"},
    };
    for (const auto& c : cases) {
      // Emptied before the wish, so the size check proves that this one wish sent exactly one
      // request.
      fixture.world->requests.clear();
      c.wish();
      co_await runtime::sleep(1ms);
      // Ends the body on a mismatch, because reading element 0 of an empty list is undefined.
      CO_ASSERT(EQ, fixture.world->requests.size(), 1u);
      EXPECT_EQ(hex_of(fixture.world->requests[0]), c.wire);
    }
    // The message contains the quality, so the request for Low does not match and the count is
    // one.
    EXPECT_EQ(count_logs(capture, log::Level::Info, "subscriber: sending UpdateTrackSettings to SFU: track=TR_1, quality=Ok(High)"), 1u);

    LocalParticipant local = LocalParticipant::create(*fixture.engine, participant_info("PA_me", "me"), vp::EncryptionType::None);
    fixture.world->requests.clear();
    auto sending = local.send_subscription_permission();
    // The call is awaited to its end and the session records at once, so no sleep is needed before
    // the count.
    co_await std::move(sending);
    {
      // The block limits the lock to the change of the list: it is released before the next
      // co_await, so the mutex is not held across a suspension.
      std::lock_guard lock(local.local()->track_permissions_mutex);
      local.local()->track_permissions.push_back(
          ParticipantTrackPermission{rtc_engine::ParticipantIdentity{"bob"}, {}, true});
    }
    auto sending_again = local.send_subscription_permission();
    co_await std::move(sending_again);
    CO_ASSERT(EQ, fixture.world->requests.size(), 2u);
    EXPECT_EQ(hex_of(fixture.world->requests[0]), "5a020801");
    // The compiler joins the two neighbouring literals into one string.
    EXPECT_EQ(hex_of(fixture.world->requests[1]), "5a0b080112071001" "2203626f62");

    // A removed publication's subscription wish goes nowhere.
    p.remove_publication(rtc_engine::TrackSid{"TR_1"});
    fixture.world->requests.clear();
    // The handle still works after the removal; the wish just no longer reaches a participant that
    // would send it.
    publication.set_subscribed(false);
    co_await runtime::sleep(1ms);
    EXPECT_TRUE(fixture.world->requests.empty());
  });
}

TEST_F(Participants, SubscribedTrackWaitsForItsPublication) {
  run([&]() -> runtime::Task<void> {
    RemoteParticipant p = remote();
    auto pc = vx->pc_factory().create_peer_connection(webrtc::RtcConfiguration{});
    EXPECT_TRUE(pc.ok());
    // Makes a new receive-only video transceiver per call, so the attached tracks do not share
    // one.
    auto transceiver = [&] {
      webrtc::RtpTransceiverInit init;
      init.direction = webrtc::RtpTransceiverDirection::RecvOnly;
      return pc.value().add_transceiver_for_media(webrtc::MediaType::Video, init).value();
    };
    vp::ParticipantInfo info = participant_info();

    // Already there: attached at once; a muted publication's track stays disabled.
    info.tracks = {video_info("TR_now", true)};
    p.update_info(info);
    // Drops the published line, so the later check sees the attachment alone.
    recorder.take();
    NativeVideo now = native_video();
    const runtime::Instant start = runtime::Instant::now();
    auto attaching = p.add_subscribed_media_track(rtc_engine::TrackSid{"TR_now"},
                                                  webrtc::MediaStreamTrack(now.track), transceiver());
    co_await std::move(attaching);
    // The clock is paused and moves only through waits, so equal instants mean that the call found
    // the publication without a wait.
    EXPECT_EQ(runtime::Instant::now(), start);
    auto held = p.get_track_publication(rtc_engine::TrackSid{"TR_now"})->track();
    // Guards the reads through `held` below, which would be undefined on an empty optional.
    CO_ASSERT(TRUE, held.has_value());
    EXPECT_TRUE(held->is_muted());
    EXPECT_FALSE(now.track.enabled());
    EXPECT_TRUE(held->handle().transceiver().has_value());
    EXPECT_EQ(held->handle().record().kind, TrackKind::Video);
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"subscribed TR_now"});

    // Added 4.9 s after the start: attached at the next look, at most 50 ms later.
    NativeVideo late = native_video();
    // Spawned, because the publication has to be added while the wait is running; awaiting it here
    // would run into the 5 s limit.
    auto waiting = runtime::spawn(p.add_subscribed_media_track(
        rtc_engine::TrackSid{"TR_late"}, webrtc::MediaStreamTrack(late.track), transceiver()));
    // 100 ms before the limit, which leaves room for one more look at the 50 ms step.
    co_await runtime::sleep(4900ms);
    // Appended to the list that still holds TR_now: a record without TR_now would unpublish it.
    info.tracks.push_back(video_info("TR_late"));
    p.update_info(info);
    const runtime::Instant added = runtime::Instant::now();
    auto joining = waiting.join();
    co_await std::move(joining);
    EXPECT_LE(runtime::Instant::now() - added, 50ms);
    // Unlike the muted TR_now, this publication is not muted, so its track is on after attaching.
    EXPECT_TRUE(late.track.enabled());
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"published TR_late (in map)", "subscribed TR_late"}));

    // Never added: one error line and one failure call, 5 s after the start.
    log::ScopedCapture capture;
    NativeVideo never = native_video();
    const runtime::Instant begun = runtime::Instant::now();
    auto failing = p.add_subscribed_media_track(rtc_engine::TrackSid{"TR_never"},
                                                webrtc::MediaStreamTrack(never.track), transceiver());
    co_await std::move(failing);
    // Exact equality is possible because the paused clock does not count the time spent computing.
    EXPECT_EQ(runtime::Instant::now() - begun, 5s);
    EXPECT_EQ(count_logs(capture, log::Level::Error, "could not find published track with sid: TrackSid(\"TR_never\")"), 1u);
    // The callback's error text is the sid itself, so the sid stands twice in the line.
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"failed TR_never TR_never"});

    // A video publication cannot take an audio track.
    info.tracks.push_back(video_info("TR_kind"));
    p.update_info(info);
    recorder.take();
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::RecvOnly;
    // The receiver of an audio transceiver supplies a real audio track without a remote peer
    // having to send one.
    auto audio_transceiver = pc.value().add_transceiver_for_media(webrtc::MediaType::Audio, init).value();
    auto audio_track = audio_transceiver.receiver().track();
    CO_ASSERT(TRUE, audio_track.has_value() && audio_track->is_audio());
    auto mismatching =
        p.add_subscribed_media_track(rtc_engine::TrackSid{"TR_kind"}, *audio_track, audio_transceiver);
    co_await std::move(mismatching);
    // The publication exists, so there is no wait for it; the kinds disagree and it stays without
    // a track.
    EXPECT_FALSE(p.get_track_publication(rtc_engine::TrackSid{"TR_kind"})->track().has_value());
    // The mismatch is reported through the same failure callback, with the same text, as a
    // publication that did not come.
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"failed TR_kind TR_kind"});
    pc.value().close();
  });
}

// A participant, its publications and their tracks point at each other only weakly upward: dropping the
// last handles frees them all, without an unpublish. A publication kept past its participant stays
// usable, and its hooks then send nothing.
TEST_F(Participants, MembersAreFreedWithTheirLastHandle) {
  run([&]() -> runtime::Task<void> {
    auto pc = vx->pc_factory().create_peer_connection(webrtc::RtcConfiguration{});
    CO_ASSERT(TRUE, pc.ok());
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::RecvOnly;
    NativeVideo video = native_video();
    // Weak pointers declared outside the block: they can tell afterwards whether the objects are
    // gone without keeping them alive.
    std::weak_ptr<ParticipantInner> participant;
    std::weak_ptr<TrackPublicationInner> publication;
    std::optional<RemoteTrackPublication> kept;
    {
      RemoteParticipant p = remote();
      vp::ParticipantInfo info = participant_info();
      info.tracks = {video_info("TR_1"), video_info("TR_2")};
      p.update_info(info);
      auto attaching = p.add_subscribed_media_track(
          rtc_engine::TrackSid{"TR_1"}, webrtc::MediaStreamTrack(video.track),
          pc.value().add_transceiver_for_media(webrtc::MediaType::Video, init).value());
      // Awaited inside the block, so the attaching coroutine has ended before the handles are
      // dropped.
      co_await std::move(attaching);
      CO_ASSERT(TRUE, p.get_track_publication(rtc_engine::TrackSid{"TR_1"})->track().has_value());
      participant = p.inner();
      // Taken from the publication with an attached track, so the check also covers a reference
      // from the track back to its publication.
      publication = p.get_track_publication(rtc_engine::TrackSid{"TR_1"})->inner();
      // A full handle to the other publication. It outlives the block, and the participant must be
      // freed all the same.
      kept = p.get_track_publication(rtc_engine::TrackSid{"TR_2"});
    }
    // Would fail if a callback slot, a hook or the kept publication still held the participant
    // strongly.
    EXPECT_TRUE(participant.expired());
    EXPECT_TRUE(publication.expired());

    // Starts from an empty list, so whatever is found below came from the orphaned publication.
    fixture.world->requests.clear();
    // These three kinds of wish each send a request while the participant lives, as the cases of
    // the wire test show; here they must return quietly.
    kept->set_subscribed(false);
    kept->set_enabled(false);
    kept->set_video_quality(vp::VideoQuality::Low);
    const TrackPublication any(*kept);
    // Calls the mute hook directly, as it may still be set although its participant is gone.
    any.on_muted().call(any);
    co_await runtime::sleep(10ms);
    EXPECT_TRUE(fixture.world->requests.empty());
    EXPECT_EQ(kept->sid().value, "TR_2");
    pc.value().close();
  });
}

}  // namespace
}  // namespace velmora::room
