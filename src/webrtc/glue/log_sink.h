// A sink of lumeric's log that hands every line, with its severity (0 verbose, 1 info, 2 warning,
// 3 error), to a callback, on whatever thread wrote the line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lumeric/base/logging.h"

namespace velmora_ffi {

class LogSink : public lumeric::LogSink {
 public:
  using Callback = std::function<void(std::string line, int32_t severity)>;
  explicit LogSink(Callback callback);
  // Removes the sink from lumeric's log.
  ~LogSink() override;

  void OnLogMessage(const std::string& message) override;
  void OnLogMessage(const std::string& message, lumeric::LoggingSeverity severity) override;
  using lumeric::LogSink::OnLogMessage;

 private:
  Callback callback_;
};

// A new sink, added to lumeric's log at verbose severity so that it receives every line.
std::unique_ptr<LogSink> new_log_sink(LogSink::Callback callback);

}  // namespace velmora_ffi
