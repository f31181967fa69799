// What the two-peer encryption tests watch on the subscriber's side: the states its cryptor reports
// (and whether each came on the expected thread for the expected participant), and how many frame ids
// its trailer handler read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/base/thread.h"
#include "webrtc/native/frame_cryptor.h"
#include "webrtc/native/packet_trailer_handler.h"

namespace velmora::testing {

class CryptionStates {
 public:
  // States are expected from `thread`, for `participant` only.
  CryptionStates(lumeric::Thread* thread, std::string participant)
      : thread_(thread), participant_(std::move(participant)) {}

  // The cryptor's state callback.
  void record(const std::string& participant, webrtc::FrameCryptionState state) {
    std::lock_guard lock(mutex_);
    all_as_expected_ = all_as_expected_ && thread_->IsCurrent() && participant == participant_;
    heard_.push_back(state);
  }
  bool has(webrtc::FrameCryptionState state) {
    std::lock_guard lock(mutex_);
    return std::find(heard_.begin(), heard_.end(), state) != heard_.end();
  }
  std::optional<webrtc::FrameCryptionState> last() {
    std::lock_guard lock(mutex_);
    return heard_.empty() ? std::nullopt : std::optional(heard_.back());
  }
  // Every state so far came on the thread, for the participant.
  bool all_as_expected() {
    std::lock_guard lock(mutex_);
    return all_as_expected_;
  }

 private:
  lumeric::Thread* const thread_;
  const std::string participant_;
  std::mutex mutex_;
  std::vector<webrtc::FrameCryptionState> heard_;
  bool all_as_expected_ = true;
};

// Counts the frames whose trailer carried a frame id, as the subscriber's trailer handler read them.
class TrailerIds : public webrtc::SubscribeTimingObserver {
 public:
  void on_subscribe_timing(const webrtc::TrailerTimingReport& report) override {
    if (report.stage != webrtc::TrailerTimingStage::Stage0 || !report.frame_id) return;
    std::lock_guard lock(mutex_);
    ++count_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
};

}  // namespace velmora::testing
