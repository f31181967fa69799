/*
 * Keeps one native log sink per process, made under a mutex, whose callback logs lines without
 * their ending.
 */
#include "webrtc/native/log_forwarding.h"

#include <memory>
#include <mutex>

#include "runtime/log.h"
#include "webrtc/glue/log_sink.h"

namespace velmora::webrtc {

void ensure_log_sink() {
  static std::mutex lock;
  static std::unique_ptr<velmora_ffi::LogSink>* slot = new std::unique_ptr<velmora_ffi::LogSink>();  // never freed
  std::lock_guard guard(lock);
  if (!*slot) *slot = velmora_ffi::new_log_sink(&forward_native_log);
}

void forward_native_log(std::string line, int32_t) {
  // The longer ending is tested first: "a\r\n" also ends in '\n' and would keep its '\r'.
  if (line.ends_with("\r\n")) {
    line.resize(line.size() - 2);
  } else if (line.ends_with('\n')) {
    line.pop_back();
  }
  VX_DEBUG("lumeric", std::move(line));
}

}  // namespace velmora::webrtc
