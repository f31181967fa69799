// The room's data parts over scripted sessions on the paused clock: the service's data-track messages
// reach the managers whole or not at all, a call packet that cannot be sent names the engine error
// behind it, and a departed sender's streams end before its departure is announced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room_fixture.h"
#include "runtime/log_capture.h"

namespace velmora::room {
namespace {

using namespace testing;
namespace vp = velmora_protocol;

// Each test connects a room over a scripted session, pushes engine events into the engine's own
// sender and lets the room's tasks run until they are idle. It then checks what reached the
// listener's queue, the captured log or an open stream reader. The script is shared with the
// running session, so a test can change its behaviour after connecting. Every test finishes by
// closing the room inside the coroutine, while the runtime still runs.
constexpr const char* kRemoteTracks = "velmora_datatrack::remote::manager";

// The handle is taken as 32 bits and not checked here, so a test can build entries the room must
// refuse, such as 0 or 65536.
vp::DataTrackInfo published_track(std::string sid, uint32_t handle) {
  vp::DataTrackInfo info;
  info.sid = std::move(sid);
  info.pub_handle = handle;
  info.name = "track " + std::to_string(handle);
  return info;
}

// The list stands for all of bob's tracks, not a change to them: a known track missing from it
// counts as unpublished.
rtc_engine::EngineEvent bob_publishes(std::vector<vp::DataTrackInfo> tracks) {
  rtc_engine::RemoteDataTrackInput::SfuPublicationUpdates updates;
  updates.updates["bob"] = std::move(tracks);
  return rtc_engine::EngineEvent{rtc_engine::RemoteDataTrackInput{std::move(updates)}};
}

// The streams test sends state 2 to bring bob in and state 3 to make him leave.
vp::ParticipantInfo bob_in_state(int32_t state) {
  vp::ParticipantInfo bob;
  bob.sid = "PA_bob";
  bob.identity = "bob";
  bob.state = state;
  return bob;
}

TEST(RoomDataTracks, AMessageWithOneBadEntryReachesNoManagerAndIsLogged) {
  log::ScopedCapture capture(log::Level::Warn);
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    co_await settle();
    // Drops the events of connecting, so the next comparison sees the track events alone.
    c.take();
    engine_sends(*c.room, bob_publishes({published_track("DTR_a", 1), published_track("DTR_b", 2)}));
    co_await settle();
    EXPECT_EQ(c.take(), (std::vector<std::string>{"DataTrackPublished", "DataTrackPublished"}));

    // Each message carries one entry that does not convert next to good ones; none of it may reach a
    // manager (DTR_b announced as unpublished, DTR_c as published, a handle mapped, a publication
    // confirmed or ended), and each gives one line.
    vp::DataTrackInfo custom = published_track("DTR_b", 2);
    // Sid and handle stay those of the known DTR_b, so the encryption type is the only reason to
    // refuse this entry.
    custom.encryption = static_cast<int32_t>(vp::EncryptionType::Custom);
    struct Case {
      const char* what;
      rtc_engine::EngineEvent event;
      std::string line;
    };
    std::vector<Case> cases;
    cases.push_back({"handle 0 in an update", bob_publishes({published_track("DTR_a", 1), published_track("DTR_b", 0)}),
                     "0x0 is reserved"});
    // 65535 is the largest value 16 bits hold, so 65536 is the first that is too large.
    cases.push_back({"handle above 65535", bob_publishes({published_track("DTR_a", 1), published_track("DTR_b", 65536)}),
                     "value too large to be a valid track handle"});
    cases.push_back({"a sid of the wrong form",
                     bob_publishes({published_track("DTR_a", 1), published_track("DTR_b", 2), published_track("TR_c", 3)}),
                     "Invalid data track SID"});
    cases.push_back({"custom encryption", bob_publishes({published_track("DTR_a", 1), custom}),
                     "Unsupported E2EE type: Custom"});
    rtc_engine::RemoteDataTrackInput::SfuSubscriberHandles handles;
    handles.handles = {{0, "DTR_a"}, {5, "DTR_b"}};
    cases.push_back({"subscriber handle 0",
                     rtc_engine::EngineEvent{rtc_engine::RemoteDataTrackInput{handles}}, "0x0 is reserved"});
    // The bad entry now comes last, where the case before had it first, so entries applied on
    // either side of it would be noticed. The earlier case holds its own copy of the handles and
    // is not changed by this.
    handles.handles = {{5, "DTR_b"}, {6, "dtr_a"}};
    cases.push_back({"subscriber sid of the wrong form",
                     rtc_engine::EngineEvent{rtc_engine::RemoteDataTrackInput{handles}},
                     "Invalid data track SID"});
    rtc_engine::LocalDataTrackInput::SfuPublishResponse confirmed;
    confirmed.handle = 1;
    confirmed.info = published_track("DTR_x", 1);
    // Handle 1 is valid, which leaves the sid as the only fault.
    confirmed.info->sid = "x";
    cases.push_back({"publish confirmation with a bad sid",
                     rtc_engine::EngineEvent{rtc_engine::LocalDataTrackInput{confirmed}},
                     "Invalid data track SID"});
    cases.push_back({"unpublish answer for handle 0",
                     rtc_engine::EngineEvent{rtc_engine::LocalDataTrackInput{
                         rtc_engine::LocalDataTrackInput::SfuUnpublishResponse{0}}},
                     "0x0 is reserved"});

    // Not const, because each event is moved out when sent; the description and expected line are
    // still read afterwards.
    for (auto& one : cases) {
      // Emptied for each case, since several cases expect the same text and the count of one must
      // belong to this message.
      capture.sink().clear();
      engine_sends(*c.room, std::move(one.event));
      co_await settle();
      EXPECT_TRUE(c.take().empty()) << one.what;
      EXPECT_TRUE(capture.sink().matching(kRemoteTracks, "").empty()) << one.what;  // no handle reached it
      EXPECT_EQ(capture.sink().matching(kTarget, "failed to handle signal: Internal(\"" + one.line + "\")").size(), 1u)
          << one.what;
    }

    // Whole and good, the same update still reaches the manager.
    engine_sends(*c.room, bob_publishes({published_track("DTR_a", 1)}));
    co_await settle();
    // DTR_a is already known and gives no event, while DTR_b is absent and is unpublished. One
    // event also shows that the refused messages left both tracks in place.
    EXPECT_EQ(c.take(), (std::vector<std::string>{"DataTrackUnpublished"}));
    co_await c.finish();
  });
}

