// Participant synchronisation and the per-participant events, over scripted sessions on the paused
// clock: each scenario is the event sequence a listener sees, with the members it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "room_fixture.h"
#include "webrtc/native_video_source.h"
#include "runtime/log_capture.h"

namespace velmora::room {
namespace {

using namespace testing;
using Names = std::vector<std::string>;
using velmora_protocol::ParticipantInfo;

// A minimal track record in which the sid alone varies. It serves both for tracks listed in a
// member's record and for local publications built by hand further down.
velmora_protocol::TrackInfo video(std::string sid) {
  velmora_protocol::TrackInfo t;
  t.sid = std::move(sid);
  t.type = 1;
  t.name = "cam";
  return t;
}

// Builds a participant record as the service would send it. A record states the member's whole
// track list, so leaving out tracks means the member has none, not that they are unchanged.
ParticipantInfo member(std::string sid, std::string identity, int32_t state, std::vector<std::string> tracks = {}) {
  ParticipantInfo p;
  p.sid = std::move(sid);
  p.identity = std::move(identity);
  p.state = state;
  for (auto& t : tracks) p.tracks.push_back(video(std::move(t)));
  return p;
}
// States a record can carry. As the scenarios show, kJoined announces a new member, kActive adds
// ParticipantActive on the first such record, and kGone removes the member if it is known.
constexpr int32_t kJoined = 1;
constexpr int32_t kActive = 2;
constexpr int32_t kGone = 3;

// Packs the records into one engine event. Their order in the vector matters, because the room
// works through them in turn and sends a single ParticipantsUpdated for the known members among
// them.
rtc_engine::EngineEvent update(std::vector<ParticipantInfo> infos) {
  return rtc_engine::EngineEvent{rtc_engine::session_event::ParticipantUpdate{std::move(infos)}};
}

// Runs `steps` (each a list of records sent as one update) on a fresh room and gives the events of
// the last step.
struct Scenario {
  std::string what;
  // Each inner list is sent as an update of its own and its events are thrown away. When empty,
  // `step` is the first update the room sees after connecting.
  std::vector<std::vector<ParticipantInfo>> before;
  std::vector<ParticipantInfo> step;
  // Compared as a whole, so a missing, extra or reordered event fails the scenario.
  Names events;
};

TEST(ParticipantSync, UpdatesGiveTheirEventsInOrder) {
  // The default track keeps repeated records of bob identical, so a scenario gets track events
  // just where it changes the list or the sid, or where bob arrives or leaves.
  const auto bob = [](int32_t state, std::vector<std::string> tracks = {"TR_b1"}) {
    return member("PA_bob", "bob", state, std::move(tracks));
  };
  // Differs from the earlier record in name and state, which lets one step show the change event,
  // ParticipantActive and the list in their order.
  auto renamed = bob(kActive);
  renamed.name = "Bob";
  // Two traces. Rejoin: bob is known as PA_bob with TR_b1, and a record for PA_bob2 arrives; the
  // track and the old member go, then the new one connects without tracks. Mixed update: cat, dan
  // and bob arrive in that order; dan is new and is announced first, then cat and bob share one
  // ParticipantsUpdated that keeps their record order.
  const std::vector<Scenario> scenarios = {
      {"unknown and joined: connected, then its track", {}, {bob(kJoined)},
       {"ParticipantConnected(bob)", "TrackPublished(bob)"}},
      {"unknown and already active", {}, {bob(kActive)},
       {"ParticipantConnected(bob)", "ParticipantActive(bob)", "TrackPublished(bob)"}},
      {"becoming active: the change events, active, then the list", {{bob(kJoined)}}, {renamed},
       {"ParticipantNameChanged(bob)", "ParticipantActive(bob)", "ParticipantsUpdated(bob)"}},
      {"still active: no second active", {{bob(kActive)}}, {bob(kActive)}, {"ParticipantsUpdated(bob)"}},
      {"a new track of a known member", {{bob(kActive)}}, {bob(kActive, {"TR_b1", "TR_b2"})},
       {"TrackPublished(bob)", "ParticipantsUpdated(bob)"}},
      {"rejoined under a new sid: the old one leaves first", {{bob(kActive)}}, {member("PA_bob2", "bob", kActive)},
       {"TrackUnpublished(bob)", "ParticipantDisconnected(bob)", "ParticipantConnected(bob)", "ParticipantActive(bob)"}},
      {"disconnected: its tracks go, then the member; not listed", {{bob(kActive)}}, {bob(kGone)},
       {"TrackUnpublished(bob)", "ParticipantDisconnected(bob)"}},
      {"disconnected and unknown: nothing", {}, {bob(kGone)}, {}},
      {"the local participant's record by identity", {{bob(kActive)}}, {member("PA_other", "me", kActive)},
       {"ParticipantsUpdated(me)"}},
      {"two known and one new", {{bob(kActive), member("PA_cat", "cat", kActive)}},
       {member("PA_cat", "cat", kActive), member("PA_dan", "dan", kJoined), bob(kActive)},
       {"ParticipantConnected(dan)", "ParticipantsUpdated(cat,bob)"}},
      {"a record without a participant sid is skipped, the rest applied", {},
       {member("XX_bad", "eve", kActive), member("PA_fay", "fay", kJoined)}, {"ParticipantConnected(fay)"}},
  };
  for (const auto& scenario : scenarios) {
    // Every scenario gets a fresh room, so members and events cannot leak from one row into the
    // next.
    run_paused([&scenario]() -> Task<void> {
      Connected c;
      co_await c.connect();
      for (const auto& before : scenario.before) engine_sends(*c.room, update(before));
      co_await settle();
      // Drops the events of connecting and of the preparing updates, so that what is compared
      // below comes from `step` alone.
      c.take();
      engine_sends(*c.room, update(scenario.step));
      co_await settle();
      EXPECT_EQ(described(*c.events), scenario.events) << scenario.what;
      co_await c.finish();
    });
  }
}

// Follows one member from its first record to its removal and checks the model as well as the
// events: both lookups, the attribute difference, and the sid lookup after each rejoin.
TEST(ParticipantSync, TheModelFollowsTheRecordsAndADisconnectRemovesTheMember) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    auto session = c.room->session();
    auto bob = member("PA_bob", "bob", kActive, {"TR_b1"});
    bob.metadata = "m";
    bob.attributes = {{"k", "v"}};
    engine_sends(*c.room, update({bob}));
    co_await settle();
    auto found = session->remote_participant_by_sid("PA_bob");
    CO_ASSERT(found.has_value());
    EXPECT_EQ(found->metadata(), "m");
    EXPECT_EQ(found->track_publications().size(), 1u);
    // Both lookups have to lead to the same member, not to two equal copies.
    EXPECT_TRUE(session->remote_participant_by_identity("bob")->same(*found));

