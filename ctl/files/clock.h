// The two clocks a lease is judged by. Lease ends run on the boot clock
// (CLOCK_BOOTTIME: it never steps, and it counts a suspend, which the lease's
// server counts too); the wall clock, which NTP or an admin may step by any
// amount at any time, is read only to carry a time across a boot or to show
// one to a person. Tests step either through this interface.
#ifndef ARP_FILTER_CTL_FILES_CLOCK_H
#define ARP_FILTER_CTL_FILES_CLOCK_H

#include <cstdint>

namespace ctl {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t boot_ms() const = 0;       // since this boot
  virtual int64_t wall_seconds() const = 0;  // since the epoch, as set
  int64_t boot_seconds() const { return boot_ms() / 1000; }
};

class SystemClock : public Clock {
 public:
  int64_t boot_ms() const override;
  int64_t wall_seconds() const override;
};

// A wall clock before this (2024-01-01) is taken for one not yet set: a board
// without a battery-backed clock boots at 1970 until NTP answers.
constexpr int64_t kWallClockSetAfter = 1704067200;

inline bool wall_clock_set(int64_t wall_seconds) { return wall_seconds >= kWallClockSetAfter; }

// The wall clock less the boot clock now, in seconds: a boot clock time plus
// it is the wall clock time to show; a wall clock time less it, the boot
// clock's at the same moment (as long as the wall clock is not stepped).
inline int64_t wall_minus_boot(const Clock& clock) { return clock.wall_seconds() - clock.boot_seconds(); }

// The system's clocks, for whoever is given none.
const Clock& system_clock();

}  // namespace ctl

#endif