TEST(RoomCalls, ACallPacketThatCannotBeSentLogsTheEngineErrorBehindIt) {
  log::ScopedCapture capture(log::Level::Error);
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    // Set only after connecting; the session reads it at each publish, so both packets of the call
    // fail.
    c.script->publish_error = rtc_engine::EngineError::connection("publisher data channel closed");
    rtc_engine::session_event::RpcRequest request;
    request.caller_identity = rtc_engine::ParticipantIdentity{"bob"};
    request.request_id = "r1";
    // No handler is registered for this method, yet the caller is still owed an acknowledgement
    // and a response, hence two failed sends.
    request.method = "unknown";
    request.version = 1;
    engine_sends(*c.room, rtc_engine::EngineEvent{std::move(request)});
    co_await settle();
    const std::string why = "Engine(Connection(\"publisher data channel closed\"))";
    const char* server = "velmora::room::rpc::server";
    EXPECT_EQ(capture.sink().matching(server, "Failed to publish RPC ACK: " + why).size(), 1u);
    EXPECT_EQ(capture.sink().matching(server, "Failed to publish RPC response: " + why).size(), 1u);
    co_await c.finish();
  });
}

TEST(RoomStreams, ASendersOpenStreamsHaveEndedWhenItsDepartureIsAnnounced) {
  run_paused([&]() -> Task<void> {
    Connected c;
    co_await c.connect();
    engine_sends(*c.room,
                 rtc_engine::EngineEvent{rtc_engine::session_event::ParticipantUpdate{{bob_in_state(2)}}});
    rtc_engine::session_event::DataStreamHeader header;
    header.participant_identity = "bob";
    header.header.stream_id = "s1";
    header.header.topic = "notes";
    // The text header is what makes the room announce a TextStreamOpened, which carries the
    // reader.
    header.header.content_header = vp::header::TextHeader{};
    engine_sends(*c.room, rtc_engine::EngineEvent{header});
    co_await settle();
    std::vector<RoomEvent> events;
    // The events themselves are needed here, not just their names, to get at the reader.
    queued(*c.events, &events);
    std::shared_ptr<data_stream::TextStreamReader> reader;
    for (auto& e : events) {
      if (auto* opened = std::get_if<room_event::TextStreamOpened>(&e.value)) reader = opened->reader;
    }
    CO_ASSERT(reader != nullptr);

    engine_sends(*c.room,
                 rtc_engine::EngineEvent{rtc_engine::session_event::ParticipantUpdate{{bob_in_state(3)}}});
    // Takes events one by one rather than settling first: settling would let a stream that ended
    // too late catch up and hide the wrong order.
    for (;;) {
      auto next = co_await c.events->recv();
      CO_ASSERT(next.has_value());
      if (std::holds_alternative<room_event::ParticipantDisconnected>(next->value)) break;
    }
    // Read at once, without letting anything else run first.
    auto read = co_await runtime::timeout(runtime::Duration::zero(), reader->read_next());
    // Two results are nested: the outer fails if the read was still waiting when the zero timeout
    // ran out, the inner carries the stream's own error.
    CO_ASSERT(read.ok());
    CO_ASSERT(!read.value().ok());
    EXPECT_EQ(read.value().error().to_string(),
              "stream closed abnormally: Participant bob unexpectedly disconnected in the middle of sending data");
    co_await c.finish();
  });
}

}  // namespace
}  // namespace velmora::room
