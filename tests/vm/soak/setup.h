// Set-up: the bridge with its ports and the tester's sockets in a namespace of
// their own, and arming the filter with the stable set.
#ifndef ARP_FILTER_SOAK_SETUP_H
#define ARP_FILTER_SOAK_SETUP_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/module_files.h"
#include "tests/vm/soak/sets.h"
#include "tests/vm/soak/traffic.h"
#include "tools/guest/rtnetlink.h"

namespace vmsoak {

// Builds the test network and later puts a freshly loaded filter into the state the soak checks.
// The bridge and its ports go in the namespace the process started in, the far ends of the veth
// pairs in a new one, where the packet sockets are opened. The process ends where it began, its
// sockets still working in the other namespace. make_bridge runs once, before the first load; arm
// runs after each load that arms the filter, since an unload takes the stable pairs with it.
inline bool make_bridge(Traffic& t) {
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0 || unshare(CLONE_NEWNET) < 0) return fail("bridge: unshare: %s", strerror(errno)), false;
  const int peers_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // These settings are per namespace, so the new one needs its own writes. With IPv6 on, the
  // interfaces would send frames of their own among the test traffic.
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  guest::Rtnetlink peers;
  if (!peers.open_here() || peers_ns < 0 || setns(home, CLONE_NEWNET) < 0)
    return fail("bridge: namespaces: %s", strerror(errno)), false;
  guest::Rtnetlink nl;
  if (!nl.open_here()) return fail("bridge: netlink: %s", strerror(errno)), false;
  int r = nl.add_bridge("br0");
  if (r < 0) return fail("bridge: br0: %s", strerror(-r)), false;
  write_file("/sys/class/net/br0/bridge/stp_state", "0");
  write_file("/sys/class/net/br0/bridge/multicast_snooping", "0");
  const int br = static_cast<int>(if_nametoindex("br0"));
  for (int i = 0; i <= kOutPort; ++i) {
    const std::string name = kPorts[i], peer = "peer" + std::to_string(i);
    if ((r = nl.add_veth(name, peer, peers_ns)) < 0 || (r = nl.set_master(name, br)) < 0)
      return fail("bridge: port %s: %s", name.c_str(), strerror(-r)), false;
    // All senders use one source address, so a learning bridge would keep moving its entry from
    // port to port.
    write_file("/sys/class/net/" + name + "/brport/learning", "0");
    if ((r = nl.set_up(name)) < 0) return fail("bridge: up %s: %s", name.c_str(), strerror(-r)), false;
  }
  if ((r = nl.set_up("br0")) < 0) return fail("bridge: up br0: %s", strerror(-r)), false;
  // Interface names and new sockets belong to the caller's current namespace, so the peers are
  // reached only from inside theirs.
  if (setns(peers_ns, CLONE_NEWNET) < 0) return fail("bridge: setns: %s", strerror(errno)), false;
  for (int i = 0; i <= kOutPort; ++i) {
    const std::string peer = "peer" + std::to_string(i);
    if ((r = peers.set_up(peer)) < 0) return fail("bridge: up %s: %s", peer.c_str(), strerror(-r)), false;
    const int index = static_cast<int>(if_nametoindex(peer.c_str()));
    // Senders take in nothing (protocol 0); the out port's peer takes everything.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, i == kOutPort ? htons(ETH_P_ALL) : 0);
    if (fd < 0) return fail("bridge: packet socket: %s", strerror(errno)), false;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = i == kOutPort ? htons(ETH_P_ALL) : 0;
    a.sll_ifindex = index;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
      return fail("bridge: bind %s: %s", peer.c_str(), strerror(errno)), false;
    if (i == kOutPort) {
      const int size = 16 << 20;
      // The FORCE form lets root go past the system's limit on receive buffers; 16 << 20 is 16
      // MiB.
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      t.recv_fd = fd;
    } else {
      t.send_fd[i] = fd;
      t.send_index[i] = index;
    }
  }
  if (setns(home, CLONE_NEWNET) < 0) return fail("bridge: setns back: %s", strerror(errno)), false;
  close(home);
  close(peers_ns);
  for (long deadline = now_ms() + 10000;;) {
    bool all = true;
    // A port forwards only once its link is up, which may lag behind set_up; frames sent sooner
    // would be lost.
    for (const char* p : kPorts)
      if (std::atoi(read_file(std::string("/sys/class/net/") + p + "/brport/state").c_str()) != 3) all = false;
    if (all) return true;
    if (now_ms() > deadline) return fail("bridge: ports not forwarding"), false;
    sleep_ms(10);
  }
}

// Switch on and the stable set, each write checked.
inline bool arm() {
  if (control_write(kSwitchOn) != static_cast<long>(kSwitchOn.size()))
    return fail("arm: switching on failed"), false;
  // The order matters: stable_in_order expects the listing to be the reverse of it. The switch is
  // already on, so a stable pair can be dropped until its own write, and soak() sets armed only
  // after arm returns.
  for (int id : universe().stable) {
    const std::string cmd = command(universe().pairs[static_cast<size_t>(id)], 1);
    const long r = control_write(cmd);
    if (r != static_cast<long>(cmd.size())) return fail("arm: %s gave %ld", quote(cmd).c_str(), r), false;
  }
  return true;
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_SETUP_H