    // Changes k from v to w and adds x, to set up the removal below. The events of this update are
    // discarded by the take() that follows.
    bob.attributes = {{"k", "w"}, {"x", "y"}};
    engine_sends(*c.room, update({bob}));
    co_await settle();
    std::vector<RoomEvent> events;
    c.take();
    // Leaves k out while x keeps its value. A removed key is reported with an empty string and an
    // unchanged key is not reported, so the difference is exactly k mapped to the empty string.
    bob.attributes = {{"x", "y"}};
    engine_sends(*c.room, update({bob}));
    co_await settle();
    EXPECT_EQ(described(*c.events, &events), (Names{"ParticipantAttributesChanged(bob)", "ParticipantsUpdated(bob)"}));
    const auto& changed = std::get<room_event::ParticipantAttributesChanged>(events[0].value).changed_attributes;
    EXPECT_EQ(changed, (std::map<std::string, std::string>{{"k", ""}}));

    engine_sends(*c.room, update({member("PA_bob", "bob", kGone)}));
    co_await settle();
    // The removal must reach both lookups; an entry left in one of them would still hand out a
    // member that has left.
    EXPECT_FALSE(session->remote_participant_by_identity("bob").has_value());
    EXPECT_FALSE(session->remote_participant_by_sid("PA_bob").has_value());
    EXPECT_TRUE(found->track_publications().empty());  // a held handle stays usable

    // Back under a new sid, then under another one: each sid finds the member only while it is its.
    engine_sends(*c.room, update({member("PA_bob2", "bob", kActive)}));
    // Sent without settling in between, so the second rejoin is handled right after the first. The
    // member's sid goes from PA_bob2 to PA_bob3, and the lookup for PA_bob2 has to end with it.
    engine_sends(*c.room, update({member("PA_bob3", "bob", kActive)}));
    co_await settle();
    EXPECT_FALSE(session->remote_participant_by_sid("PA_bob2").has_value());
    CO_ASSERT(session->remote_participant_by_sid("PA_bob3").has_value());
    EXPECT_TRUE(session->remote_participant_by_sid("PA_bob3")->same(*session->remote_participant_by_identity("bob")));
    co_await c.finish();
  });
}

