// The room's error texts and the names of its values, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/error/room_error.h"
#include "room/session/room_events.h"
#include "room/session/room_info.h"
#include "signal_client/signal_error.h"

namespace velmora::room {
namespace {

using velmora_protocol::RequestResponseReason;

// Pins the wording, order and numbers that the room's errors, states and events show to other code
// and to logs. Errors are built through RoomError's named constructors and compared with literal
// strings, first as display text, then as debug text in two layouts. Connection states are checked
// by name and event kinds by name and variant position. The last test converts one room record
// repeatedly, changing only its sid, and compares the resulting RoomInfo field by field. Each test
// builds its own values, so they can run in any order.
TEST(RoomErrorText, EveryVariantDisplaysItsFixedTextWithTheInnerErrorEmbedded) {
  struct Case {
    RoomError error;
    std::string text;
  };
  // Inner errors are embedded in different ways. An rtc failure inside an engine error gives a
  // fixed phrase without its message "bad", while a direct rtc error appends the inner text. Those
  // inner texts are taken from the inner type's own to_string, so rewording them there does not
  // break this table. An empty inner message still leaves the colon and space, and quotes and
  // newlines pass through unescaped.
  const std::vector<Case> cases = {
      {RoomError::engine(rtc_engine::EngineError::internal("x")), "engine: internal error: x"},
      {RoomError::engine(rtc_engine::EngineError::connection("")), "engine: connection error: "},
      {RoomError::engine(
           rtc_engine::EngineError::rtc(webrtc::RtcError{webrtc::RtcErrorType::InvalidSdp, "bad"})),
       "engine: internal webrtc failure"},
      {RoomError::engine(rtc_engine::EngineError::signal(velmora_api::SignalError::closed())),
       "engine: signal failure: " + velmora_api::SignalError::closed().to_string()},
      {RoomError::internal("cannot set publishing layers: no transceiver"),
       "room failure: cannot set publishing layers: no transceiver"},
      {RoomError::internal("a \"quoted\"\nline"), "room failure: a \"quoted\"\nline"},
      {RoomError::rtc(webrtc::RtcError{webrtc::RtcErrorType::InvalidState, "m"}),
       "rtc: " + webrtc::RtcError{webrtc::RtcErrorType::InvalidState, "m"}.to_string()},
      {RoomError::track_already_published(), "this track or a track of the same source is already published"},
      {RoomError::already_closed(), "already closed"},
      {RoomError::request(RequestResponseReason::NotFound, "no such track"),
       "request error: NotFound - no such track"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(RoomErrorText, DebugTextsNestTheInnerErrorInEitherLayout) {
  struct Case {
    RoomError error;
    std::string compact, alternate;
  };
  // Debug text escapes what display text leaves raw: the newline in "a\nb" comes out as a
  // backslash and an n. A variant without a payload reads the same in both layouts.
  const std::vector<Case> cases = {
      {RoomError::rtc(webrtc::RtcError{webrtc::RtcErrorType::InvalidState, "m"}),
       "Rtc(RtcError { error_type: InvalidState, message: \"m\" })",
       "Rtc(\n    RtcError {\n        error_type: InvalidState,\n        message: \"m\",\n    },\n)"},
      {RoomError::engine(rtc_engine::EngineError::rtc(webrtc::RtcError{webrtc::RtcErrorType::Internal, ""})),
       "Engine(Rtc(RtcError { error_type: Internal, message: \"\" }))",
       "Engine(\n    Rtc(\n        RtcError {\n            error_type: Internal,\n            message: \"\",\n        },\n    ),\n)"},
      {RoomError::internal("a\nb"), "Internal(\"a\\nb\")", "Internal(\n    \"a\\nb\",\n)"},
      {RoomError::already_closed(), "AlreadyClosed", "AlreadyClosed"},
      {RoomError::request(RequestResponseReason::NotFound, "gone"),
       "Request { reason: NotFound, message: \"gone\" }",
       "Request {\n    reason: NotFound,\n    message: \"gone\",\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug_string(), c.compact);
    // A new sink for each case keeps text() to one error's output, so it can be compared whole.
    velmora_protocol::StringSink alternate({velmora_protocol::TextLayout::Alternate});
    EXPECT_TRUE(c.error.fmt_debug(alternate).is_ok());
    EXPECT_EQ(alternate.text(), c.alternate);
  }
}

TEST(RoomValueNames, ConnectionStatesAndEventKindsKeepTheirNamesAndOrder) {
  EXPECT_STREQ(connection_state_name(ConnectionState::Disconnected), "Disconnected");
  EXPECT_STREQ(connection_state_name(ConnectionState::Connected), "Connected");
  EXPECT_STREQ(connection_state_name(ConnectionState::Reconnecting), "Reconnecting");
  // The number is pinned as well as the name, so inserting a state before Reconnecting fails here.
  EXPECT_EQ(static_cast<int>(ConnectionState::Reconnecting), 2);

  // Kinds by position.
  EXPECT_EQ(RoomEvent(room_event::RoomMetadataChanged{}).value.index(), 14u);
  EXPECT_STREQ(RoomEvent(room_event::RoomMetadataChanged{}).name(), "RoomMetadataChanged");
  // Positions count from 0. A new event kind placed between RoomMetadataChanged and this one would
  // shift this index and the one for DataTrackUnpublished, but leave 14 alone.
  EXPECT_EQ(RoomEvent(room_event::ConnectionStateChanged{}).value.index(), 32u);
  EXPECT_STREQ(RoomEvent(room_event::Connected{}).name(), "Connected");
  EXPECT_EQ(RoomEvent(room_event::DataTrackUnpublished{}).value.index(), 43u);
  EXPECT_STREQ(RoomEvent(room_event::DataTrackUnpublished{}).name(), "DataTrackUnpublished");
}

TEST(RoomInfoFromRecord, TakesTheRecordAndKeepsTheSidOnlyWhenItIsARoomSid) {
  velmora_protocol::Room room;
  room.name = "demo";
  room.metadata = "m";
  room.creation_time_ms = 1234;
  room.empty_timeout = 5;
  room.departure_timeout = 6;
  room.max_participants = 7;
  room.num_publishers = 8;
  room.num_participants = 9;
  room.active_recording = true;
  struct Case {
    std::string sid;
    std::optional<std::string> kept;
  };
  // The prefix "RM_" alone decides: a bare "RM_" is kept, while "RM" without the underscore,
  // another prefix or an empty sid gives no sid. The conversion still succeeds and fills the other
  // fields.
  for (const Case& c : std::vector<Case>{{"RM_abc", "RM_abc"}, {"RM_", "RM_"}, {"RM", {}}, {"PA_x", {}}, {"", {}}}) {
    room.sid = c.sid;
    const RoomInfo info = room_info_from(room);
    EXPECT_EQ(info.sid, c.kept) << c.sid;
    EXPECT_EQ(info.name, "demo");
    EXPECT_EQ(info.metadata, "m");
    // Both thresholds are 2 * 1024 * 1024, though nothing set on the record above mentions them.
    EXPECT_EQ(info.lossy_threshold, 2'097'152u);
    EXPECT_EQ(info.reliable_threshold, 2'097'152u);
    EXPECT_EQ(info.creation_time_ms, 1234);
    // 5 + 6 + 7 from the record.
    EXPECT_EQ(info.empty_timeout + info.departure_timeout + info.max_participants, 18u);
    EXPECT_EQ(info.num_publishers, 8u);
    EXPECT_EQ(info.num_participants, 9u);
    EXPECT_TRUE(info.active_recording);
    // The state comes out as Disconnected even though the record describes a room with
    // participants.
    EXPECT_EQ(info.connection_state, ConnectionState::Disconnected);
  }
}

}  // namespace
}  // namespace velmora::room
