// Publishing and unpublishing a local track through the engine of a scripted session, on the paused
// clock: the desktop track's road (the request, the send-only transceiver with its one encoding and its
// H.264 preferences, the sender's degradation preference, negotiation, registration and announcement),
// a muted track that stays muted, the packet-trailer set-up, the add-track exchange's failures (the
// 10 s limit counted from the hand-over, a second publish of a waiting track, a cancelled wait, a
// closed engine), and unpublishing with a later republish.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "member_fixture.h"
#include "room/participant/participant.h"

namespace velmora::room {
namespace {

using namespace testing;

class Publishing : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    run_paused([&]() -> runtime::Task<void> {
      co_await fixture.connect();
      if (!fixture.engine) co_return;
      vp::ParticipantInfo me;
      me.sid = "PA_me";
      me.identity = "desktop";
      local.emplace(LocalParticipant::create(*fixture.engine, me, vp::EncryptionType::None));
      local->on_local_track_published().set([this](LocalParticipant, LocalTrackPublication p) {
        announced.push_back("published " + p.sid().value + (local->get_track_publication(p.sid()) ? " (in map)" : ""));
      });
      local->on_local_track_unpublished().set(
          [this](LocalParticipant, LocalTrackPublication p) { announced.push_back("unpublished " + p.sid().value); });
      co_await body();
      local.reset();
      co_await fixture.finish();
    });
  }
  LocalVideoTrack desktop_track(uint32_t width = 1920, uint32_t height = 1080) {
    return LocalVideoTrack::create_video_track(
        "dide-vovezo",
        std::make_shared<webrtc::NativeVideoSource>(webrtc::VideoResolution{width, height}, true));
  }
  runtime::Task<RoomResult<LocalTrackPublication>> publish(LocalVideoTrack track,
                                                           TrackPublishOptions options = desktop_track_publish_options()) {
    auto publishing = local->publish_track(LocalTrack(std::move(track)), std::move(options));
    co_return co_await std::move(publishing);
  }

  EngineFixture fixture;
  std::optional<LocalParticipant> local;
  std::vector<std::string> announced;
};

// The payload types of the offer's video section and their rtpmap and fmtp lines.
struct VideoSection {
  std::vector<std::string> payload_types;
  std::vector<std::string> lines;
};
VideoSection video_section(const std::string& sdp) {
  VideoSection section;
  std::istringstream in(sdp);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      inside = line.starts_with("m=video");
      if (inside) {
        std::istringstream words(line);
        std::string word;
        for (int i = 0; words >> word; ++i)
          if (i >= 3) section.payload_types.push_back(word);
      }
    } else if (inside && (line.starts_with("a=rtpmap:") || line.starts_with("a=fmtp:") || line.starts_with("a=sendonly"))) {
      section.lines.push_back(line);
    }
  }
  return section;
}