// The service gives a member a new identity under its sid: the room finds it under the new identity,
// it leaves once, and a member that takes the old identity is another member.
TEST(ParticipantSync, AMemberRenamedUnderItsSidIsFoundByItsNewIdentityAndLeavesOnce) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    auto session = c.room->session();
    // Reads the member list anew at each call and sorts it, because the test does not rely on the
    // order in which remote_participants returns members.
    const auto identities = [&] {
      std::vector<std::string> out;
      for (const auto& p : session->remote_participants()) out.push_back(p.identity().value);
      std::sort(out.begin(), out.end());
      return out;
    };
    engine_sends(*c.room, update({member("PA_bob", "bob", kActive)}));
    // Same sid, new identity. The room must move the existing member to the new key: listing both
    // bob and robert would mean it had been duplicated.
    engine_sends(*c.room, update({member("PA_bob", "robert", kActive)}));
    co_await settle();
    c.take();
    EXPECT_EQ(identities(), Names{"robert"});
    auto robert = session->remote_participant_by_identity("robert");
    // The sid is unchanged by the rename, which tells a renamed member from a replaced one.
    EXPECT_TRUE(robert && robert->sid().value == "PA_bob");
    EXPECT_FALSE(session->remote_participant_by_identity("bob").has_value());

    engine_sends(*c.room, update({member("PA_bob", "robert", kGone)}));
    co_await settle();
    // One departure under the current identity. A leftover entry under bob could produce a second
    // one, here or when bob is used again below.
    EXPECT_EQ(described(*c.events), (Names{"ParticipantDisconnected(robert)"}));
    EXPECT_TRUE(identities().empty());

    // Back under the old identity: one new member, and no second departure of the one that left.
    engine_sends(*c.room, update({member("PA_bob2", "bob", kActive)}));
    co_await settle();
    EXPECT_EQ(described(*c.events), (Names{"ParticipantConnected(bob)", "ParticipantActive(bob)"}));
    EXPECT_EQ(identities(), Names{"bob"});

    // Renamed again, and a newcomer takes the old identity: the renamed member stays.
    engine_sends(*c.room, update({member("PA_bob2", "robert", kActive)}));
    // bob is free again after the rename, so this record with another sid is a new member. It must
    // not be taken for a rejoin of the renamed one, which would disconnect robert.
    engine_sends(*c.room, update({member("PA_new", "bob", kActive)}));
    co_await settle();
    // The rename shows up as an ordinary update of robert; no disconnect comes before bob's
    // arrival.
    EXPECT_EQ(described(*c.events),
              (Names{"ParticipantsUpdated(robert)", "ParticipantConnected(bob)", "ParticipantActive(bob)"}));
    EXPECT_EQ(identities(), (Names{"bob", "robert"}));

    // Renamed by the very record that says it left.
    engine_sends(*c.room, update({member("PA_new", "bobby", kGone)}));
    co_await settle();
    // The record finds the member by PA_new although its identity differs from the stored one, and
    // the departure is reported under the identity the record brings. robert, who has another sid,
    // is not affected.
    EXPECT_EQ(described(*c.events), (Names{"ParticipantDisconnected(bobby)"}));
    EXPECT_EQ(identities(), Names{"robert"});
    co_await c.finish();
  });
}

// Members present in the join response are part of the Connected event itself. Reporting them
// again as ParticipantConnected would make a listener count them twice.
TEST(ParticipantSync, ConnectListsTheMembersAlreadyThereWithoutTheirEvents) {
  run_paused([]() -> Task<void> {
    Connected c;
    // A second record of one identity replaces the first without an event; a record without a
    // participant sid is left out.
    c.script->join_response.other_participants = {member("PA_old", "bob", kActive, {"TR_x"}),
                                                  member("PA_bob", "bob", kActive, {"TR_b1", "TR_b2"}),
                                                  member("bad", "eve", kActive)};
    // Index 1 is the record that survives the duplicate identity. Of its values 1, 99 and 2, the
    // unknown 99 is dropped and the other two keep their order.
    c.script->join_response.other_participants[1].capabilities = {1, 99, 2};
    co_await c.connect();
    std::vector<RoomEvent> events;
    EXPECT_EQ(described(*c.events, &events), (Names{"Connected", "ConnectionStateChanged(Connected)"}));
    const auto& listed = std::get<room_event::Connected>(events[0].value).participants_with_tracks;
    // Three records leave one member: PA_old is replaced by PA_bob, and eve's sid is not a
    // participant sid.
    CO_ASSERT(listed.size() == 1u);
    EXPECT_EQ(listed[0].first.identity().value, "bob");
    EXPECT_EQ(listed[0].first.sid().value, "PA_bob");
    // Both tracks are from the second record; TR_x went away with the record that was replaced.
    EXPECT_EQ(listed[0].second.size(), 2u);
    EXPECT_EQ(listed[0].first.capabilities(),
              (std::vector<velmora_protocol::ClientCapability>{static_cast<velmora_protocol::ClientCapability>(1),
                                                              static_cast<velmora_protocol::ClientCapability>(2)}));
    co_await c.finish();
  });
}

