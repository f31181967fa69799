// Records what the native library logs while it lives, with the severity of each line.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumeric/base/logging.h"

namespace velmora::testing {

class LumericLogCapture : public lumeric::LogSink {
 public:
  LumericLogCapture() { lumeric::LogMessage::AddLogToStream(this, lumeric::LS_VERBOSE); }
  ~LumericLogCapture() override { lumeric::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override { OnLogMessage(message, lumeric::LS_INFO); }
  void OnLogMessage(const std::string& message, lumeric::LoggingSeverity severity) override {
    std::lock_guard lock(mutex_);
    std::string line = message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Lines start with "(file:line): "; the text after it is what the code wrote.
    if (!line.empty() && line.front() == '(') {
      if (const size_t end = line.find("): "); end != std::string::npos) line.erase(0, end + 3);
    }
    lines_.emplace_back(severity, std::move(line));
  }

  std::vector<std::pair<lumeric::LoggingSeverity, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines at `severity` that contain `text`.
  int Count(lumeric::LoggingSeverity severity, const std::string& text) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first == severity && l.second.find(text) != std::string::npos;
    }));
  }
  // The lines at `severity`, exactly.
  std::vector<std::string> Texts(lumeric::LoggingSeverity severity) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.first == severity) out.push_back(l.second);
    return out;
  }
  // Lines at warning severity or above.
  int Problems() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [](const auto& l) { return l.first >= lumeric::LS_WARNING; }));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<lumeric::LoggingSeverity, std::string>> lines_;
};

}  // namespace velmora::testing
