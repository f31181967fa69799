/*
 * Turns an attempt number into a delay by reducing the clock's sub-second nanoseconds modulo a
 * capped, doubling bound, so no random generator is needed.
 */
#include "rtc_engine/backoff.h"

#include <algorithm>

namespace velmora::rtc_engine {

std::chrono::milliseconds reconnect_backoff_bound(std::uint32_t attempt) {
  constexpr std::uint64_t kBase = 300;
  constexpr std::uint64_t kMax = 7000;
  // Attempts 1 to 5 give 300, 600, 1200, 2400 and 4800; attempt 6 would give 9600 and is cut to
  // 7000.
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // 300 << e stays below 2^64 for e < 55; anything larger is far above the cap anyway.
  const std::uint64_t bound = exponent >= 55 ? kMax : std::min(kBase << exponent, kMax);
  return std::chrono::milliseconds(std::max<std::uint64_t>(bound, 1));
}

std::chrono::milliseconds reconnect_backoff_at(std::uint32_t attempt, std::uint32_t subsec_ns) {
  const auto bound = static_cast<std::uint64_t>(reconnect_backoff_bound(attempt).count());
  // Adding one makes the bound itself reachable: attempt 2 at 123,456,789 ns gives 123,456,789 %
  // 601 = 571 ms.
  return std::chrono::milliseconds(subsec_ns % (bound + 1));
}

std::chrono::milliseconds reconnect_backoff(std::uint32_t attempt) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t subsec = 0;
  if (since_epoch.count() >= 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    subsec = static_cast<std::uint32_t>(ns % 1'000'000'000);
  }
  return reconnect_backoff_at(attempt, subsec);
}

}  // namespace velmora::rtc_engine