// The room mirrors at most kMaxRemoteRecords members and media tracks together: a further member or
// track is skipped with one warning for the update (or the record), while those already there still
// follow their records, and a departure makes room again.
TEST(ParticipantSync, TheRemoteMembersAndTheirTracksAreBounded) {
  // Declared outside the coroutine, because the warnings are counted after the run has ended.
  velmora::log::ScopedCapture log;
  run_paused([]() -> Task<void> {
    Connected c;
    // Two records short of the bound: one member with a track, the others without.
    c.script->join_response.other_participants.push_back(member("PA_m0", "m0", kActive, {"TR_m0"}));
    for (std::size_t i = 1; i + 3 < kMaxRemoteRecords; ++i)
      c.script->join_response.other_participants.push_back(
          member("PA_m" + std::to_string(i), "m" + std::to_string(i), kActive));
    co_await c.connect();
    auto session = c.room->session();
    // Repeats m0 with the same track and new metadata. It needs no further record, so it must be
    // applied even when the room is full.
    auto m0 = member("PA_m0", "m0", kActive, {"TR_m0"});
    m0.metadata = "still followed";
    // The loop gives m1 to m9996, and m0 with its track counts twice, so 9998 of 10000 records are
    // taken. In this update last becomes number 9999 and TR_l1 number 10000. TR_l2 no longer fits,
    // nor do over and more, while m0 comes after the skipped ones and is still followed.
    engine_sends(*c.room, update({member("PA_last", "last", kActive, {"TR_l1", "TR_l2"}),
                                  member("PA_over", "over", kActive), member("PA_more", "more", kActive), m0}));
    co_await settle();
    // Members alone: m0, the 9996 from the loop and last make 9998. The two records missing to the
    // bound are the tracks TR_m0 and TR_l1.
    EXPECT_EQ(session->remote_participants().size(), kMaxRemoteRecords - 2);
    auto last = session->remote_participant_by_sid("PA_last");
    CO_ASSERT(last.has_value());
    EXPECT_EQ(last->track_publications().size(), 1u);
    EXPECT_FALSE(session->remote_participant_by_identity("over").has_value());
    EXPECT_EQ(session->remote_participant_by_identity("m0")->metadata(), "still followed");
    EXPECT_EQ(session->remote_participant_by_identity("m0")->track_publications().size(), 1u);

    // A member that leaves with its track makes room for two records.
    engine_sends(*c.room, update({member("PA_m0", "m0", kGone)}));
    engine_sends(*c.room, update({member("PA_over", "over", kActive, {"TR_o1"})}));
    // m0 and TR_m0 free two records, and over with TR_o1 takes exactly those two, which brings the
    // room back to its bound.
    co_await settle();
    auto over = session->remote_participant_by_identity("over");
    CO_ASSERT(over.has_value());
    EXPECT_EQ(over->track_publications().size(), 1u);
    co_await c.finish();
  });
  // Exactly one line for over and more together. A warning per skipped member would let a large
  // update flood the log. The track skipped for last has its own line under the participant's
  // target.
  EXPECT_EQ(log.sink().matching(kRoomTarget, "skipping 2 participants: the room mirrors 10000 remote participants "
                                             "and tracks already").size(), 1u);
  EXPECT_EQ(log.sink().matching("velmora::room::participant::remote_participant", "skipping 1 tracks of participant last: the room "
                                             "mirrors 10000 remote participants and tracks already").size(), 1u);
}

// Walks through a full restart in the order the engine reports it: Resuming, Restarting,
// SignalRestarted with the new join, then Restarted. Each stage starts from the state the previous
// one left, so the blocks cannot be reordered.
TEST(ParticipantSync, ReconciliationRestartAndTheNewJoinRebuildTheRoom) {
  log::ScopedCapture capture(log::Level::Info);
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    // cat has a track so that the restart below also has something to unpublish; bob has none, so
    // his removal is a single event.
    engine_sends(*c.room, update({member("PA_bob", "bob", kActive), member("PA_cat", "cat", kActive, {"TR_c1"})}));
    co_await settle();
    c.take();

    // Everyone present: nothing; bob absent: his removal alone.
    engine_sends(*c.room,
                 rtc_engine::EngineEvent{rtc_engine::engine_event::ParticipantReconcile{
                     {rtc_engine::ParticipantIdentity{"bob"}, rtc_engine::ParticipantIdentity{"cat"}}}});
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::ParticipantReconcile{
                              {rtc_engine::ParticipantIdentity{"cat"}}}});
    co_await settle();
    // The first list names both members and causes nothing; the second lacks bob and causes his
    // departure. cat, who is in both, stays.
    EXPECT_EQ(described(*c.events), Names{"ParticipantDisconnected(bob)"});
    auto lines = capture.sink().matching(kTarget, "synthesizing disconnect for absent participant: ");
    CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0].message, "synthesizing disconnect for absent participant: bob");

    // A restart: everyone removed, Reconnecting once (a resumption was already under way), acknowledged.
    auto [resuming_tx, resuming_rx] = runtime::oneshot::channel<std::monostate>();
    engine_sends(*c.room,
                 rtc_engine::EngineEvent{rtc_engine::engine_event::Resuming{std::move(resuming_tx)}});
    auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Restarting{std::move(tx)}});
    co_await settle();
    // The state change and Reconnecting belong to the resumption; the restart adds only cat's
    // removal. Her track goes before she does, as in an ordinary departure.
    EXPECT_EQ(described(*c.events), (Names{"ConnectionStateChanged(Reconnecting)", "Reconnecting", "TrackUnpublished(cat)",
                                           "ParticipantDisconnected(cat)"}));
    // A value waiting in the channel is the room's acknowledgement, which the engine's event
    // carried a sender for. Without one, try_recv would return an error alternative instead.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(rx.try_recv()));
    EXPECT_TRUE(c.room->session()->remote_participants().empty());

    // The new join: the local record (no list), the others announced anew, then the room's update.
    auto join = join_response();
    // The changed name makes the local record visible in the events. It gives
    // ParticipantNameChanged(me) but no ParticipantsUpdated, unlike a room move, where the local
    // record does appear in a list.
    join.participant->name = "Me";
    // The restart emptied the room, so cat arrives as a new member with Connected and Active and
    // there is no old entry to remove first.
    join.other_participants = {member("PA_cat2", "cat", kActive)};
    join.room->metadata = "after the restart";
    auto [tx2, rx2] = runtime::oneshot::channel<std::monostate>();
    engine_sends(*c.room,
                 rtc_engine::EngineEvent{rtc_engine::engine_event::SignalRestarted{join, std::move(tx2)}});
    co_await settle();
    EXPECT_EQ(described(*c.events), (Names{"ParticipantNameChanged(me)", "ParticipantConnected(cat)", "ParticipantActive(cat)",
                                           "RoomMetadataChanged", "RoomUpdated"}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(rx2.try_recv()));

    // Restarted: no local tracks, so only the state change and Reconnected.
    auto [tx3, rx3] = runtime::oneshot::channel<std::monostate>();
    // Members were already rebuilt from the join, so this stage just brings the connection state
    // back and tells the listener.
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Restarted{std::move(tx3)}});
    co_await settle();
    EXPECT_EQ(described(*c.events), (Names{"ConnectionStateChanged(Connected)", "Reconnected"}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(rx3.try_recv()));
    co_await c.finish();
  });
}

