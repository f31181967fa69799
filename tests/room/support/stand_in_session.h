// What the room's stand-in engine sessions answer alike: connected at once, a fixed signalling URL,
// no identities seen, no ICE restart of the publisher, a signalling stream always there. A test's
// session derives from it and writes what it records or scripts.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "rtc_engine/engine.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::room::testing {

class StandInSession : public rtc_engine::EngineSession {
 public:
  runtime::Task<rtc_engine::EngineResult<void>> wait_pc_connection(runtime::Duration) override {
    co_return rtc_engine::EngineResult<void>::success();
  }
  void publisher_negotiation_needed() override {}
  rtc_engine::EngineResult<void> remove_track(webrtc::RtpSender) override {
    return rtc_engine::EngineResult<void>::success();
  }
  std::string signal_url() const override { return "ws://127.0.0.1:7880"; }
  void begin_seen_identities() override {}
  std::optional<std::set<std::string>> take_seen_identities() override { return std::nullopt; }
  bool restarts_publisher_ice() const override { return false; }
  runtime::Task<rtc_engine::EngineResult<void>> restart_publisher_ice() override {
    co_return rtc_engine::EngineResult<void>::success();
  }
  runtime::Task<bool> has_signal_stream() override { co_return true; }
  runtime::Task<void> finish_signal_resume() override { co_return; }
};

}  // namespace velmora::room::testing
