// Display texts and debug forms of every signal error, and the capability conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal_client/auth.h"
#include "signal_client/signal_error.h"

using velmora_api::SignalError;
using velmora_protocol::ClientCapability;
using velmora_protocol::DisconnectReason;
using velmora_protocol::LeaveRequestAction;

namespace {

// One row of the text table: an error with the two strings it must yield, `display` from
// to_string() and `debug` from debug_string(). The two differ in more than wording, so a change to
// either formatter has to be checked against its own column.
struct Case {
  SignalError error;
  std::string display;
  std::string debug;
};

// The display form inserts a message as it stands, while the debug form quotes and escapes it: the
// 401 row's real newline stays a newline in one and becomes a backslash and an n in the other. An
// empty message still leaves the " - " separator at the end, and a status without a known phrase,
// such as 599, shows a placeholder.
TEST(SignalErrors, DisplayAndDebugTexts) {
  // Two stack entries pin their order: both forms print them as stored, so the display text reads
  // "Room.sid: JoinResponse.room: " ahead of the description.
  velmora_protocol::DecodeError decode{"invalid wire type", {{"Room", "sid"}, {"JoinResponse", "room"}}};
  const std::vector<Case> cases = {
      {SignalError::url_parse("missing host or scheme"), "failed to parse the url: missing host or scheme",
       R"(UrlParse("missing host or scheme"))"},
      {SignalError::token_format(), "access token has invalid characters", "TokenFormat"},
      {SignalError::client(404, "no room"), "client error: 404 Not Found - no room", R"(Client(404, "no room"))"},
      {SignalError::client(401, "say \"no\"\n"), "client error: 401 Unauthorized - say \"no\"\n",
       R"(Client(401, "say \"no\"\n"))"},
      {SignalError::server(502, ""), "server error: 502 Bad Gateway - ", R"(Server(502, ""))"},
      {SignalError::server(500, "oops"), "server error: 500 Internal Server Error - oops",
       R"(Server(500, "oops"))"},
      {SignalError::handshake(599), "handshake error: 599 <unknown status code>", "Handshake { status: 599 }"},
      {SignalError::handshake(401), "handshake error: 401 Unauthorized", "Handshake { status: 401 }"},
      {SignalError::proto_parse(decode),
       "failed to decode messages from server: failed to decode Protobuf message: Room.sid: JoinResponse.room: "
       "invalid wire type",
       R"(ProtoParse(DecodeError { description: "invalid wire type", stack: [("Room", "sid"), ("JoinResponse", "room")] }))"},
      {SignalError::proto_parse({"truncated", {}}),
       "failed to decode messages from server: failed to decode Protobuf message: truncated",
       R"(ProtoParse(DecodeError { description: "truncated", stack: [] }))"},
      {SignalError::timeout("signal connection timed out"), "signal connection timed out",
       R"(Timeout("signal connection timed out"))"},
      {SignalError::send_error(), "failed to send message to the server", "SendError"},
      {SignalError::connection("refused"), "transport connection error: refused", R"(Connection("refused"))"},
      {SignalError::closed(), "transport closed", "Closed"},
      {SignalError::transport_not_configured(), "no network transport registered", "TransportNotConfigured"},
      {SignalError::region_error("bad list"), "failed to retrieve region info: bad list", R"(RegionError("bad list"))"},
      {SignalError::leave_request(DisconnectReason::ClientInitiated, LeaveRequestAction::Resume),
       "server sent leave during reconnect: reason=ClientInitiated, action=Resume",
       "LeaveRequest { reason: ClientInitiated, action: Resume }"},
      {SignalError::leave_request(DisconnectReason::AgentError, LeaveRequestAction::Reconnect),
       "server sent leave during reconnect: reason=AgentError, action=Reconnect",
       "LeaveRequest { reason: AgentError, action: Reconnect }"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// Each nesting level indents by four more spaces, and every element is followed by a comma, the
// last one included. Strings stay quoted and escaped as in the one-line form.
TEST(SignalErrors, AlternateLayoutPutsEachValueOfATupleOnItsOwnLine) {
  const std::vector<std::pair<SignalError, std::string>> cases = {
      {SignalError::client(404, "no \"room\""), "Client(\n    404,\n    \"no \\\"room\\\"\",\n)"},
      {SignalError::server(502, ""), "Server(\n    502,\n    \"\",\n)"},
      {SignalError::proto_parse({"invalid wire type", {{"Room", "sid"}, {"JoinResponse", "room"}}}),
       "ProtoParse(\n"
       "    DecodeError {\n"
       "        description: \"invalid wire type\",\n"
       "        stack: [\n"
       "            (\n"
       "                \"Room\",\n"
       "                \"sid\",\n"
       "            ),\n"
       "            (\n"
       "                \"JoinResponse\",\n"
       "                \"room\",\n"
       "            ),\n"
       "        ],\n"
       "    },\n"
       ")"},
      {SignalError::url_parse("x"), "UrlParse(\n    \"x\",\n)"},
  };
  for (const auto& [error, text] : cases) {
    // The layout is chosen by the sink, not by the error. A new sink for each case keeps the
    // whole-text comparison free of earlier output.
    velmora_protocol::StringSink sink({velmora_protocol::TextLayout::Alternate});
    EXPECT_TRUE(error.fmt_debug(sink).is_ok());
    EXPECT_EQ(sink.text(), text);
  }
}

TEST(SignalErrors, StatusOutsideTheHttpRangeIsStoredAs502) {
  // 99 and 1000 lie just outside the accepted range of 100 to 999; the others cover zero, a
  // negative and a far larger number.
  for (int status : {0, 99, 1000, 65535, -1}) {
    EXPECT_EQ(SignalError::client(status, "x").status(), 502) << status;
    EXPECT_EQ(SignalError::handshake(status).status(), 502) << status;
  }
  // Both ends of the range are kept as given, even 999, which has no phrase of its own.
  EXPECT_EQ(SignalError::server(100, "").status(), 100);
  EXPECT_EQ(SignalError::server(999, "").to_string(), "server error: 999 <unknown status code> - ");
}

TEST(SignalErrors, UnlistedLeaveValuesAreHeldAsValueZero) {
  // The casts stand for numbers a peer could send that no enumerator lists. 99 prints as
  // UnknownReason and -4 as Disconnect, so neither raw number reaches the text.
  const auto e = SignalError::leave_request(static_cast<DisconnectReason>(99), static_cast<LeaveRequestAction>(-4));
  EXPECT_EQ(e.to_string(), "server sent leave during reconnect: reason=UnknownReason, action=Disconnect");
}

TEST(SignalErrors, RefusingSinkFailsTheForm) {
  // Refuses the very first write, so a form can only report success here by ignoring the sink's
  // result.
  struct Refusing final : velmora_protocol::TextSink {
    bool write(std::string_view) override { return false; }
  } sink;
  EXPECT_FALSE(SignalError::client(404, "x").fmt(sink));
  // A bare name without fields must pass the refusal on too.
  EXPECT_FALSE(SignalError::closed().fmt_debug(sink));
}

TEST(ClientCapabilities, TryFromKeepsOnlyKnownValues) {
  EXPECT_EQ(velmora_api::client_capability_try_from(0).value(), ClientCapability::CapUnused);
  EXPECT_EQ(velmora_api::client_capability_try_from(1).value(), ClientCapability::CapPacketTrailer);
  EXPECT_EQ(velmora_api::client_capability_try_from(2).value(), ClientCapability::CapCompressionDeflateRaw);
  // 3 is just past the last known value and -1 just below the first. Unlike the leave values
  // above, unknown numbers give an error instead of becoming zero.
  for (std::int32_t unknown : {3, -1}) {
    EXPECT_EQ(velmora_api::client_capability_try_from(unknown).error(), "unknown client capability") << unknown;
  }
}

TEST(TokenHeader, ControlBytesAreRefusedAndHighBytesPass) {
  // The NUL case needs its explicit length: built from the literal alone, the view would stop at
  // the NUL and be empty, and an empty token is accepted below.
  for (std::string_view bad : {std::string_view("a\r\nX-Evil: 1"), std::string_view("a\x7f"), std::string_view("\0", 1)})
    EXPECT_EQ(velmora_api::check_token_header(bad).error(), SignalError::token_format());
  // Tab passes although it is a control byte. The last entry ends in \xff, which is never valid
  // UTF-8, so the check accepts high bytes without requiring well-formed text.
  for (std::string_view good : {"", "eyJ.a-b_c", "tab\there", "\xc3\xa9\xff"})
    EXPECT_TRUE(velmora_api::check_token_header(good).ok()) << good;
  EXPECT_EQ(velmora_api::auth_headers("tok"), (velmora_api::HeaderList{{"Authorization", "Bearer tok"}}));
}

}  // namespace
