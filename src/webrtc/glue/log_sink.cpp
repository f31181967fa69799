/*
 * Forwards lumeric's log lines to a callback; new_log_sink registers the sink and its destructor
 * takes it out again.
 */
#include "webrtc/glue/log_sink.h"

#include <exception>

#include "lumeric/base/fatal.h"

namespace velmora_ffi {

LogSink::LogSink(Callback callback) : callback_(std::move(callback)) {}

LogSink::~LogSink() { lumeric::LogMessage::RemoveLogToStream(this); }

// Lines are delivered through the overload with a severity, so this one drops its text.
void LogSink::OnLogMessage(const std::string&) {}

void LogSink::OnLogMessage(const std::string& message, lumeric::LoggingSeverity severity) {
  // A failure of the caller's function must not unwind into lumeric.
  try {
    callback_(message, static_cast<int32_t>(severity));
  } catch (const std::exception& e) {
    lumeric::Fatal(std::string("native log callback failed: ") + e.what());
  } catch (...) {
    lumeric::Fatal("native log callback failed");
  }
}

std::unique_ptr<LogSink> new_log_sink(LogSink::Callback callback) {
  auto sink = std::make_unique<LogSink>(std::move(callback));
  // The log gets a plain pointer, so the returned owner decides how long lines arrive.
  lumeric::LogMessage::AddLogToStream(sink.get(), lumeric::LS_VERBOSE);
  return sink;
}

}  // namespace velmora_ffi