TEST_F(Publishing, DesktopTrackTravelsTheWholeRoad) {
  run([&]() -> runtime::Task<void> {
    log::ScopedCapture capture;
    LocalVideoTrack track = desktop_track();
    const std::string cid = track.rtc_track().id();
    auto published_task = publish(track);
    auto published = co_await std::move(published_task);
    CO_ASSERT(TRUE, published.ok());
    const LocalTrackPublication& publication = published.value();

    // One add-track request, the track's own id as its cid.
    const auto adds = fixture.world->requests_of<vp::signal_request::AddTrack>();
    CO_ASSERT(EQ, adds.size(), 1u);
    EXPECT_EQ(adds[0].value.cid, cid);
    EXPECT_EQ(adds[0].value.source, static_cast<int32_t>(TrackSource::ScreenShare));
    EXPECT_EQ(adds[0].value.layers.size(), 1u);
    EXPECT_TRUE(adds[0].value.simulcast_codecs.empty());

    // The track took the service's record and holds its send-only transceiver.
    EXPECT_EQ(track.sid().value, "TR_1");
    EXPECT_EQ(publication.sid().value, "TR_1");
    EXPECT_EQ(track.source(), TrackSource::ScreenShare);
    auto transceiver = track.transceiver();
    CO_ASSERT(TRUE, transceiver.has_value());
    EXPECT_EQ(transceiver->direction(), webrtc::RtpTransceiverDirection::SendOnly);
    const webrtc::RtpParameters parameters = transceiver->sender().parameters();
    CO_ASSERT(EQ, parameters.encodings.size(), 1u);
    EXPECT_EQ(parameters.encodings[0].max_bitrate, 3'000'000u);
    EXPECT_EQ(parameters.encodings[0].max_framerate, 20.0);
    EXPECT_EQ(parameters.degradation_preference, webrtc::DegradationPreference::MaintainResolution);
    EXPECT_EQ(count_logs(capture, log::Level::Debug, "Set degradation preference to MaintainResolution for video track (height=1080)"), 1u);
    EXPECT_EQ(fixture.world->publisher->state().max_send_bitrate, 3'000'000u);
    EXPECT_TRUE(track.rtc_track().enabled());
    EXPECT_FALSE(track.packet_trailer_handler().has_value());

    // Registered, announced once (already in the map), options kept, negotiation asked for.
    EXPECT_EQ(announced, std::vector<std::string>{"published TR_1 (in map)"});
    EXPECT_EQ(publication.publish_options(), desktop_track_publish_options());
    EXPECT_TRUE(publication.track().has_value() && publication.track()->same(LocalTrack(track)));
    co_await runtime::sleep(1ms);
    EXPECT_EQ(fixture.world->negotiations, 1);
    const auto sync = local->published_tracks_for_sync();
    CO_ASSERT(EQ, sync.size(), 1u);
    EXPECT_EQ(sync[0].cid, cid);
    EXPECT_EQ(sync[0].track->sid, "TR_1");
    EXPECT_TRUE(fixture.world->pending->size() == 0);

    // The codec preferences: only H.264 (with the retransmission entries the library pairs with it),
    // the constrained-baseline 42e01f entry first.
    auto offering = fixture.world->publisher->peer_connection().create_offer(webrtc::OfferOptions{});
    auto offer = co_await std::move(offering);
    CO_ASSERT(TRUE, offer.ok());
    const VideoSection video = video_section(offer.value().to_string());
    CO_ASSERT(TRUE, !video.payload_types.empty());
    const std::string first = video.payload_types[0];
    bool first_is_baseline = false;
    for (const auto& line : video.lines) {
      if (line.starts_with("a=rtpmap:")) {
        EXPECT_TRUE(line.ends_with(" H264/90000") || line.ends_with(" rtx/90000")) << line;
      }
      if (line.starts_with("a=fmtp:" + first + " ")) first_is_baseline = line.find("profile-level-id=42e01f") != std::string::npos;
    }
    EXPECT_TRUE(first_is_baseline);
  });
}

// A muted track is published muted and its media stays off (also when published again).
TEST_F(Publishing, MutedTrackStaysMuted) {
  run([&]() -> runtime::Task<void> {
    LocalVideoTrack track = desktop_track();
    track.mute();
    auto published_task = publish(track);
    auto published = co_await std::move(published_task);
    CO_ASSERT(TRUE, published.ok());
    EXPECT_TRUE(fixture.world->requests_of<vp::signal_request::AddTrack>().at(0).value.muted);
    EXPECT_TRUE(track.is_muted());
    EXPECT_FALSE(track.rtc_track().enabled());

    auto removed = local->unpublish_track(published.value().sid());
    CO_ASSERT(TRUE, removed.ok());
    auto again_task = publish(track);
    auto again = co_await std::move(again_task);
    CO_ASSERT(TRUE, again.ok());
    EXPECT_FALSE(track.rtc_track().enabled());
  });
}

