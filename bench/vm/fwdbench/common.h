// What every part of fwdbench uses: the bridge's and the tester's names and
// CPUs, the frames' constants, the clock, dying with a message.
#ifndef ARP_FILTER_FWDBENCH_COMMON_H
#define ARP_FILTER_FWDBENCH_COMMON_H

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/guest/files.h"

namespace fwdbench {

constexpr const char* kBridge = "br0";
constexpr const char* kInPort = "port0";
constexpr const char* kOutPort = "port1";
constexpr const char* kInPeer = "peer0";
constexpr const char* kOutPeer = "peer1";
constexpr int kTesterCpu = 0;
constexpr int kBridgeCpu = 1;
constexpr const char* kBridgeCpuMask = "2";  // CPU 1
constexpr int kPairs = 50;
constexpr size_t kFrameLen = 60;  // the shortest Ethernet frame, FCS not counted
// The marker sits where both the ARP padding and the UDP payload begin.
constexpr size_t kMarkerAt = 42;
constexpr uint8_t kMagic[4] = {'A', 'F', 'W', 'B'};
constexpr uint8_t kKindHit = 1;   // bound ARP, or not ARP: passes every configuration
constexpr uint8_t kKindMiss = 2;  // unbound ARP: a filter drops it
// Unknown unicast: the bridge (learning off) floods it to the other port and
// delivers nothing to its own stack.
constexpr uint8_t kDestMac[6] = {0x02, 0xaf, 0xff, 0x00, 0x00, 0x02};

inline long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

using guest::read_file;
using guest::write_file;
using guest::sleep_ms;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "fwdbench: %s\n", what.c_str());
  std::exit(1);
}

inline void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

inline void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) < 0) die_errno("sched_setaffinity");
}

inline void check(int r, const std::string& what) {
  if (r < 0) die(what + ": " + std::strerror(-r));
}

}  // namespace fwdbench

#endif  // ARP_FILTER_FWDBENCH_COMMON_H
