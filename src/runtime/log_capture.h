// A sink that keeps every record it is given, for tests that assert on (level, target, message).
#pragma once

#include <mutex>
#include <vector>

#include "runtime/log.h"

namespace velmora::log {

class CapturingSink : public Sink {
 public:
  explicit CapturingSink(Level max_level = Level::Trace) : max_level_(max_level) {}

  bool enabled(Level level, std::string_view) const override { return level <= max_level_; }
  void write(const Record& record) override;

  std::vector<Record> records() const;
  // Records whose target equals `target` and whose message contains `needle`.
  std::vector<Record> matching(std::string_view target, std::string_view needle) const;
  void clear();

 private:
  Level max_level_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a capturing sink for the lifetime of the guard and removes it afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max_level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace velmora::log
