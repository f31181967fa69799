// The base of the room's track and publication handles: a shared pointer to the one state that all
// copies of a handle see, and the readers of what the records of both states hold. A state has a
// `runtime::BlockingSharedMutex lock` over a `record` with the fields sid, name, kind, source and muted.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "room/track/track_state.h"
#include "runtime/thread_safety.h"

namespace velmora::room {

template <class Inner>
class SharedHandle {
 public:
  rtc_engine::TrackSid sid() const {
    runtime::BlockingSharedLock lock(inner_->lock);
    return inner_->record.sid;
  }
  std::string name() const {
    runtime::BlockingSharedLock lock(inner_->lock);
    return inner_->record.name;
  }
  TrackKind kind() const {
    runtime::BlockingSharedLock lock(inner_->lock);
    return inner_->record.kind;
  }
  TrackSource source() const {
    runtime::BlockingSharedLock lock(inner_->lock);
    return inner_->record.source;
  }
  bool is_muted() const {
    runtime::BlockingSharedLock lock(inner_->lock);
    return inner_->record.muted;
  }

  const std::shared_ptr<Inner>& inner() const { return inner_; }
  // The same object (the same shared state).
  bool same(const SharedHandle& other) const { return inner_ == other.inner_; }

 protected:
  explicit SharedHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace velmora::room
