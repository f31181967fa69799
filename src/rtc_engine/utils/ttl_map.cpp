/*
 * Supplies the map's default clock, cutting system-clock nanoseconds to whole 100 ns ticks, and
 * its clock-anomaly log line.
 */
#include "rtc_engine/utils/ttl_map.h"

#include "runtime/log.h"

namespace velmora::rtc_engine::utils {

int64_t system_wall_ticks() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

void log_clock_anomaly() { VX_ERROR("velmora::utils::ttl_map", "System clock anomaly detected"); }

}  // namespace velmora::rtc_engine::utils
