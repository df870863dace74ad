// Set-up: the bridge br0 and its two veth ports, receive steering to the
// bridge's CPU, every port forwarding.
#ifndef ARP_FILTER_FWDBENCH_SETUP_H
#define ARP_FILTER_FWDBENCH_SETUP_H

#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/vm/fwdbench/common.h"
#include "tools/guest/files.h"
#include "tools/guest/rtnetlink.h"

namespace fwdbench {

inline void setup() {
  // Nothing but the test frames: no IPv6 (router solicitations, MLD) on any link.
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  guest::Rtnetlink nl;
  if (!nl.open_here()) die_errno("netlink socket");
  nl.remove(kBridge);
  nl.remove(kInPort);
  nl.remove(kOutPort);
  check(nl.add_bridge(kBridge), "bridge");
  const std::string sys = std::string("/sys/class/net/") + kBridge + "/bridge/";
  write_file(sys + "stp_state", "0");
  write_file(sys + "multicast_snooping", "0");
  const int bridge_index = static_cast<int>(if_nametoindex(kBridge));
  const char* ports[2][2] = {{kInPort, kInPeer}, {kOutPort, kOutPeer}};
  for (const auto& p : ports) {
    check(nl.add_veth(p[0], p[1]), std::string("veth ") + p[0]);
    check(nl.set_master(p[0], bridge_index), std::string("master of ") + p[0]);
    // No learning: every test frame is unknown unicast, flooded to the other port.
    write_file(std::string("/sys/class/net/") + p[0] + "/brport/learning", "0");
    check(nl.set_up(p[0]), std::string("up ") + p[0]);
    check(nl.set_up(p[1]), std::string("up ") + p[1]);
  }
  check(nl.set_up(kBridge), "up br0");
  if (sysconf(_SC_NPROCESSORS_ONLN) > 1 &&
      !write_file(std::string("/sys/class/net/") + kInPort + "/queues/rx-0/rps_cpus", kBridgeCpuMask))
    die("cannot steer port0's receive queue to CPU 1 (rps_cpus)");
  const long long deadline = now_ns() + 10000000000LL;
  for (;;) {
    bool all = true;
    for (const auto& p : ports)
      if (std::atoi(read_file(std::string("/sys/class/net/") + p[0] + "/brport/state").c_str()) != 3) all = false;
    if (all) break;
    if (now_ns() > deadline) die("bridge ports did not reach the forwarding state");
    sleep_ms(10);
  }
}

}  // namespace fwdbench

#endif  // ARP_FILTER_FWDBENCH_SETUP_H
