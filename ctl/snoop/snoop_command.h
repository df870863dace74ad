// arpfilterctl snoop [--trusted PORT]... BRIDGE: binds the clients of a
// bridge whose DHCP server is elsewhere from the server's replies, as they
// cross the bridge's ports (snoop_state.h has the rules). Runs until a
// SIGTERM or SIGINT; logs to standard error. Its leases are saved
// (saved_leases.h) at most once per write delay and at the stop, and at a
// start (or with restore_only, before the filter is switched on at boot)
// those still running are bound again. What it does is shown in its status
// file (snooper_status.h).
#ifndef ARP_FILTER_CTL_SNOOP_SNOOP_COMMAND_H
#define ARP_FILTER_CTL_SNOOP_SNOOP_COMMAND_H

#include <ostream>
#include <string>
#include <vector>

#include "ctl/files/module_files.h"
#include "ctl/files/clock.h"
#include "ctl/snoop/exempt_source.h"
#include "ctl/snoop/saved_leases.h"
#include "ctl/files/snooper_status.h"

namespace ctl {
namespace snoop {

struct SnoopOptions {
  std::string bridge;
  // The ports whose servers are believed, by name; empty: the bridge's ports
  // that the module exempts (its exempt_ports prefixes).
  std::vector<std::string> trusted;
  std::string static_path;  // the static bindings, which no lease removes
  std::string sys_net = "/sys/class/net";
  // Where the leases are saved; empty: nowhere.
  std::string state_dir = kDefaultStateDir;
  int64_t write_delay_seconds = kDefaultWriteDelaySeconds;
  std::string status_dir = kDefaultStatusDir;
  std::vector<std::string> modprobe_dirs = default_modprobe_dirs();
  // Bind the saved leases that still run, and exit.
  bool restore_only = false;
};

// Whether port is trusted: named in trusted, or (with none named) starting
// with one of the exempt prefixes.
bool is_trusted(const std::string& port, const std::vector<std::string>& trusted,
                const std::vector<std::string>& exempt_prefixes);

// The line that refuses options, or empty: a bridge or port name that no
// interface can have (a comma or a space: a list where one name goes).
std::string check_snoop_options(const SnoopOptions& options);

int run_snoop(const SnoopOptions& options, ModuleFiles& files, std::ostream& log);
int run_snoop(const SnoopOptions& options, ModuleFiles& files, std::ostream& log, const Clock& clock);

}  // namespace snoop
}  // namespace ctl

#endif
