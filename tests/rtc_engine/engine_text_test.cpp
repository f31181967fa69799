// The display and debug texts of the engine's error, against the examples the log lines rely on.
#include <gtest/gtest.h>

#include <string>

#include "protocol/text/text_sink.h"
#include "rtc_engine/engine_error.h"

namespace velmora {
namespace {

using velmora_api::SignalError;

TEST(EngineErrorText, DisplayAndDebugTexts) {
  struct Case {
    EngineError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {EngineError::rtc(RtcError{RtcErrorType::InvalidSdp, "bad \"m\" line"}), "internal webrtc failure",
       "Rtc(RtcError { error_type: InvalidSdp, message: \"bad \\\"m\\\" line\" })"},
      {EngineError::connection("timeout"), "connection error: timeout", "Connection(\"timeout\")"},
      {EngineError::connection(""), "connection error: ", "Connection(\"\")"},
      {EngineError::internal("a\nb"), "internal error: a\nb", "Internal(\"a\\nb\")"},
      {EngineError::signal(SignalError::closed()), "signal failure: transport closed", "Signal(Closed)"},
      {EngineError::signal(SignalError::client(403, "no")), "signal failure: client error: 403 Forbidden - no",
       "Signal(Client(403, \"no\"))"},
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
  bool write(std::string_view piece) override {
    if (budget_-- <= 0) return false;
    text += piece;
    return true;
  }
  std::string text;

 private:
  int budget_;
};

TEST(EngineErrorText, ARefusedWriteEndsTheTextAndIsReported) {
  const EngineError e = EngineError::signal(SignalError::client(404, "x"));
  RefusingSink display(1);
  EXPECT_FALSE(e.fmt(display).is_ok());
  EXPECT_EQ(display.text, "signal failure: ");
  RefusingSink debug(2);
  EXPECT_FALSE(e.fmt_debug(debug).is_ok());
  EXPECT_EQ(debug.text, "Signal(");
}

}  // namespace
}  // namespace velmora
