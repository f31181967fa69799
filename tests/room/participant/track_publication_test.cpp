// Tracks and publications: a track's mute changes and the service's record applied to it, a
// publication built from the service's record, attaching and detaching tracks and what their mute
// changes then reach, a local publication's mute (one notification either way), and a remote
// publication's subscription state with its track hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "member_fixture.h"
#include "room/publication/track_publication.h"
#include "room/track/track.h"

namespace velmora::room {
namespace {

using namespace testing;

class Tracks : public ::testing::Test {
 protected:
  std::shared_ptr<rtc_engine::VxRuntime> vx = rtc_engine::VxRuntime::instance();
};

vp::TrackInfo track_info(std::string sid, int32_t type = 1) {
  vp::TrackInfo info;
  info.sid = std::move(sid);
  info.name = "cam";
  info.type = type;
  info.source = 1;
  info.width = 1280;
  info.height = 720;
  return info;
}

TEST_F(Tracks, NewLocalVideoTrack) {
  auto source = std::make_shared<webrtc::NativeVideoSource>(webrtc::VideoResolution{640, 360}, true);
  LocalVideoTrack a = LocalVideoTrack::create_video_track("", source);
  LocalVideoTrack b = LocalVideoTrack::create_video_track("dide-vovezo", source);
  EXPECT_EQ(a.sid().value, "TR_unknown");
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(b.name(), "dide-vovezo");
  EXPECT_EQ(a.kind(), TrackKind::Video);
  EXPECT_FALSE(a.is_muted());
  EXPECT_EQ(a.source(), TrackSource::Unknown);
  EXPECT_FALSE(a.transceiver().has_value());
  EXPECT_EQ(a.rtc_track().id().size(), 36u);  // a UUID text, fresh for every track
  EXPECT_NE(a.rtc_track().id(), b.rtc_track().id());
  EXPECT_EQ(a.video_source(), source);
}

TEST_F(Tracks, SetMutedTogglesTheNativeTrackAndFiresOneHandlerPerRealChange) {
  NativeVideo native = native_video();
  LocalVideoTrack video("cam", native.track, native.source);
  const Track track(video);
  std::vector<std::string> calls;
  track.on_muted().set([&](Track t) { calls.push_back(std::string("muted ") + (t.same(track) ? "same" : "other")); });
  track.on_unmuted().set([&](Track) { calls.push_back("unmuted"); });

  video.unmute();  // already unmuted: nothing
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(video.is_enabled());

  video.mute();
  EXPECT_TRUE(video.is_muted());
  EXPECT_FALSE(video.is_enabled());
  video.mute();  // again: nothing
  video.unmute();
  EXPECT_TRUE(video.is_enabled());
  EXPECT_EQ(calls, (std::vector<std::string>{"muted same", "unmuted"}));

  track.on_muted().clear();
  video.mute();  // no handler: the native track is still disabled and the flag stored
  EXPECT_FALSE(video.is_enabled());
  EXPECT_TRUE(video.is_muted());
}

TEST_F(Tracks, UpdateInfoAppliesTheRecordButNeverTheMutedFlag) {
  NativeVideo native = native_video();
  LocalVideoTrack video("cam", native.track, native.source);

  vp::TrackInfo info = track_info("TR_abc");
  info.name = "screen";
  info.source = 3;
  info.muted = true;
  info.audio_features = {0, 9, 6};
  video.update_info(info);
  TrackRecord r = video.record();
  EXPECT_EQ(r.sid.value, "TR_abc");
  EXPECT_EQ(r.name, "screen");
  EXPECT_EQ(r.source, TrackSource::ScreenShare);
  EXPECT_FALSE(r.muted);
  EXPECT_EQ(r.audio_features,
            (std::vector<vp::AudioTrackFeature>{vp::AudioTrackFeature::TfStereo, vp::AudioTrackFeature::TfPreconnectBuffer}));

  // A sid of another form is not stored; an unlisted type reads as audio, an unlisted source as Unknown.
  info = track_info("PA_x", 5);
  info.source = 9;
  video.update_info(info);
  r = video.record();
  EXPECT_EQ(r.sid.value, "TR_abc");
  EXPECT_EQ(r.kind, TrackKind::Audio);
  EXPECT_EQ(r.source, TrackSource::Unknown);

  // A data track's record is passed over.
  info = track_info("TR_data", 2);
  info.name = "data";
  video.update_info(info);
  EXPECT_EQ(video.name(), "cam");
}

TEST_F(Tracks, PublicationRecordsWhatTheServiceSaid) {
  NativeVideo native = native_video();
  vp::TrackInfo info = track_info("TR_1");
  info.codecs.resize(1);
  info.codecs[0].layers.resize(2);
  info.audio_features = {1, 7};
  info.packet_trailer_features = {2, 3, 0};
  info.encryption = 7;
  auto made = LocalTrackPublication::create(info, LocalTrack(LocalVideoTrack("cam", native.track, native.source)));
  ASSERT_TRUE(made.ok());
  const LocalTrackPublication& p = made.value();
  EXPECT_EQ(p.sid().value, "TR_1");
  EXPECT_TRUE(p.simulcasted());
  EXPECT_EQ(p.dimension(), (TrackDimension{1280, 720}));
  EXPECT_EQ(p.encryption_type(), vp::EncryptionType::None);
  EXPECT_EQ(p.audio_features(), std::vector<vp::AudioTrackFeature>{vp::AudioTrackFeature::TfNoDtx});
  EXPECT_EQ(p.packet_trailer_features(), (std::vector<vp::PacketTrailerFeature>{vp::PacketTrailerFeature::PtfUserData,
                                                                                vp::PacketTrailerFeature::PtfUserTimestamp}));
  EXPECT_EQ(p.publish_options(), TrackPublishOptions{});  // the defaults until publishing stores its own
  TrackPublishOptions options = desktop_track_publish_options();
  p.update_publish_options(options);
  EXPECT_EQ(p.publish_options(), options);

  // A data track or a sid of another form makes no publication.
  EXPECT_FALSE(RemoteTrackPublication::create(track_info("TR_2", 2), true).ok());
  EXPECT_FALSE(RemoteTrackPublication::create(track_info("XX_2"), true).ok());
}

TEST_F(Tracks, AttachedTracksForwardTheirMuteChangesDetachedOnesDoNot) {
  NativeVideo first = native_video();
  NativeVideo second = native_video();
  LocalVideoTrack a("a", first.track, first.source);
  LocalVideoTrack b("b", second.track, second.source);
  vp::TrackInfo info_b = track_info("TR_b");
  b.update_info(info_b);

  // Only given to the builder: not attached yet.
  auto publication = TrackPublication(LocalTrackPublication::create(track_info("TR_a"), LocalTrack(a)).value());
  int muted = 0;
  publication.on_muted().set([&](TrackPublication p) { muted += p.same(publication) ? 1 : 100; });
  a.mute();
  EXPECT_EQ(muted, 0);
  a.unmute();

  publication.set_track(Track(a));
  a.mute();
  EXPECT_EQ(muted, 1);

  // Replacing the track silences the first one and takes the second one's sid.
  publication.set_track(Track(b));
  EXPECT_EQ(publication.sid().value, "TR_b");
  a.unmute();
  a.mute();
  EXPECT_EQ(muted, 1);
  b.mute();
  EXPECT_EQ(muted, 2);

  publication.set_track(std::nullopt);
  b.unmute();
  b.mute();
  EXPECT_EQ(muted, 2);
}

// Two attaches at once. The first has taken its track but waits for the old track's hook lock (a mute
// of the old track is running in it); a second attach made meanwhile must not end with the first
// track still forwarding to the publication.
TEST_F(Tracks, TwoAttachesAtOnceLeaveOnlyTheLastTrackForwarding) {
  NativeVideo n0 = native_video(), n1 = native_video(), n2 = native_video();
  LocalVideoTrack t0("t0", n0.track, n0.source), t1("t1", n1.track, n1.source), t2("t2", n2.track, n2.source);
  auto publication = TrackPublication(LocalTrackPublication::create(track_info("TR_a"), LocalTrack(t0)).value());
  publication.set_track(Track(t0));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{true};
  std::atomic<int> forwarded{0};
  publication.on_muted().set([&](TrackPublication) {
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
      return;
    }
    ++forwarded;
  });

