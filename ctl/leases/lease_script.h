// arpfilterctl lease ACTION MAC IP [HOSTNAME]: the DHCP server's lease script
// (dnsmasq's dhcp-script), which binds each leased pair for as long as the
// lease lasts. The rules are in lease_state.h.
#ifndef ARP_FILTER_CTL_LEASE_COMMAND_H
#define ARP_FILTER_CTL_LEASE_COMMAND_H

#include <functional>
#include <string>
#include <vector>

#include "ctl/leases/lease_state.h"

namespace ctl {

// The static bindings file that the boot service applies.
constexpr const char kDefaultStaticPath[] = "/etc/arp_filter/bindings";

enum class LeaseArgs { kEvent, kIgnored, kBad };

// The script's words, ACTION first, with the server's environment (its
// DNSMASQ_LEASE_EXPIRES, or DNSMASQ_TIME_REMAINING from now): kEvent with
// *event set; kIgnored for an action that touches no IPv4 lease (init, tftp,
// arp, arp-old, an IPv6 lease ...); kBad with *error said.
LeaseArgs parse_lease_args(const std::vector<std::string>& words,
                           const std::function<const char*(const char*)>& getenv, int64_t now, LeaseEvent* event,
                           std::string* error);

// "MAC IP (HOSTNAME)", as the tool's lines name a lease.
std::string lease_text(const Lease& l);

}  // namespace ctl

#endif