TEST_F(Publishing, PacketTrailerHandlerOnlyWhenAskedFor) {
  run([&]() -> runtime::Task<void> {
    struct TimingSink final : webrtc::PublishTimingObserver {
      void on_publish_timing(const webrtc::TrailerTimingReport&) override {}
    };
    struct Case {
      bool trailer_flag;
      bool timing_sink;
      const char* line;  // the info line, or none
    };
    const std::vector<Case> cases{
        {false, false, nullptr},
        {true, false, "sender frame transformer enabled for local video track TR_2 (packet_trailer=true, publish_timing=false)"},
        {false, true, "sender frame transformer enabled for local video track TR_3 (packet_trailer=false, publish_timing=true)"},
    };
    for (const Case& c : cases) {
      log::ScopedCapture capture;
      LocalVideoTrack track = desktop_track(640, 360);
      if (c.timing_sink) track.set_publish_timing_observer(std::make_shared<TimingSink>());
      TrackPublishOptions options = desktop_track_publish_options();
      options.packet_trailer_frame_id = c.trailer_flag;
      auto published_task = publish(track, options);
      auto published = co_await std::move(published_task);
      CO_ASSERT(TRUE, published.ok());
      EXPECT_EQ(track.packet_trailer_handler().has_value(), c.trailer_flag || c.timing_sink);
      std::size_t lines = 0;
      for (const auto& r : capture.sink().records())
        if (r.message.starts_with("sender frame transformer")) {
          ++lines;
          EXPECT_EQ(r.message, c.line ? c.line : "");
        }
      EXPECT_EQ(lines, c.line ? 1u : 0u);
    }
  });
}

TEST_F(Publishing, AddTrackExchangeFailures) {
  run([&]() -> runtime::Task<void> {
    // No answer: the publish fails 10 s after the signal client took the request (here 3 s after the
    // start), and nothing stays waiting.
    fixture.world->service.answer = false;
    fixture.world->service.send_delay = 3s;
    LocalVideoTrack track = desktop_track();
    const runtime::Instant start = runtime::Instant::now();
    auto failed_task = publish(track);
    auto failed = co_await std::move(failed_task);
    CO_ASSERT(TRUE, !failed.ok());
    EXPECT_EQ(failed.error().to_string(), "engine: internal error: track publication timed out, no response received from the server");
    EXPECT_EQ(runtime::Instant::now() - start, 13s);
    EXPECT_EQ(fixture.world->pending->size(), 0u);
    EXPECT_TRUE(announced.empty());
    EXPECT_FALSE(track.transceiver().has_value());
    fixture.world->service.send_delay = 0ms;

    // A second publish of a track whose request waits fails at once; the first then completes.
    auto first = runtime::spawn(publish(track));
    co_await runtime::sleep(1ms);
    auto second_task = publish(track);
    auto second = co_await std::move(second_task);
    CO_ASSERT(TRUE, !second.ok());
    EXPECT_EQ(second.error().to_string(), "engine: internal error: track already published");
    EXPECT_EQ(fixture.world->requests_of<vp::signal_request::AddTrack>().size(), 2u);
    vp::AddTrackRequest waiting = fixture.world->requests_of<vp::signal_request::AddTrack>().back().value;
    EXPECT_TRUE(fixture.world->pending->deliver(waiting.cid, answer_for(*fixture.world, waiting)));
    auto joining = first.join();
    auto first_result = co_await std::move(joining);
    EXPECT_TRUE(first_result.ok() && first_result.value().ok());

    // Unpublishing the track while a new publish of it waits cancels that publish at once.
    auto pending_publish = runtime::spawn(publish(track));
    co_await runtime::sleep(1ms);
    const runtime::Instant before = runtime::Instant::now();
    auto removed = local->unpublish_track(track.sid());
    EXPECT_TRUE(removed.ok());
    auto cancelling = pending_publish.join();
    auto cancelled = co_await std::move(cancelling);
    CO_ASSERT(TRUE, cancelled.ok() && !cancelled.value().ok());
    EXPECT_EQ(cancelled.value().error().to_string(), "engine: internal error: track publication cancelled");
    EXPECT_LT(runtime::Instant::now() - before, 10ms);

    // A closed engine: nothing is sent.
    auto closing = fixture.engine->close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    const std::size_t sent = fixture.world->requests.size();
    auto closed_task = publish(desktop_track());
    auto closed = co_await std::move(closed_task);
    CO_ASSERT(TRUE, !closed.ok());
    EXPECT_EQ(closed.error().to_string(), "engine: connection error: engine is closed");
    EXPECT_EQ(fixture.world->requests.size(), sent);
  });
}

