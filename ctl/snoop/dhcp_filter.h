// The classic BPF program the snooper attaches to each port's packet socket
// (SO_ATTACH_FILTER): it passes IPv4 UDP to or from ports 67 and 68, untagged
// or under one or two VLAN tags (802.1Q or 802.1ad), not a fragment, that
// came in on the port, and drops everything else in the kernel, so the other
// frames crossing the bridge, and the copies of those it sends out of the
// port (the packet type, which every kernel's filter reads), never reach user
// space. The kernel takes a frame's outer VLAN tag off before any packet
// socket sees it (it is kept beside the frame, not in its bytes): the tags
// read here are those inside it, and the outer VLAN is the port's.
#ifndef ARP_FILTER_CTL_SNOOP_DHCP_FILTER_H
#define ARP_FILTER_CTL_SNOOP_DHCP_FILTER_H

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace ctl {
namespace snoop {

// How many bytes of a passed frame the socket keeps: more than any frame a
// port carries, so the parser sees the whole of one.
constexpr uint32_t kFilterKeeps = 65535;

std::vector<sock_filter> dhcp_filter();

}  // namespace snoop
}  // namespace ctl

#endif
