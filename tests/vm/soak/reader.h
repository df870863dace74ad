// The reader: a process that lists the table in reads of every size and reads
// the stats file, checking both.
#ifndef ARP_FILTER_SOAK_READER_H
#define ARP_FILTER_SOAK_READER_H

#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/module_files.h"
#include "tests/vm/soak/sets.h"
#include "tools/guest/stats_file.h"

namespace vmsoak {

// Between cycles the counters only grow.
inline void read_stats_once(guest::Stats* last, uint32_t* last_gen) {
  ReaderShared& me = g_shared->reader;
  // The generation is taken before and after the read: equal and even means the module stayed
  // loaded throughout, and only then is a missing file a failure.
  const uint32_t g1 = g_shared->gen.load();
  const std::string text = read_file(kStats);
  const uint32_t g2 = g_shared->gen.load();
  if (text.empty()) {
    if (g1 == g2 && g1 % 2 == 0) fail("reader: no stats file while the module is loaded (gen %u)", g1);
    return;
  }
  ++me.stats_reads;
  guest::Stats s;
  std::string why;
  if (!stats_sane(text, &s, &why)) return fail("reader: stats: %s in %s", why.c_str(), quote(text, 600).c_str());
  // Counters are compared only within one generation: 90 at gen 4 and then 3 at gen 6 is no
  // failure, 90 and then 3 both at gen 4 is.
  if (g1 == g2 && g1 % 2 == 0 && g1 == *last_gen)
    for (int i = 0; i < 5; ++i)
      if (s.count[i] < last->count[i]) fail("reader: stats counter %d went from %llu to %llu", i, last->count[i], s.count[i]);
  *last = s;
  *last_gen = g1 == g2 && g1 % 2 == 0 ? g1 : 0;
}

inline void reader_main(uint64_t seed) {
  ReaderShared& me = g_shared->reader;
  Rng rng(seed);
  // 4096 stands three times, so about three reads in seven ask for that much.
  const size_t chunks[] = {1, 7, 64, 333, 4096, 4096, 4096};
  guest::Stats last_stats;
  uint32_t last_stats_gen = 0;
  while (!me.stop.load()) {
    read_stats_once(&last_stats, &last_stats_gen);
    const uint32_t g1 = g_shared->gen.load();
    std::string text;
    const int r = control_read(&text, chunks[rng.below(7)]);
    const uint32_t g2 = g_shared->gen.load();
    ++me.reads;
    const bool still = g1 == g2 && g1 % 2 == 0;
    if (r < 0) {
      // -ENOENT and -EIO are accepted when the generation was odd or moved during the read;
      // another error fails at any time.
      if (still || (r != -ENOENT && r != -EIO)) fail("reader: read gave %d (gen %u..%u)", r, g1, g2);
      ++me.gone;
      sleep_ms(1);
      continue;
    }
    Listing l;
    std::string why;
    // The form is checked for every read that succeeded, even across a cycle; the switch and the
    // order below need a steady generation.
    if (!listing_sane(text, &l, &why)) {
      fail("reader: listing not well formed: %s in %s", why.c_str(), quote(text, 400).c_str());
      continue;
    }
    if (still) {
      ++me.checked_armed;
      if (l.enable != 1) fail("reader: switch shows %d while armed", l.enable);
      if (!stable_in_order(l, &why)) fail("reader: %s while armed", why.c_str());
    }
    sleep_ms(2);
  }
  // Set after the loop, so the round under way when stop was raised is finished by then.
  me.done.store(1);
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_READER_H
