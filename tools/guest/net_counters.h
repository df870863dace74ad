// Counters of frames the guest's kernel lost, for the programs that measure
// traffic inside the test VM.
#ifndef ARP_FILTER_GUEST_NET_COUNTERS_H
#define ARP_FILTER_GUEST_NET_COUNTERS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/guest/files.h"

namespace guest {

// The "dropped" column of /proc/net/softnet_stat (one line per CPU, hex
// columns) summed over the CPUs: frames refused by a full receive backlog.
inline uint64_t softnet_dropped() {
  const std::string text = read_file("/proc/net/softnet_stat");
  uint64_t total = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    unsigned long processed = 0, dropped = 0;
    if (std::sscanf(text.c_str() + at, "%lx %lx", &processed, &dropped) == 2) total += dropped;
    at = eol + 1;
  }
  return total;
}

}  // namespace guest

#endif