  std::thread muting([&] { t0.mute(); });
  entered.get_future().wait();
  std::thread first([&] { publication.set_track(Track(t1)); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(publication.track() && publication.track()->same(Track(t1))) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  auto second = std::async(std::launch::async, [&] { publication.set_track(Track(t2)); });
  // Without one attach at a time the second one is through at once; with it, it waits for the first.
  (void)second.wait_for(std::chrono::milliseconds(100));
  release.set_value();
  muting.join();
  first.join();
  second.get();

  ASSERT_TRUE(publication.track() && publication.track()->same(Track(t2)));
  t1.mute();
  EXPECT_EQ(forwarded.load(), 0);
  t2.mute();
  EXPECT_EQ(forwarded.load(), 1);
}

// The server asks for a mute (or unmute) of a local publication: the participant hears of it once,
// whether or not the track's flag had to change.
TEST_F(Tracks, LocalPublicationMuteNotifiesOnceEitherWay) {
  NativeVideo native = native_video();
  LocalVideoTrack video("cam", native.track, native.source);
  auto local = LocalTrackPublication::create(track_info("TR_1"), LocalTrack(video)).value();
  const TrackPublication publication(local);
  publication.set_track(Track(video));
  int muted = 0;
  int unmuted = 0;
  publication.on_muted().set([&](TrackPublication) { ++muted; });
  publication.on_unmuted().set([&](TrackPublication) { ++unmuted; });

  local.mute();
  EXPECT_EQ(muted, 1);
  EXPECT_TRUE(video.is_muted());
  EXPECT_FALSE(video.is_enabled());
  local.mute();  // already muted: still one notification, the track unchanged
  EXPECT_EQ(muted, 2);
  local.unmute();
  EXPECT_EQ(unmuted, 1);
  EXPECT_TRUE(video.is_enabled());

  publication.set_track(std::nullopt);  // without a track only the direct notification
  local.mute();
  EXPECT_EQ(muted, 3);
  EXPECT_FALSE(video.is_muted());
}

TEST_F(Tracks, RemotePublicationSubscriptionStateAndTrackHooks) {
  EXPECT_EQ(RemoteTrackPublication::create(track_info("TR_1"), false).value().subscription_state(),
            SubscriptionState::Unsubscribed);

  RemoteTrackPublication p = RemoteTrackPublication::create(track_info("TR_1"), true).value();
  EXPECT_EQ(p.subscription_state(), SubscriptionState::Requested);
  EXPECT_FALSE(p.is_enabled());
  std::vector<std::string> calls;
  p.events().on_track_attached.set([&](RemoteTrackPublication, RemoteTrack t) { calls.push_back("attached " + t.name()); });
  p.events().on_track_detached.set([&](RemoteTrackPublication, RemoteTrack t) { calls.push_back("detached " + t.name()); });
  p.events().on_subscription_state_changed.set([&](RemoteTrackPublication, SubscriptionState from, SubscriptionState to) {
    calls.push_back("state " + std::to_string(int(from)) + "->" + std::to_string(int(to)));
  });

  p.set_track(std::nullopt);  // nothing held, nothing given: no hook
  EXPECT_TRUE(calls.empty());

  NativeVideo first = native_video();
  NativeVideo second = native_video();
  p.set_track(RemoteTrack(RemoteVideoTrack(rtc_engine::TrackSid{"TR_1"}, "one", first.track)));
  EXPECT_EQ(p.subscription_state(), SubscriptionState::Subscribed);
  EXPECT_TRUE(p.is_enabled());
  p.set_track(
      RemoteTrack(RemoteVideoTrack(rtc_engine::TrackSid{"TR_1"}, "two", second.track)));  // both Subscribed
  p.set_track(std::nullopt);
  EXPECT_EQ(p.subscription_state(), SubscriptionState::Requested);
  EXPECT_EQ(calls, (std::vector<std::string>{"attached one", "state 0->1", "detached one", "attached two",
                                             "detached two", "state 1->0"}));
}

}  // namespace
}  // namespace velmora::room
