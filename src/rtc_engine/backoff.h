// The wait between two recovery attempts: a random delay whose bound doubles from 300 ms per failed
// attempt up to 7 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::rtc_engine {

// At most this many recovery attempts are made before the engine gives up.
inline constexpr std::uint32_t kMaxReconnectAttempts = 10;

// The bound of the delay after the failed attempt `attempt` (attempt 0 counts as 1): 300 ms doubled per
// attempt, never above 7000 ms.
std::chrono::milliseconds reconnect_backoff_bound(std::uint32_t attempt);

// The delay for `attempt` when the wall clock's sub-second part reads `subsec_ns` (0 to 999,999,999):
// that value modulo (bound + 1), taken as milliseconds.
std::chrono::milliseconds reconnect_backoff_at(std::uint32_t attempt, std::uint32_t subsec_ns);

// The delay for `attempt` at the current wall-clock time (0 when the clock reads a time before 1970).
std::chrono::milliseconds reconnect_backoff(std::uint32_t attempt);

}  // namespace velmora::rtc_engine
