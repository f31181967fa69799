// Who guards what, said to the compiler: clang's thread-safety attributes, and the blocking locks that
// carry them. A field written `T value VX_GUARDED_BY(mutex_);` may be read or written only while
// `mutex_` is held, and clang's -Wthread-safety (on for the libraries in the clang builds) rejects
// code that does otherwise. The standard library's mutexes carry no such attributes, so guarded fields
// sit behind a BlockingMutex (or BlockingSharedMutex) and are locked with BlockingLock (or
// BlockingSharedLock). Other compilers see no attributes.
//
// These locks block the thread: never hold one across a co_await. The runtime's own locks (mutex.h,
// rwlock.h) wait as tasks and are not annotated; what they guard is said in a comment.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VX_THREAD_ANNOTATION(x)
#endif

#define VX_CAPABILITY(name) VX_THREAD_ANNOTATION(capability(name))
#define VX_SCOPED_CAPABILITY VX_THREAD_ANNOTATION(scoped_lockable)
#define VX_GUARDED_BY(m) VX_THREAD_ANNOTATION(guarded_by(m))
#define VX_PT_GUARDED_BY(m) VX_THREAD_ANNOTATION(pt_guarded_by(m))
#define VX_ACQUIRED_BEFORE(...) VX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VX_ACQUIRED_AFTER(...) VX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VX_REQUIRES(...) VX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VX_REQUIRES_SHARED(...) VX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VX_ACQUIRE(...) VX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VX_ACQUIRE_SHARED(...) VX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VX_RELEASE(...) VX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VX_RELEASE_SHARED(...) VX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VX_RELEASE_GENERIC(...) VX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VX_TRY_ACQUIRE(...) VX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VX_EXCLUDES(...) VX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VX_RETURN_CAPABILITY(x) VX_THREAD_ANNOTATION(lock_returned(x))
// For a function the analysis cannot follow (say so beside it, with the reason).
#define VX_NO_THREAD_SAFETY_ANALYSIS VX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmora::runtime {

// std::mutex, as a capability the analysis knows.
class VX_CAPABILITY("mutex") BlockingMutex {
 public:
  void lock() VX_ACQUIRE() { mutex_.lock(); }
  void unlock() VX_RELEASE() { mutex_.unlock(); }
  bool try_lock() VX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// std::shared_mutex, as a capability the analysis knows.
class VX_CAPABILITY("mutex") BlockingSharedMutex {
 public:
  void lock() VX_ACQUIRE() { mutex_.lock(); }
  void unlock() VX_RELEASE() { mutex_.unlock(); }
  void lock_shared() VX_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() VX_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds `mutex` exclusively from construction to the end of the scope; `unlock` lets it go early, and
// `lock` takes it again.
template <class Mutex>
class VX_SCOPED_CAPABILITY BlockingLock {
 public:
  explicit BlockingLock(Mutex& mutex) VX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~BlockingLock() VX_RELEASE() {
    if (held_) mutex_.unlock();
  }
  BlockingLock(const BlockingLock&) = delete;
  BlockingLock& operator=(const BlockingLock&) = delete;

  void unlock() VX_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() VX_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};
BlockingLock(BlockingMutex&) -> BlockingLock<BlockingMutex>;
BlockingLock(BlockingSharedMutex&) -> BlockingLock<BlockingSharedMutex>;

// Holds a BlockingSharedMutex shared from construction to the end of the scope.
class VX_SCOPED_CAPABILITY BlockingSharedLock {
 public:
  explicit BlockingSharedLock(BlockingSharedMutex& mutex) VX_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~BlockingSharedLock() VX_RELEASE() {
    if (held_) mutex_.unlock_shared();
  }
  BlockingSharedLock(const BlockingSharedLock&) = delete;
  BlockingSharedLock& operator=(const BlockingSharedLock&) = delete;

  void unlock() VX_RELEASE() {
    mutex_.unlock_shared();
    held_ = false;
  }
  void lock() VX_ACQUIRE_SHARED() {
    mutex_.lock_shared();
    held_ = true;
  }

 private:
  BlockingSharedMutex& mutex_;
  bool held_ = true;
};

}  // namespace velmora::runtime
