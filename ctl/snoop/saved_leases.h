// The snooper's leases on persistent storage, so that a client keeps its
// binding through a reboot or a power cut for as long as its lease runs.
// The file is written whole (replace_file: a new file, synced, renamed over
// the old) and read whole: one that is torn, foreign or changed by hand fails
// its checksum and is refused, never half applied. Each lease is kept as the time it had left when saved,
// the only measure that holds across a boot; at the next boot the time gone
// since is counted from the clocks as little as they prove, never more, so a
// lease is never taken to run longer than it had left.
#ifndef ARP_FILTER_CTL_SNOOP_SAVED_LEASES_H
#define ARP_FILTER_CTL_SNOOP_SAVED_LEASES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/leases/lease_state.h"

namespace ctl {
namespace snoop {

constexpr const char kDefaultStateDir[] = "/var/lib/arp_filter";
constexpr int64_t kDefaultWriteDelaySeconds = 300;

// A moment, as the clocks and the kernel's boot id tell it.
struct Moment {
  std::string boot_id;  // /proc/sys/kernel/random/boot_id; empty if not known
  int64_t boot_seconds = 0;
  int64_t wall_seconds = 0;
};

struct SavedLease {
  Binding binding;
  std::string hostname;  // empty when unknown
  int64_t left = 0;      // seconds it had left at the save; kExpiryNever: a lease that never ends
  bool renewed = false;
};

struct SavedLeases {
  Moment saved;
  std::vector<SavedLease> leases;  // oldest bound first
};

// The file of bridge's snooper in dir.
std::string saved_leases_path(const std::string& dir, const std::string& bridge);

// The bridges whose snoopers saved leases in dir, by name.
std::vector<std::string> saved_bridges(const std::string& dir);

// The leases among lease_state's bound ones (ends on the boot clock of at)
// that still run at at, as the file keeps them.
SavedLeases leases_to_save(const std::vector<Lease>& bound, const Moment& at);

std::string format_saved_leases(const SavedLeases& saved);
// None, with the reason in *error (one line), unless the whole file reads
// back and its checksum holds.
std::optional<SavedLeases> parse_saved_leases(const std::string& text, std::string* error);

// The saved leases that still run at now, their ends on now's boot clock,
// oldest bound first. In the boot they were saved in, the boot clock tells
// the time gone exactly. After a reboot, at least the time since this boot
// has gone, and where the wall clock was set both at the save and now and
// has moved on, at least that much: the larger is taken.
std::vector<Lease> still_running(const SavedLeases& saved, const Moment& now);

// When the saved leases are written: a change waits until delay has passed
// since the last write (flash wears with every one), and the stop writes
// what waits.
class WriteDelay {
 public:
  explicit WriteDelay(int64_t delay_ms) : delay_ms_(delay_ms) {}
  void changed() { pending_ = true; }
  bool due(int64_t now_ms) const { return pending_ && (!written_ || now_ms - last_ms_ >= delay_ms_); }
  bool pending() const { return pending_; }
  void written(int64_t now_ms) {
    pending_ = false;
    written_ = true;
    last_ms_ = now_ms;
  }

 private:
  int64_t delay_ms_;
  bool pending_ = false, written_ = false;
  int64_t last_ms_ = 0;
};

// The kernel's id of this boot, or empty.
std::string read_boot_id();

}  // namespace snoop
}  // namespace ctl

#endif