// A move is handled as a token refresh, an update of the local member, a reconciliation with the
// new member list, an update of the others, and the new room's record. RoomMoved comes last, when
// the session already describes the new room.
TEST(ParticipantSync, ARoomMoveRefreshesTheTokenReconcilesUpdatesAndReportsTheNewRoomLast) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    engine_sends(*c.room, update({member("PA_bob", "bob", kActive), member("PA_cat", "cat", kActive)}));
    co_await settle();
    c.take();
    velmora_protocol::RoomMovedResponse moved;
    moved.token = "moved-token";
    moved.participant = member("PA_me", "me", kActive);
    moved.participant->metadata = "moved";
    // bob is missing here, cat is known and dan is new. That yields, in order, bob's disconnect,
    // dan's connect and a list with cat alone.
    moved.other_participants = {member("PA_cat", "cat", kActive), member("PA_dan", "dan", kJoined)};
    velmora_protocol::Room room;
    room.sid = "RM_other";
    room.name = "other";
    room.metadata = "m0";
    moved.room = room;
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::RoomMoved{moved}});
    co_await settle();
    std::vector<RoomEvent> events;
    EXPECT_EQ(described(*c.events, &events),
              (Names{"TokenRefreshed", "ParticipantMetadataChanged(me)", "ParticipantsUpdated(me)", "ParticipantDisconnected(bob)",
                     "ParticipantConnected(dan)", "ParticipantsUpdated(cat)", "RoomUpdated", "RoomMoved"}));
    EXPECT_EQ(std::get<room_event::RoomMoved>(events.back().value).room.name, "other");
    // The session's own record has changed too, not just the copy inside the event.
    EXPECT_EQ(c.room->session()->info().sid, "RM_other");
    co_await c.finish();
  });
}

TEST(Restart, ATrackWhosePublishFailsIsLoggedAndReconnectedStillComesAfterIt) {
  log::ScopedCapture capture(log::Level::Error);
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    // A publication as publishing leaves it (the scripted sessions cannot publish, so a republish fails).
    auto source = webrtc::NativeVideoSource::create(webrtc::VideoResolution{64, 64}, true);
    LocalTrack track = LocalVideoTrack::create_video_track("dide-vovezo", source);
    // The publication is built directly from a track record, without a request to the service.
    // Creation returns a result, so it has to be checked before value() is used.
    auto made = LocalTrackPublication::create(video("TR_old"), track);
    CO_ASSERT(made.ok());
    TrackPublication(made.value()).set_track(Track(track));
    // Adding it to the local participant makes the track one that the room tries to republish
    // after a restart.
    Participant(c.room->local_participant()).add_publication(TrackPublication(made.value()));
    c.take();

    auto [tx1, rx1] = runtime::oneshot::channel<std::monostate>();
    // Restarting and Restarted are sent back to back without settling, so the room has to handle
    // them in the order they were queued.
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Restarting{std::move(tx1)}});
    auto [tx2, rx2] = runtime::oneshot::channel<std::monostate>();
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::engine_event::Restarted{std::move(tx2)}});
    co_await settle(100ms);
    // The acknowledgement must come even though the republish failed; otherwise the engine's side
    // of the channel would get no answer because of one bad track.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(rx2.try_recv()));
    // The failure is reported in the log alone: the event sequence is that of a restart without
    // local tracks.
    EXPECT_EQ(described(*c.events), (Names{"ConnectionStateChanged(Reconnecting)", "Reconnecting",
                                           "ConnectionStateChanged(Connected)", "Reconnected"}));
    auto failed = capture.sink().matching(kTarget, "failed to republish track ");
    CO_ASSERT(failed.size() == 1u);
    // rfind with position 0 can match only at the start, so this is a prefix check. The rest of
    // the message is the engine's own error text and is left open.
    EXPECT_EQ(failed[0].message.rfind("failed to republish track dide-vovezo after rtc_engine restarted: engine: ", 0), 0u)
        << failed[0].message;
    // The permissions went out before the room reported itself connected again.
    bool permissions = false;
    for (const auto& r : c.script->requests) {
      if (std::holds_alternative<velmora_protocol::signal_request::SubscriptionPermission>(r)) permissions = true;
    }
    EXPECT_TRUE(permissions);
    co_await c.finish();
  });
}

