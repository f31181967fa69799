// Runs a test body on a runtime of two worker threads, on the wall clock, and returns what it returns.
#pragma once

#include "runtime/runtime.h"

namespace velmora_test {

template <class F>
auto run(F body) {
  auto rt = velmora::runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  return rt.runtime->block_on(body());
}

}  // namespace velmora_test
