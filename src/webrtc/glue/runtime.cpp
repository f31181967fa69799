#include "webrtc/glue/runtime.h"

#include <thread>

#include "lumeric/base/crypto_random.h"
#include "lumeric/base/logging.h"
#include "lumeric/base/fatal.h"
#include "webrtc/glue/media_stream.h"

namespace velmora_ffi {
namespace {

// Guards the one-time start-up and clean-up of the SSL layer across all runtimes of the process.
// (Windows sockets are started and cleaned up at the same points on Windows; Linux has nothing to do.)
// A function's static (made on first use), so the compiler does not check it; it guards live_runtimes.
std::mutex& global_lock() {
  static std::mutex m;
  return m;
}
int live_runtimes = 0;

std::unique_ptr<lumeric::Thread> start_thread(std::unique_ptr<lumeric::Thread> thread, const char* name) {
  thread->SetName(name);
  thread->Start();
  return thread;
}

}  // namespace

std::shared_ptr<RtcRuntime> RtcRuntime::create() {
  // The last share may go on one of the runtime's own threads (a glue object released inside a
  // callback); a thread cannot stop itself, so the runtime is then destroyed from a thread of its own.
  return std::shared_ptr<RtcRuntime>(new RtcRuntime(), [](RtcRuntime* runtime) {
    if (runtime->network_thread_->IsCurrent() || runtime->worker_thread_->IsCurrent() ||
        runtime->signaling_thread_->IsCurrent()) {
      std::thread([runtime] { delete runtime; }).detach();
    } else {
      delete runtime;
    }
  });
}

RtcRuntime::RtcRuntime() {
  LUM_LOG(LS_VERBOSE) << "RtcRuntime()";
  {
    std::lock_guard lock(global_lock());
    if (live_runtimes == 0 && !lumeric::InitializeSSL()) lumeric::Fatal("Failed to InitializeSSL()");
    ++live_runtimes;
  }
  network_thread_ = start_thread(lumeric::Thread::CreateWithSocketServer(), "network_thread");
  worker_thread_ = start_thread(lumeric::Thread::Create(), "worker_thread");
  signaling_thread_ = start_thread(lumeric::Thread::Create(), "signaling_thread");
}

RtcRuntime::~RtcRuntime() {
  LUM_LOG(LS_VERBOSE) << "~RtcRuntime()";
  worker_thread_->Stop();
  signaling_thread_->Stop();
  network_thread_->Stop();
  {
    std::lock_guard lock(global_lock());
    if (--live_runtimes == 0 && !lumeric::CleanupSSL()) lumeric::Fatal("Failed to CleanupSSL()");
  }
}

int RtcRuntime::live_count() {
  std::lock_guard lock(global_lock());
  return live_runtimes;
}

std::shared_ptr<MediaStreamTrack> RtcRuntime::get_or_create_track(
    lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track) {
  if (!track) return nullptr;
  velmora::runtime::BlockingLock lock(registry_lock_);
  for (const auto& entry : track_registry_) {
    if (auto wrapper = entry.lock(); wrapper && wrapper->native().get() == track.get()) return wrapper;
  }
  std::shared_ptr<RtcRuntime> self = shared_from_this();
  std::shared_ptr<MediaStreamTrack> wrapper;
  if (track->kind() == lumeric::MediaStreamTrackInterface::kVideoKind) {
    wrapper = std::make_shared<VideoTrack>(std::move(self), std::move(track));
  } else {
    wrapper = std::make_shared<AudioTrack>(std::move(self), std::move(track));
  }
  track_registry_.push_back(wrapper);
  return wrapper;
}

}  // namespace velmora_ffi