TEST(ForwardedEvents, SpeakersAreSortedQuietestFirstAndQualityIsMappedForAnyMember) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    engine_sends(*c.room, update({member("PA_a", "a", kActive), member("PA_b", "b", kActive), member("PA_c", "c", kActive)}));
    co_await settle();
    c.take();
    // Level and active are set independently, because the room keeps the level even of a member it
    // does not list as speaking.
    auto speaker = [](std::string sid, float level, bool active) {
      velmora_protocol::SpeakerInfo s;
      s.sid = std::move(sid);
      s.level = level;
      s.active = active;
      return s;
    };
    auto session = c.room->session();
    // Called directly on the session, so the events are there at once and no settling is needed.
    // Levels are a 0.2, b 0.9 and c 0.2: the order becomes a, c, b, with a still ahead of c at
    // equal level. The unknown sid and the malformed one are left out despite being the loudest.
    session->handle_speakers_changed({speaker("PA_a", 0.2f, true), speaker("PA_b", 0.9f, true), speaker("PA_c", 0.2f, true),
                                      speaker("PA_unknown", 1.0f, true), speaker("bad", 1.0f, true)});
    EXPECT_EQ(described(*c.events), Names{"ActiveSpeakersChanged(a,c,b)"});
    auto held = session->active_speakers();
    CO_ASSERT(held.size() == 3u);
    EXPECT_EQ(held[2].identity().value, "b");
    // The level is stored on the member as well, so it can be read without the event.
    EXPECT_FLOAT_EQ(held[2].handle().audio_level(), 0.9f);

    // Every speaker inactive (the local participant among them): an empty list, flags cleared.
    session->handle_speakers_changed({speaker("PA_a", 0.0f, false), speaker("PA_me", 0.5f, false)});
    EXPECT_EQ(described(*c.events), Names{"ActiveSpeakersChanged()"});
    // a was speaking after the first call, so the inactive record must clear the flag rather than
    // merely leave a off the list.
    EXPECT_FALSE(session->remote_participant_by_sid("PA_a")->is_speaking());
    // The local participant is found by its sid like a remote one, and its level is taken over
    // although it is inactive.
    EXPECT_FLOAT_EQ(c.room->local_participant().audio_level(), 0.5f);

    struct Case {
      std::string sid;
      int32_t proto;
      ConnectionQuality quality;
    };
    // Covers the local and a remote member and the four numbers 0 to 3. The unknown value 7 falls
    // back to Poor. It comes last and follows Lost, so the final check on a sees Poor replacing
    // another quality.
    for (const Case& k : {Case{"PA_me", 2, ConnectionQuality::Excellent}, Case{"PA_a", 0, ConnectionQuality::Poor},
                          Case{"PA_a", 1, ConnectionQuality::Good}, Case{"PA_a", 3, ConnectionQuality::Lost},
                          Case{"PA_a", 7, ConnectionQuality::Poor}}) {
      velmora_protocol::ConnectionQualityInfo info;
      info.participant_sid = k.sid;
      info.quality = k.proto;
      session->handle_connection_quality({info});
      std::vector<RoomEvent> events;
      const auto got = described(*c.events, &events);
      CO_ASSERT(got.size() == 1u);
      EXPECT_EQ(std::get<room_event::ConnectionQualityChanged>(events[0].value).quality, k.quality) << k.proto;
    }
    EXPECT_EQ(c.room->local_participant().connection_quality(), ConnectionQuality::Excellent);
    EXPECT_EQ(session->remote_participant_by_sid("PA_a")->connection_quality(), ConnectionQuality::Poor);
    co_await c.finish();
  });
}

