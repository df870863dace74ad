// The report: every frame judged (passed or dropped, and what it had to be)
// once the traffic is over, the figures of the run, and the result line.
#ifndef ARP_FILTER_SOAK_REPORT_H
#define ARP_FILTER_SOAK_REPORT_H

#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/sets.h"
#include "tests/vm/soak/stats_check.h"
#include "tests/vm/soak/traffic.h"

namespace vmsoak {

// Judges a finished run from what was recorded: each sender's frame records are matched by index
// with the number of arrivals, then sorted by port, counted flag and category into totals. A frame
// is taken as dropped just because no arrival was recorded, so the traffic has to be over, and
// losses outside the filter have to be passed in. port_drops() adds up kernel counters of such
// losses over the ports.
inline long port_drops() {
  long sum = 0;
  for (const char* p : kPorts)
    for (const char* c : {"rx_dropped", "tx_dropped"})
      sum += std::atol(read_file(std::string("/sys/class/net/") + p + "/statistics/" + c).c_str());
  return sum;
}

// Every frame: passed or dropped, and what it had to be. drops, pdrops and st:
// what the softnet queues, the ports and the receiver's socket lost meanwhile.
inline int report(const Traffic& t, const StatsCheck& stats_check, long drops, long pdrops, const tpacket_stats& st,
                  int done, int cycles) {
  const Universe& u = universe();
  long frames = 0, spoof_passed = 0, bound_dropped = 0, exempt_dropped = 0, dups = 0, never_sent = 0;
  long counted = 0, spoof_counted = 0, bound_counted = 0, exempt = 0, churn_passed = 0, churn_dropped = 0;
  long uncounted_passed = 0, uncounted = 0;
  int shown = 0;
  for (int i = 0; i < kSenders; ++i) {
    const std::vector<FrameRec>& recs = t.sent[i];
    const std::vector<uint8_t>& g = t.got[i];
    // Arrivals at an index past the last record belong to frames that no record says were sent.
    if (g.size() > recs.size())
      for (size_t s = recs.size(); s < g.size(); ++s) never_sent += g[s];
    for (size_t s = 0; s < recs.size(); ++s) {
      const FrameRec& f = recs[s];
      // g may be shorter than recs: with 5 records and 3 entries, frames 3 and 4 arrived 0 times
      // and are taken as dropped.
      const int times = s < g.size() ? g[s] : 0;
      ++frames;
      // Counts the frame once, however many extra copies came.
      if (times > 1) ++dups;
      const bool passed = times > 0;
      const Category c = u.category[f.pair];
      // shown runs on over all senders, so at most ten such lines are printed for the whole run.
      auto show = [&](const char* what) {
        if (++shown <= 10)
          out("FAIL frame %d/%zu from %s, sender %s, epoch %u: %s", i, s, kPorts[f.port],
              pair_text(u.pairs[f.pair]).c_str(), f.epoch, what);
      };
      // The port decides first: an exempt frame has to pass whatever its category or counted flag.
      if (f.port == kExemptPort) {
        ++exempt;
        if (!passed) ++exempt_dropped, show("exempt port, dropped");
        continue;
      }
      // Either outcome is accepted for an uncounted frame, so it is only tallied and must not
      // reach the verdicts below.
      if (!f.counted) {
        ++uncounted;
        uncounted_passed += passed;
        continue;
      }
      ++counted;
      // Spoofed frames have to be dropped and stable ones to pass; the rest may do either and are
      // split into two totals.
      if (c == kSpoofSet) {
        ++spoof_counted;
        if (passed) ++spoof_passed, show("spoofed, passed");
      } else if (c == kStableSet) {
        ++bound_counted;
        if (!passed) ++bound_dropped, show("stable binding, dropped");
      } else {
        (passed ? churn_passed : churn_dropped) += 1;
      }
    }
  }
  long send_errors = 0, behind = 0;
  for (int i = 0; i < kSenders; ++i) send_errors += t.send_errors[i], behind += t.behind[i];
  // The groups add up: frames is counted, exempt and uncounted together, and counted is spoofed,
  // stable and churn.
  out("soak: %ld frames: %ld counted (%ld spoofed, %ld stable, %ld churn: %ld passed), %ld exempt, %ld uncounted "
      "(%ld passed)",
      frames, counted, spoof_counted, bound_counted, churn_passed + churn_dropped, churn_passed, exempt, uncounted,
      uncounted_passed);
  out("soak: writers %ld and %ld writes (%ld and %ld across a cycle), reader %ld listings (%ld while armed) and %ld "
      "stats",
      g_shared->writer[0].writes, g_shared->writer[1].writes, g_shared->writer[0].uncertain,
      g_shared->writer[1].uncertain, g_shared->reader.reads, g_shared->reader.checked_armed,
      g_shared->reader.stats_reads);
  out("soak: losses: softnet %ld, ports %ld, socket %u; send errors %ld; senders late %ld times", drops, pdrops,
      st.tp_drops, send_errors, behind);
  out("soak: opens tried again after a spurious ENOTDIR of the path walk: %ld", g_shared->enotdir.load());
  if (exempt_dropped) fail("%ld exempt-port frames dropped", exempt_dropped);
  if (dups || never_sent || t.garbled || t.out_of_range)
    fail("frames arrived twice (%ld), unsent (%ld) or garbled (%ld)", dups, never_sent, t.garbled + t.out_of_range);
  if (t.foreign) fail("%ld frames on the out port that the soak did not send", t.foreign);
  // A frame lost to a full queue looks just like one the filter dropped, so a single loss fails
  // the run.
  if (drops || pdrops || st.tp_drops || send_errors)
    fail("frames lost to congestion: the accounting does not hold; lower --rate");
  // Without this, a run that sent no frames of one kind would show zero wrong verdicts for it and
  // look good.
  if (frames == 0 || spoof_counted == 0 || bound_counted == 0 || exempt == 0) fail("too little traffic to judge");
  if (g_shared->reader.checked_armed == 0) fail("no listing was checked");
  if (g_shared->reader.stats_reads == 0) fail("the stats file was never read");
  check_stats(stats_check, t);
  if (done != cycles) fail("%d of %d cycles done", done, cycles);
  // Printed last, because failures() has to include what the checks above added.
  out("soak-result: frames=%ld spoofed_passed=%ld bound_dropped=%ld cycles=%d failures=%d", frames, spoof_passed,
      bound_dropped, done, failures());
  return failures() == 0 ? 0 : 1;
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_REPORT_H