TEST_F(Publishing, LateAnswerLeavesThePublishFailedAndALaterOneWorks) {
  run([&]() -> runtime::Task<void> {
    fixture.world->service.delay = 11s;
    LocalVideoTrack track = desktop_track();
    auto late_task = publish(track);
    auto late = co_await std::move(late_task);
    CO_ASSERT(TRUE, !late.ok());
    co_await runtime::sleep(2s);  // the answer comes and finds nobody
    fixture.world->service.delay = 0ms;
    auto again_task = publish(track);
    auto again = co_await std::move(again_task);
    EXPECT_TRUE(again.ok());
  });
}

// A caller that gives up on a waiting publish (as the program does at its 12 s limit) leaves no waiter
// behind, so that the track can be published again at once.
TEST_F(Publishing, AbandonedPublishLeavesNoWaiter) {
  run([&]() -> runtime::Task<void> {
    fixture.world->service.answer = false;
    LocalVideoTrack track = desktop_track();
    auto publish_task = publish(track);
    auto limiting = runtime::timeout(2s, std::move(publish_task));
    auto limited = co_await std::move(limiting);
    EXPECT_FALSE(limited.ok());  // the time limit, not an answer
    EXPECT_EQ(fixture.world->pending->size(), 0u);
    fixture.world->service.answer = true;
    auto again_task = publish(track);
    auto again = co_await std::move(again_task);
    EXPECT_TRUE(again.ok());
  });
}

TEST_F(Publishing, UnpublishAndRepublish) {
  run([&]() -> runtime::Task<void> {
    auto unknown = local->unpublish_track(rtc_engine::TrackSid{"TR_none"});
    CO_ASSERT(TRUE, !unknown.ok());
    EXPECT_EQ(unknown.error().to_string(), "room failure: track not found");

    LocalVideoTrack track = desktop_track();
    auto published_task = publish(track);
    auto published = co_await std::move(published_task);
    CO_ASSERT(TRUE, published.ok());
    const rtc_engine::TrackSid sid = published.value().sid();
    webrtc::RtpSender sender = track.transceiver()->sender();
    co_await runtime::sleep(1ms);
    const int negotiations = fixture.world->negotiations;

    auto removed = local->unpublish_track(sid);
    CO_ASSERT(TRUE, removed.ok());
    EXPECT_FALSE(local->get_track_publication(sid).has_value());
    EXPECT_FALSE(track.transceiver().has_value());
    EXPECT_FALSE(removed.value().track().has_value());
    EXPECT_FALSE(sender.track().has_value());  // detached from the publisher
    EXPECT_EQ(track.sid(), sid);  // the track keeps its sid
    co_await runtime::sleep(1ms);
    EXPECT_EQ(fixture.world->negotiations, negotiations + 1);
    EXPECT_EQ(announced, (std::vector<std::string>{"published TR_1 (in map)", "unpublished TR_1"}));
    EXPECT_FALSE(local->unpublish_track(sid).ok());  // twice: not found

    // Published again: a new transceiver, the same cid.
    auto again_task = publish(track);
    auto again = co_await std::move(again_task);
    CO_ASSERT(TRUE, again.ok());
    EXPECT_TRUE(track.transceiver().has_value());
    const auto adds = fixture.world->requests_of<vp::signal_request::AddTrack>();
    CO_ASSERT(EQ, adds.size(), 2u);
    EXPECT_EQ(adds[0].value.cid, adds[1].value.cid);
    EXPECT_EQ(fixture.world->publisher->peer_connection().transceivers().size(), 2u);
  });
}

}  // namespace
}  // namespace velmora::room
