// Counters of the path: a CPU's busy share and the drops of the veths and
// the bridge.
#ifndef ARP_FILTER_FWDBENCH_PATH_COUNTERS_H
#define ARP_FILTER_FWDBENCH_PATH_COUNTERS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/vm/fwdbench/common.h"
#include "tools/guest/files.h"
#include "tools/guest/net_counters.h"

namespace fwdbench {

using guest::softnet_dropped;

// Busy and total jiffies of one CPU, from /proc/stat.
struct CpuTime {
  uint64_t busy = 0, total = 0;
};

inline CpuTime cpu_time(int cpu) {
  const std::string text = read_file("/proc/stat");
  const std::string tag = "cpu" + std::to_string(cpu) + " ";
  CpuTime t;
  const size_t at = text.find(tag);
  if (at == std::string::npos) return t;
  unsigned long long v[8] = {};
  std::sscanf(text.c_str() + at + tag.size(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
              &v[4], &v[5], &v[6], &v[7]);
  for (unsigned long long x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];  // less idle and iowait
  return t;
}

inline double busy_share(const CpuTime& a, const CpuTime& b) {
  return b.total > a.total ? double(b.busy - a.busy) / double(b.total - a.total) : 0;
}

inline uint64_t iface_dropped() {
  uint64_t total = 0;
  for (const char* dev : {kInPeer, kInPort, kOutPort, kOutPeer, kBridge})
    for (const char* c : {"rx_dropped", "tx_dropped"})
      total += std::strtoull(read_file(std::string("/sys/class/net/") + dev + "/statistics/" + c).c_str(), nullptr, 10);
  return total;
}

}  // namespace fwdbench

#endif  // ARP_FILTER_FWDBENCH_PATH_COUNTERS_H