TEST(ForwardedEvents, DataChatDtmfTranscriptionsAndStreamHeadersFindTheirSenderOrNot) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    engine_sends(*c.room, update({member("PA_bob", "bob", kActive, {"TR_b1"})}));
    co_await settle();
    c.take();
    auto session = c.room->session();
    std::vector<RoomEvent> events;

    // Data from an identity the room does not know is still delivered, with an empty participant,
    // so that the payload is not lost.
    rtc_engine::session_event::Data from_stranger;
    from_stranger.participant_identity = rtc_engine::ParticipantIdentity{"stranger"};
    static const uint8_t kBytes[] = {1, 2};
  from_stranger.payload = velmora_protocol::SharedBytes::copy_of(kBytes, 2);
    session->handle_data(from_stranger);
    // Carries a sid and no identity, which shows that the sender can be found by either.
    rtc_engine::session_event::Data by_sid;
    by_sid.participant_sid = rtc_engine::ParticipantSid{"PA_bob"};
    session->handle_data(by_sid);
    described(*c.events, &events);
    CO_ASSERT(events.size() == 2u);
    EXPECT_FALSE(std::get<room_event::DataReceived>(events[0].value).participant.has_value());
    EXPECT_EQ(std::get<room_event::DataReceived>(events[1].value).participant->identity().value, "bob");

    // Chat needs a known sender, so the stranger's message is dropped. DTMF may come without any
    // identity, but one that names an unknown member is dropped as well. Four calls therefore give
    // two events.
    session->handle_chat_message({rtc_engine::ParticipantIdentity{"stranger"}, {}});
    session->handle_chat_message({rtc_engine::ParticipantIdentity{"bob"}, {}});
    session->handle_sip_dtmf({std::nullopt, 5, "5"});
    session->handle_sip_dtmf({rtc_engine::ParticipantIdentity{"stranger"}, 6, "6"});
    EXPECT_EQ(described(*c.events), (Names{"ChatMessageReceived", "SipDTMFReceived"}));

    // Transcriptions are forwarded in all four cases and differ in what they are linked to. A
    // stranger gets neither member nor track, even though TR_b1 exists; bob with an unknown or
    // malformed track sid gets the member alone; bob with TR_b1 gets both.
    session->handle_transcription({rtc_engine::ParticipantIdentity{"stranger"}, "TR_b1", {}});
    session->handle_transcription({rtc_engine::ParticipantIdentity{"bob"}, "TR_none", {}});
    session->handle_transcription({rtc_engine::ParticipantIdentity{"bob"}, "TR_b1", {}});
    session->handle_transcription({rtc_engine::ParticipantIdentity{"bob"}, "bad", {}});
    // described refills the vector rather than appending: it held the two data events before, and
    // index 0 is now the first transcription.
    described(*c.events, &events);
    CO_ASSERT(events.size() == 4u);
    // Returns a reference into `events`, valid until the vector is refilled. The const reference
    // keeps the lambda itself alive for the scope.
    const auto& t = [&](std::size_t i) -> const room_event::TranscriptionReceived& {
      return std::get<room_event::TranscriptionReceived>(events[i].value);
    };
    EXPECT_FALSE(t(0).participant.has_value());
    EXPECT_FALSE(t(0).track_publication.has_value());
    EXPECT_TRUE(t(1).participant.has_value());
    EXPECT_FALSE(t(1).track_publication.has_value());
    EXPECT_TRUE(t(2).track_publication.has_value());
    EXPECT_FALSE(t(3).track_publication.has_value());

    rtc_engine::session_event::DataStreamHeader header;
    header.participant_identity = "bob";
    header.header.topic = "vx.rpc_request";
    // This topic belongs to remote calls, and its header gives the listener no event. The same
    // header with the topic files does, so one event is expected from two calls.
    session->handle_data_stream_header(header);
    header.header.topic = "files";
    session->handle_data_stream_header(header);
    EXPECT_EQ(described(*c.events), Names{"StreamHeaderReceived"});
    co_await c.finish();
  });
}

TEST(ForwardedEvents, MuteRequestsForTracksTheRoomDoesNotPublishAreLoggedOnly) {
  log::ScopedCapture capture(log::Level::Warn);
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    c.take();
    // The two refusals differ: "bad" fails as a track sid, while TR_unknown is well formed but
    // matches no local publication. Neither reaches the listener.
    c.room->session()->handle_track_muted("bad", true);
    c.room->session()->handle_track_muted("TR_unknown", true);
    EXPECT_EQ(capture.sink().matching(kTarget, "Invalid track sid in mute request: bad").size(), 1u);
    EXPECT_EQ(capture.sink().matching(kTarget, "Track not found in mute request: TR_unknown").size(), 1u);
    EXPECT_TRUE(c.take().empty());
    co_await c.finish();
  });
}

