// The process's native runtime: lumeric's three named threads and the registry that gives one track
// wrapper per live native track. Every glue object keeps a share of it, so the threads outlive them.
#pragma once

#include <memory>
#include <vector>

#include "lumeric/api/media_stream.h"
#include "lumeric/base/thread.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

class MediaStreamTrack;

class RtcRuntime : public std::enable_shared_from_this<RtcRuntime> {
 public:
  // Starts the SSL layer when this is the first live runtime of the process, then the network
  // ("network_thread", with its socket server), worker ("worker_thread") and signalling
  // ("signaling_thread") threads, in that order.
  static std::shared_ptr<RtcRuntime> create();
  // Stops the worker, the signalling and the network thread; the last runtime cleans the SSL layer up.
  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  lumeric::Thread* network_thread() const { return network_thread_.get(); }
  lumeric::Thread* worker_thread() const { return worker_thread_.get(); }
  lumeric::Thread* signaling_thread() const { return signaling_thread_.get(); }

  // The wrapper of `track` while one is alive, else a new one (VideoTrack for the kind "video",
  // AudioTrack for any other). Throws std::bad_weak_ptr when this runtime is not owned by a
  // shared_ptr. Null for a null track.
  std::shared_ptr<MediaStreamTrack> get_or_create_track(lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track);

  // Live runtimes of the process (tests).
  static int live_count();

 private:
  RtcRuntime();

  // Started by the constructor, stopped by the destructor.
  std::unique_ptr<lumeric::Thread> network_thread_;
  std::unique_ptr<lumeric::Thread> worker_thread_;
  std::unique_ptr<lumeric::Thread> signaling_thread_;
  // Any caller's lookups. Entries are appended and never removed: a wrapper that expired stays as an
  // empty entry.
  velmora::runtime::BlockingMutex registry_lock_;
  std::vector<std::weak_ptr<MediaStreamTrack>> track_registry_ VX_GUARDED_BY(registry_lock_);
};

}  // namespace velmora_ffi
