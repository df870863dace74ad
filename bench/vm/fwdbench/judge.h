// Judging a trial: what passed, what the filter dropped, what was lost.
#ifndef ARP_FILTER_FWDBENCH_JUDGE_H
#define ARP_FILTER_FWDBENCH_JUDGE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "bench/vm/fwdbench/tester.h"

namespace fwdbench {

struct Verdict {
  bool wrong = false;     // a frame the filter should drop came out
  uint64_t lost = 0;      // frames lost that no filter dropped on purpose
  uint64_t passed = 0;    // test frames out of the far port
  uint64_t dropped = 0;   // test frames the filter dropped
};

inline Verdict judge(const Tester::Result& r, bool filter) {
  Verdict v;
  v.passed = r.got_hits + r.got_misses;
  const uint64_t should_pass = filter ? r.sent_hits : r.sent;
  const uint64_t did_pass = filter ? r.got_hits : v.passed;
  v.wrong = filter && r.got_misses > 0;
  // The counters see the same frame more than once (a veth counts a refused frame
  // on both ends): the largest of them is the loss.
  v.lost = std::max({should_pass > did_pass ? should_pass - did_pass : 0, r.softnet_drops + r.ring_drops, r.iface_drops});
  v.dropped = r.sent - v.passed;
  return v;
}

inline void report_trial(const char* what, double target, const Tester::Result& r, const Verdict& v) {
  std::fprintf(stderr,
               "fwdbench:   %s target %.0f offered %.0f/s sent %llu passed %llu (miss %llu) lost %llu "
               "[softnet %llu iface %llu ring %llu refused %llu] cpu %.0f%%/%.0f%%\n",
               what, target, r.offered, static_cast<unsigned long long>(r.sent),
               static_cast<unsigned long long>(v.passed), static_cast<unsigned long long>(r.got_misses),
               static_cast<unsigned long long>(v.lost), static_cast<unsigned long long>(r.softnet_drops),
               static_cast<unsigned long long>(r.iface_drops), static_cast<unsigned long long>(r.ring_drops),
               static_cast<unsigned long long>(r.refused), 100 * r.tester_busy, 100 * r.bridge_busy);
}

}  // namespace fwdbench

#endif  // ARP_FILTER_FWDBENCH_JUDGE_H
