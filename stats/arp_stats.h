// What the verdict did with ARP: a counter per outcome and the last unbound
// drops, kept per CPU. The frame path writes only its own CPU's copy, with no
// lock and no cache line shared with another CPU; a reader sums the counters
// and merges the drops of every CPU.
#ifndef ARP_FILTER_ARP_STATS_H
#define ARP_FILTER_ARP_STATS_H

#include <stdint.h>

#include "base/addresses.h"
#include "base/kernel_services.h"

namespace af {

// In the order the stats file lists them. The last two come only with
// allow_probes: a probe that passed unbound, and ARP dropped for its sender
// (a reply from 0.0.0.0, or a group MAC), bound or not.
enum ArpOutcome : int {
  kArpExempt,
  kArpFilterOff,
  kArpBound,
  kArpUnbound,
  kArpTruncated,
  kArpProbe,
  kArpBadSender,
  kArpOutcomes
};

// Where the bridge had the verdict judge a frame: on its way from port to
// port, or to the device itself (filter_local). Each has its own counters; a
// frame the bridge floods and delivers is judged, and counted, at each.
enum ArpPoint : int { kPointForward, kPointLocal, kArpPoints };

constexpr int kLastDrops = 16;
// A port's name and its terminating zero.
constexpr int kPortNameSize = KS_IFNAMSIZ;

struct DropRecord {
  char port[kPortNameSize];  // zero-terminated
  uint32_t netns;  // inode number of the port's network namespace
  uint8_t mac[kAfMacLen];
  uint8_t ip[4];  // network order
  uint64_t count;  // drops of this pair merged into the entry
  uint64_t at_ns;  // the monotonic clock at the latest of them
  ArpPoint point;
};

struct StatsSnapshot {
  uint64_t count[kArpPoints][kArpOutcomes];
  int drops;  // entries in drop, newest first
  DropRecord drop[kLastDrops];
};

}  // namespace af

// Set-up: the per-CPU memory, zeroed, so every load counts from 0. False when
// there is none; the frame path then counts nothing.
bool af_stats_alloc();
// Tear-down, once no hook and no reader of the stats file can run.
void af_stats_free();

// Each CPU's counters and last drops; set before the hook is registered and
// the stats file made, cleared after both are gone, so the frame path and
// the readers see it fixed. NULL: nothing is counted.
extern void* af_stats_percpu;

// The frame path, in the hook (bottom halves off). Inline: one call into the
// platform for each ARP verdict. The counters come first in a CPU's copy,
// the forward point's first.
inline void af_stats_count(af::ArpOutcome outcome, af::ArpPoint point = af::kPointForward) {
  if (af_stats_percpu != nullptr)
    ks_this_cpu_inc_u64(af_stats_percpu,
                        sizeof(uint64_t) * (static_cast<int>(point) * af::kArpOutcomes + static_cast<int>(outcome)));
}
// An unbound drop: counted, and kept as this CPU's newest of its last drops,
// or added to that entry when it is the same drop again within a second.
// netns: the port's namespace; sender: the ARP sender MAC and IPv4 address,
// as the frame holds them. Under the verdict's read side, which keeps
// af_stats_forget_netns out.
void af_stats_drop(const char* port, uint32_t netns, const uint8_t* sender) AF_REQUIRES_SHARED(garpfilterLock);
// The same at the local-in point.
void af_stats_drop_local(const char* port, uint32_t netns, const uint8_t* sender) AF_REQUIRES_SHARED(garpfilterLock);

// The namespace netns has ended: its rows stay, for the initial namespace
// only, with netns 0 (as a drop with no namespace has), so that a namespace
// that is given the number later starts with none. The write side keeps
// every CPU's drops out meanwhile.
void af_stats_forget_netns(uint32_t netns) AF_REQUIRES(garpfilterLock);

// Any context: the counters summed over the CPUs and the newest drops of
// them all, of the network namespace netns only unless it is 0; a drop
// being written at that moment is left out. ends: af_stats_net_ends(netns)
// when the reader's view of netns was taken; none of its drops once netns
// has ended since (another namespace may have its number by now).
void af_stats_snapshot(af::StatsSnapshot* out, uint32_t netns = 0, uint32_t ends = 0);

// Any context: how many namespaces have ended so far whose numbers leave
// netns' remainder by 256. It changes when netns ends, and also, rarely,
// when another one does.
uint32_t af_stats_net_ends(uint32_t netns);

#endif
