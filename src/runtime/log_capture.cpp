/*
 * Stores log records under a mutex so that tests can read them back as copies, and swaps the
 * process-wide sink for the lifetime of a guard.
 */
#include "runtime/log_capture.h"

namespace velmora::log {

void CapturingSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> CapturingSink::matching(std::string_view target, std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.target == target && r.message.find(needle) != std::string::npos) out.push_back(r);
  }
  return out;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture(Level max_level)
    : sink_(std::make_shared<CapturingSink>(max_level)), previous_(log::sink()) {
  set_sink(sink_);
}

// Puts back whatever sink was installed before, so nested captures must end in the reverse order
// of their creation.
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace velmora::log
