// The stats file read when every frame sent is through, and checked against
// the frames sent.
#ifndef ARP_FILTER_SOAK_STATS_CHECK_H
#define ARP_FILTER_SOAK_STATS_CHECK_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/module_files.h"
#include "tests/vm/soak/sets.h"
#include "tests/vm/soak/traffic.h"
#include "tools/guest/stats_file.h"

namespace vmsoak {

// The stats file at a moment when every frame sent is through the bridge.
struct StatsCheck {
  bool taken = false;
  std::string text;
  size_t sent[kSenders] = {};  // frames each sender had sent by then
};

inline StatsCheck take_stats_check(Traffic& t) {
  StatsCheck c;
  t.hold.store(1);
  const long deadline = now_ms() + 10000;
  bool all = false;
  while (!all && now_ms() < deadline) {
    all = true;
    for (int i = 0; i < kSenders; ++i) all = all && t.parked[i].load() != 0;
    if (!all) sleep_ms(1);
  }
  if (!all) fail("traffic: the senders did not park for the stats check");
  else if (flush(t, "before the stats check")) {
    c.text = read_file(kStats);
    for (int i = 0; i < kSenders; ++i) c.sent[i] = t.sent[i].size();
    c.taken = true;
  }
  t.hold.store(0);
  return c;
}

// The first load counted every frame sent before the check, four verdicts a
// frame: exactly, for exempt ports and in all; for bound and unbound as the
// sets say, within what the churn (bound one moment, not the next) leaves open.
inline void check_stats(const StatsCheck& c, const Traffic& t) {
  if (!c.taken) return fail("stats: not read at the check");
  guest::Stats st;
  std::string why;
  if (!stats_sane(c.text, &st, &why)) return fail("stats: %s in %s", why.c_str(), quote(c.text, 600).c_str());
  const Universe& u = universe();
  unsigned long long exempt = 0, stable = 0, spoof = 0, churn = 0;
  // Every frame the senders sent from an ordinary port, by port and pair: a
  // listed drop must be some of them, and counts at most 4 for each (a window
  // of each sender's last frames cannot tell: which churn frames passed is not
  // known, and the last sender to park may own every listed drop).
  std::map<std::pair<std::string, int>, unsigned long long> judged_frames;
  for (int i = 0; i < kSenders; ++i) {
    for (size_t n = 0; n < c.sent[i]; ++n) {
      const FrameRec& f = t.sent[i][n];
      const Category cat = u.category[f.pair];
      if (f.port == kExemptPort) {
        ++exempt;
        continue;
      }
      (cat == kStableSet ? stable : cat == kSpoofSet ? spoof : churn) += 1;
      ++judged_frames[{kPorts[f.port], f.pair}];
    }
  }
  const unsigned long long k = kFanOut, judged = stable + spoof + churn;
  auto expect = [&](const char* what, bool ok) {
    if (!ok) fail("stats: %s (exempt %llu, stable %llu, spoofed %llu, churn %llu frames) in %s", what, exempt, stable,
                  spoof, churn, quote(c.text, 200).c_str());
  };
  expect("arp_exempt is not 4 a frame from the exempt port", st.count[guest::kExempt] == k * exempt);
  expect("arp_bound + arp_unbound is not 4 a frame from the ordinary ports",
         st.count[guest::kBound] + st.count[guest::kUnbound] == k * judged);
  expect("arp_bound is not within 4 a stable frame and 4 a stable or churn frame",
         st.count[guest::kBound] >= k * stable && st.count[guest::kBound] <= k * (stable + churn));
  expect("arp_unbound is not within 4 a spoofed frame and 4 a spoofed or churn frame",
         st.count[guest::kUnbound] >= k * spoof && st.count[guest::kUnbound] <= k * (spoof + churn));
  expect("arp_filter_off or arp_truncated is not 0", st.count[guest::kFilterOff] == 0 && st.count[guest::kTruncated] == 0);
  unsigned long long listed = 0;
  for (const guest::StatsDrop& d : st.drops) listed += d.count;
  // Repeats share a row, so fewer than 16 rows means every drop is in one.
  expect("fewer than 16 drops listed, and not every drop in them",
         st.drops.size() == 16 || listed == st.count[guest::kUnbound]);
  std::map<std::pair<std::string, int>, unsigned long long> listed_drops;
  for (const guest::StatsDrop& d : st.drops) listed_drops[{d.port, u.find(Pair{d.mac, d.ip})}] += d.count;
  for (const auto& l : listed_drops) {
    const auto sent = judged_frames.find(l.first);
    const std::string what = l.first.first + " " + pair_text(u.pairs[static_cast<size_t>(l.first.second)]);
    if (sent == judged_frames.end())
      fail("stats: the module lists a drop of %s, a frame no sender sent on that port (a drop record the module made up or garbled)",
           what.c_str());
    else if (l.second > k * sent->second)
      fail("stats: the module lists %llu drops of %s, more than 4 for each of the %llu such frames sent", l.second, what.c_str(),
           sent->second);
  }
  out("stats check: %llu exempt, %llu bound, %llu unbound verdicts for %llu frames, %zu drops listed",
      st.count[guest::kExempt], st.count[guest::kBound], st.count[guest::kUnbound], exempt + judged, st.drops.size());
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_STATS_CHECK_H
