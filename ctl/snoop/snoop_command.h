// arpfilterctl snoop [--trusted PORT]... BRIDGE: binds the clients of a
// bridge whose DHCP server is elsewhere from the server's replies, as they
// cross the bridge's ports (snoop_state.h has the rules). Runs until a
// SIGTERM or SIGINT; logs to standard error.
#ifndef ARP_FILTER_CTL_SNOOP_SNOOP_COMMAND_H
#define ARP_FILTER_CTL_SNOOP_SNOOP_COMMAND_H

#include <ostream>
#include <string>
#include <vector>

#include "ctl/files/module_files.h"

namespace ctl {
namespace snoop {

struct SnoopOptions {
  std::string bridge;
  // The ports whose servers are believed, by name; empty: the bridge's ports
  // that the module exempts (its exempt_ports prefixes).
  std::vector<std::string> trusted;
  std::string static_path;  // the static bindings, which no lease removes
  std::string sys_net = "/sys/class/net";
};

// Whether port is trusted: named in trusted, or (with none named) starting
// with one of the exempt prefixes.
bool is_trusted(const std::string& port, const std::vector<std::string>& trusted,
                const std::vector<std::string>& exempt_prefixes);

int run_snoop(const SnoopOptions& options, ModuleFiles& files, std::ostream& log);

}  // namespace snoop
}  // namespace ctl

#endif