TEST(ForwardedEvents, AServiceMuteRequestMutesTheLocalPublicationThroughItsChain) {
  run_paused([]() -> Task<void> {
    Connected c;
    co_await c.connect();
    auto source = webrtc::NativeVideoSource::create(webrtc::VideoResolution{64, 64}, true);
    LocalTrack track = LocalVideoTrack::create_video_track("dide-vovezo", source);
    track.update_info(video("TR_mine"));  // (as publishing applies the service's record to the track)
    auto made = LocalTrackPublication::create(video("TR_mine"), track);
    CO_ASSERT(made.ok());
    TrackPublication(made.value()).set_track(Track(track));
    CO_ASSERT(made.value().sid().value == "TR_mine");
    // Registers the publication under TR_mine, the sid by which the mute request looks it up.
    Participant(c.room->local_participant()).add_publication(TrackPublication(made.value()));
    c.take();

    // Sent as an engine event, so the whole path is exercised: room, publication, track, then the
    // listener's event and a request back to the service.
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::TrackMuted{"TR_mine", true}});
    co_await settle(10ms);
    EXPECT_TRUE(track.is_muted());
    EXPECT_EQ(described(*c.events), Names{"TrackMuted(me)"});
    engine_sends(*c.room, rtc_engine::EngineEvent{rtc_engine::session_event::TrackMuted{"TR_mine", false}});
    co_await settle(10ms);
    EXPECT_FALSE(track.is_muted());
    EXPECT_EQ(described(*c.events), Names{"TrackUnmuted(me)"});
    // One mute request each way reached the service.
    int mutes = 0;
    // holds_alternative gives a bool, which adds 1 for each Mute request. One mute and one unmute
    // make 2; more would mean that a change is sent twice.
    for (const auto& r : c.script->requests) mutes += std::holds_alternative<velmora_protocol::signal_request::Mute>(r);
    EXPECT_EQ(mutes, 2);
    co_await c.finish();
  });
}

TEST(RemoteMedia, TheStreamIdAndTheConnectionModePlaceTheTrackWithTheirLogLines) {
  struct Case {
    std::string what;
    // Expected as a participant sid and a second part separated by one bar. Without a bar or with
    // two, the track is refused before either part is examined.
    std::string stream_id;
    std::string native_id;
    bool single_pc;
    std::optional<std::string> mid;
    // What the lookup returns for the mid; empty stands for a mid the room has no track id for.
    std::optional<std::string> recorded;
    // Empty means that the track is dropped.
    std::optional<std::string> placed;  // the track sid
    Names lines;                        // level and message, in order
  };
  // With two connections, a second part starting with TR replaces the native id: TR_s wins,
  // "other" does not, and TRx is chosen but then fails as a sid. With one connection, the second
  // part is not used for the id: mid 0 leads to TR_m, while mid 1 has no record, so the native id
  // is tried with two warnings and then refused with an error.
  const std::vector<Case> cases = {
      {"two connections: a track-sid stream part wins", "PA_a|TR_s", "native", false, {}, {}, "TR_s", {}},
      {"two connections: the native id stays", "PA_a|other", "TR_n", false, {}, {}, "TR_n", {}},
      {"a TR stream part that is no sid", "PA_a|TRx", "TR_n", false, {}, {}, std::nullopt,
       {"error dropping remote track due to invalid TrackSid: track_id=TRx, stream_id=TRx, err=\"TRx\""}},
      {"no bar", "PA_a", "TR_n", false, {}, {}, std::nullopt, {"debug received track with an invalid track_id: \"PA_a\""}},
      {"two bars", "PA_a|TR_s|x", "TR_n", false, {}, {}, std::nullopt,
       {"debug received track with an invalid track_id: \"PA_a|TR_s|x\""}},
      {"one connection: the mid's recorded id", "PA_a|TR_s", "native", true, "0", "TR_m", "TR_m",
       {"debug resolved track_id from mid: mid=0, track_id=TR_m"}},
      {"one connection: an unknown mid, the stream part never used", "PA_a|TR_s", "native", true, "1", {}, std::nullopt,
       {"warn could not resolve track_id for mid=1, using track.id()=native",
        "warn track_id does not start with TR after resolution: track_id=native, stream_id=TR_s",
        "error dropping remote track due to invalid TrackSid: track_id=native, stream_id=TR_s, err=\"native\""}},
      {"one connection without a mid: the native id", "PA_a|x", "TR_n", true, {}, {}, "TR_n", {}},
      {"a participant part that is no sid", "XX|TR_s", "TR_n", false, {}, {}, std::nullopt,
       {"error dropping remote track from an invalid participant sid: \"XX\""}},
  };
  for (const auto& k : cases) {
    log::ScopedCapture capture;
    // The lookup ignores the mid it is asked for and answers with the row's value, so each row
    // decides alone whether the mid resolves.
    auto placed = place_arriving_track(k.stream_id, k.native_id, k.single_pc, k.mid,
                                       [&k](const std::string&) { return k.recorded; });
    EXPECT_EQ(placed ? std::optional<std::string>(placed->track_sid.value) : std::nullopt, k.placed) << k.what;
    if (placed) {
      EXPECT_EQ(placed->participant_sid.value, "PA_a") << k.what;
    }
    Names lines;
    for (const auto& r : capture.sink().records()) {
      // Lines from other parts of the program may reach the same capture and must not count.
      if (r.target != kTarget) continue;
      std::string level(log::level_name(r.level));
      // The cast is needed because std::tolower has undefined behaviour for negative values, which
      // a plain char can hold.
      for (auto& ch : level) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      lines.push_back(level + " " + r.message);
    }
    EXPECT_EQ(lines, k.lines) << k.what;
  }
}

}  // namespace
}  // namespace velmora::room
