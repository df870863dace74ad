#include "ctl/files/clock.h"

#include <time.h>

namespace ctl {

int64_t SystemClock::boot_ms() const {
  timespec t{};
  // Linux before 2.6.39 has no boot clock; the monotonic one steps no more.
  if (clock_gettime(CLOCK_BOOTTIME, &t) != 0) clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t SystemClock::wall_seconds() const { return static_cast<int64_t>(time(nullptr)); }

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace ctl
