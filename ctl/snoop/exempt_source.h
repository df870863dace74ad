// Which ports the snooper believes when none are named: those the module
// exempts, as it will have them. The loaded module's parameter says it; before
// the module is loaded (or where it cannot be read), the modprobe.d setting
// it will be loaded with; only without either, the module's built-in list.
#ifndef ARP_FILTER_CTL_SNOOP_EXEMPT_SOURCE_H
#define ARP_FILTER_CTL_SNOOP_EXEMPT_SOURCE_H

#include <string>
#include <vector>

#include "ctl/files/module_files.h"

namespace ctl {
namespace snoop {

struct ExemptSource {
  std::string value;  // as exempt_ports takes it: "wl,eth5,eth6"
  std::string from;   // "exempt_ports", "modprobe.d" or "built-in"
};

// The last exempt_ports= of arp_filter's "options" lines in the *.conf files
// of dirs, in modprobe's order: by file name, a name in an earlier dir
// hiding the same name in a later one. Empty if none sets it.
std::string modprobe_exempt_ports(const std::vector<std::string>& dirs);

ExemptSource find_exempt_ports(ModuleFiles& files, const std::vector<std::string>& modprobe_dirs);

// modprobe's own dirs, the admin's first.
std::vector<std::string> default_modprobe_dirs();

}  // namespace snoop
}  // namespace ctl

#endif
