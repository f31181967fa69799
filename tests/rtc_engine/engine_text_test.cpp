// The display and debug texts of the engine's error, against the examples the log lines rely on.
#include <gtest/gtest.h>

#include <string>

#include "protocol/text/text_sink.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/engine_events.h"

namespace velmora::rtc_engine {
namespace {

using velmora_api::SignalError;

// Display text is a prefix for the kind of error followed by the inner text, and strings go in
// raw. Debug text names the variant and quotes and escapes its strings, so the newline in "a\nb"
// stays a real line break in the display but becomes a backslash and an n in the debug form.
TEST(EngineErrorText, DisplayAndDebugTexts) {
  struct Case {
    EngineError error;
    std::string display;
    std::string debug;
  };
  // The rtc case displays only a fixed phrase, so its message shows up in the debug text alone. An
  // empty connection message still leaves the prefix with its trailing space. For a client error
  // the display adds the status phrase, 403 giving "403 Forbidden - no", while the debug text
  // keeps just the number and the message.
  const Case cases[] = {
      {EngineError::rtc(webrtc::RtcError{webrtc::RtcErrorType::InvalidSdp, "bad \"m\" line"}),
       "internal webrtc failure",
       "Rtc(RtcError { error_type: InvalidSdp, message: \"bad \\\"m\\\" line\" })"},
      {EngineError::connection("timeout"), "connection error: timeout", "Connection(\"timeout\")"},
      {EngineError::connection(""), "connection error: ", "Connection(\"\")"},
      {EngineError::internal("a\nb"), "internal error: a\nb", "Internal(\"a\\nb\")"},
      {EngineError::signal(SignalError::closed()), "signal failure: transport closed", "Signal(Closed)"},
      {EngineError::signal(SignalError::client(403, "no")),
       "signal failure: client error: 403 Forbidden - no", "Signal(Client(403, \"no\"))"},
      {EngineError::signal(SignalError::leave_request(velmora_protocol::DisconnectReason::ServerShutdown,
                                                      velmora_protocol::LeaveRequestAction::Resume)),
       "signal failure: server sent leave during reconnect: reason=ServerShutdown, action=Resume",
       "Signal(LeaveRequest { reason: ServerShutdown, action: Resume })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// In the alternate layout each nested value starts on its own line, four spaces deeper per level,
// and is followed by a comma, the last one included. A variant without fields, such as Closed,
// gets no braces and stays on one line.
TEST(EngineErrorText, AlternateLayoutNestsTheInnerError) {
  EXPECT_EQ(EngineError::signal(SignalError::closed()).debug_string_alternate(), "Signal(\n    Closed,\n)");
  EXPECT_EQ(EngineError::signal(SignalError::handshake(401)).debug_string_alternate(),
            "Signal(\n    Handshake {\n        status: 401,\n    },\n)");
  EXPECT_EQ(EngineError::connection("x").debug_string_alternate(), "Connection(\n    \"x\",\n)");
}

// A sink that refuses every write after the first `budget` pieces.
class RefusingSink final : public velmora_protocol::TextSink {
 public:
  explicit RefusingSink(int budget) : budget_(budget) {}
  // Returning false is how a sink tells the formatter to stop. A refused piece is not appended, so
  // the text holds exactly what was accepted.
  bool write(std::string_view piece) override {
    // The count is tested before it is lowered: with a budget of 1 the first call sees 1 and
    // passes, the second sees 0 and is refused. It then goes below zero, so later calls are
    // refused too.
    if (budget_-- <= 0) return false;
    text += piece;
    return true;
  }
  std::string text;

 private:
  // Pieces that may still be accepted; zero or less means refuse.
  int budget_;
};

// These expectations depend on how the formatter cuts its output into pieces, not only on the
// joined text. Merging or splitting writes in the formatter changes the results here even when the
// full strings stay the same.
TEST(EngineErrorText, ARefusedWriteEndsTheTextAndIsReported) {
  const EngineError e = EngineError::signal(SignalError::client(404, "x"));
  // One accepted piece is the whole prefix "signal failure: ", so the refusal falls on the inner
  // error's text, and the outer fmt must pass that failure on.
  RefusingSink display(1);
  EXPECT_FALSE(e.fmt(display).is_ok());
  EXPECT_EQ(display.text, "signal failure: ");
  // The first two pieces together make "Signal(", and the third is refused. No closing parenthesis
  // follows, because nothing is written after a refusal to round the text off.
  RefusingSink debug(2);
  EXPECT_FALSE(e.fmt_debug(debug).is_ok());
  EXPECT_EQ(debug.text, "Signal(");
}

TEST(EngineEventText, EngineOnlyEvents) {
  using velmora_protocol::DisconnectReason;
  const EngineEvent disconnected{engine_event::Disconnected{DisconnectReason::ClientInitiated}};
  EXPECT_EQ(disconnected.debug_string(), "Disconnected { reason: ClientInitiated }");
  EXPECT_EQ(disconnected.debug_string_alternate(), "Disconnected {\n    reason: ClientInitiated,\n}");

  // An empty set prints as bare braces with no space between them, unlike the braces around named
  // fields.
  EXPECT_EQ(EngineEvent{engine_event::ParticipantReconcile{}}.debug_string(),
            "ParticipantReconcile { seen_identities: {} }");
  engine_event::ParticipantReconcile two;
  // The expected text lists a before b, so the printing order of the identities is part of what is
  // checked.
  two.seen_identities = {ParticipantIdentity{"a"}, ParticipantIdentity{"b"}};
  const EngineEvent reconcile{std::move(two)};
  EXPECT_EQ(reconcile.debug_string(),
            "ParticipantReconcile { seen_identities: {ParticipantIdentity(\"a\"), ParticipantIdentity(\"b\")} }");

  // The sender moves into the event while the receiver stays in this scope. Dropping rx early
  // would make the first expectation read "closed: true".
  auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
  const EngineEvent resuming{engine_event::Resuming{std::move(tx)}};
  EXPECT_EQ(resuming.debug_string(), "Resuming(Sender { closed: false })");
  { auto gone = std::move(rx); }
  // The block above moved the receiver into a local that died at its closing brace. The same event
  // now prints a different text, so the sender's state is read at the time of printing, not stored
  // when the event was built.
  EXPECT_EQ(resuming.debug_string(), "Resuming(Sender { closed: true })");
  EXPECT_EQ(resuming.debug_string_alternate(), "Resuming(\n    Sender {\n        closed: true,\n    },\n)");

  // A second channel is needed because the first sender now belongs to the resuming event. rx2 has
  // to stay alive for the text to show an open sender.
  auto [tx2, rx2] = runtime::oneshot::channel<std::monostate>();
  velmora_protocol::ReconnectResponse response;
  response.last_message_seq = 9;
  const EngineEvent resumed{engine_event::SignalResumed{response, std::move(tx2)}};
  const std::string text = resumed.debug_string();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check. The text is tested in parts, so the remaining fields of the response are not
  // pinned down; the failing text is streamed to show them.
  EXPECT_EQ(text.rfind("SignalResumed { reconnect_response: ReconnectResponse {", 0), 0u) << text;
  EXPECT_NE(text.find("last_message_seq: 9"), std::string::npos) << text;
  EXPECT_NE(text.find(", tx: Sender { closed: false } }"), std::string::npos) << text;
}

TEST(SessionEventText, AChatMessageReadsAsTheRoomsRecord) {
  velmora_protocol::ChatMessage edited;
  edited.id = "m1";
  edited.timestamp = 1700;
  edited.edit_timestamp = 1800;
  edited.message = "hi \"you\"";
  edited.deleted = true;
  velmora_protocol::ChatMessage plain;
  // Fields left unset here show the two ways of printing a default: edit_timestamp becomes None,
  // whereas timestamp prints as 0 and the two flags as Some(false). In the first case an
  // edit_timestamp of 1800 prints as Some(1800).
  plain.id = "m2";
  plain.message = "x";
  const std::pair<session_event::ChatMessage, std::string> cases[] = {
      {{ParticipantIdentity{"ann"}, edited},
       "ChatMessage { participant_identity: ParticipantIdentity(\"ann\"), message: ChatMessage { id: \"m1\", "
       "message: \"hi \\\"you\\\"\", timestamp: 1700, edit_timestamp: Some(1800), deleted: Some(true), "
       "generated: Some(false) } }"},
      {{ParticipantIdentity{"bob"}, plain},
       "ChatMessage { participant_identity: ParticipantIdentity(\"bob\"), message: ChatMessage { id: \"m2\", "
       "message: \"x\", timestamp: 0, edit_timestamp: None, deleted: Some(false), generated: Some(false) } }"},
  };
  for (const auto& [chat, text] : cases) {
    const SessionEvent event{chat};
    EXPECT_EQ(event.debug_string(), text);
    // A fresh event goes into the forwarding call, so the one printed above is not involved. Both
    // must give the same text, which keeps the session and engine records of a chat message in
    // step.
    auto forwarded = forwarded_engine_event(SessionEvent{chat});
    // ASSERT leaves the test here, because the next line dereferences the result and an empty one
    // must not get that far.
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->debug_string(), text);
  }
  // The layout belongs to the sink, not to the call: the same fmt_debug writes the compact or the
  // alternate form depending on what the sink was built with.
  velmora_protocol::StringSink alternate({velmora_protocol::TextLayout::Alternate});
  EXPECT_TRUE(SessionEvent{cases[1].first}.fmt_debug(alternate).is_ok());
  EXPECT_EQ(alternate.text(),
            "ChatMessage {\n"
            "    participant_identity: ParticipantIdentity(\n"
            "        \"bob\",\n"
            "    ),\n"
            "    message: ChatMessage {\n"
            "        id: \"m2\",\n"
            "        message: \"x\",\n"
            "        timestamp: 0,\n"
            "        edit_timestamp: None,\n"
            "        deleted: Some(\n"
            "            false,\n"
            "        ),\n"
            "        generated: Some(\n"
            "            false,\n"
            "        ),\n"
            "    },\n"
            "}");
}

TEST(SessionEventText, SubscriberHandlesShowHandlesAndDataTrackSids) {
  RemoteDataTrackInput::SfuSubscriberHandles handles;
  // Plain numbers and strings go in, yet the text wraps them as Handle(7) and
  // DataTrackSid("DTR_a"). The entries are expected in ascending order of handle.
  handles.handles = {{7, "DTR_a"}, {300, "DTR_b"}};
  const SessionEvent event{RemoteDataTrackInput{handles}};
  EXPECT_EQ(event.debug_string(),
            "RemoteDataTrackInput(SfuSubscriberHandles { handles: {Handle(7): DataTrackSid(\"DTR_a\"), "
            "Handle(300): DataTrackSid(\"DTR_b\")} })");
  const SessionEvent one{RemoteDataTrackInput{RemoteDataTrackInput::SfuSubscriberHandles{{{7, "DTR_a"}}}}};
  velmora_protocol::StringSink alternate({velmora_protocol::TextLayout::Alternate});
  EXPECT_TRUE(one.fmt_debug(alternate).is_ok());
  // A key that spans several lines is closed first, and the colon and the value then follow on the
  // line of its closing parenthesis.
  EXPECT_EQ(alternate.text(),
            "RemoteDataTrackInput(\n"
            "    SfuSubscriberHandles {\n"
            "        handles: {\n"
            "            Handle(\n"
            "                7,\n"
            "            ): DataTrackSid(\n"
            "                \"DTR_a\",\n"
            "            ),\n"
            "        },\n"
            "    },\n"
            ")");
}

TEST(EngineEventText, AForwardedEventReadsAsTheSessionEventItCameFrom) {
  const SessionEvent events[] = {
      SessionEvent{session_event::TrackMuted{"TR_x", true}},
      SessionEvent{session_event::RefreshToken{"wss://h", "secret-token"}},
      SessionEvent{session_event::DataChannelBufferedAmountLowThresholdChanged{DataPacketKind::Lossy, 65536}},
  };
  for (const SessionEvent& e : events) {
    // The forwarding call is handed an rvalue, so it gets a copy and e stays intact for the
    // comparison below.
    SessionEvent copy = e;
    auto forwarded = forwarded_engine_event(std::move(copy));
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->debug_string(), e.debug_string());
    // Because both texts were just required to be equal, this also covers the session event's own
    // text. It has an effect only for the RefreshToken entry, the one that carries the token.
    EXPECT_EQ(forwarded->debug_string().find("secret-token"), std::string::npos);
  }
  // An engine event can be built straight from the session event's payload type, without going
  // through the forwarding function.
  const EngineEvent muted{session_event::TrackMuted{"TR_x", true}};
  EXPECT_EQ(muted.debug_string(), "TrackMuted { sid: \"TR_x\", muted: true }");
  // Not every session event has an engine counterpart: Close gives an empty result.
  EXPECT_FALSE(forwarded_engine_event(SessionEvent{session_event::Close{}}));
  // The forwarded kind lands on the engine event of the same name.
  auto data = forwarded_engine_event(SessionEvent{session_event::Data{}});
  ASSERT_TRUE(data);
  // The index is the zero-based position of the held alternative, so 3 means the fourth. Adding or
  // reordering alternatives ahead of it shifts this number and the 21 below, and both must then be
  // updated.
  EXPECT_EQ(data->value.index(), 3u);
  auto subscribed = forwarded_engine_event(SessionEvent{session_event::LocalTrackSubscribed{"TR_y"}});
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->value.index(), 21u);
}

}  // namespace
}  // namespace velmora::rtc_engine
