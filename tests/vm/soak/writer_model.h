// A writer's model of its pairs in the table, and the listing checked against
// what the writers published.
#ifndef ARP_FILTER_SOAK_WRITER_MODEL_H
#define ARP_FILTER_SOAK_WRITER_MODEL_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/module_files.h"
#include "tests/vm/soak/sets.h"

namespace vmsoak {

// A writer's own model of its pairs in the table of one load.
struct WriterModel {
  enum State : uint8_t { kAbsent, kPresent, kUnknown };
  uint32_t gen = 0;
  State state[kChurn] = {};
  uint32_t unknown_until[kChurn] = {};  // gen read right after the uncertain write
  uint64_t stamp[kChurn] = {};
  uint64_t clock = 0;

  // The table was loaded anew since the model's gen: what is known is gone,
  // and so is an uncertain write that ended before that reload began.
  void move_to(uint32_t g) {
    if (g == gen) return;
    for (size_t i = 0; i < kChurn; ++i) {
      if (state[i] == kPresent) state[i] = kAbsent;
      if (state[i] == kUnknown && unknown_until[i] + 2 <= g) state[i] = kAbsent;
    }
    gen = g;
  }
};

// Stops the writers' churn (or ends it) and checks the listing against their
// models and the stable set. `oldest_stable`: the stable set was written
// before any churn, so it is listed last.
inline void check_model(const char* when, bool oldest_stable) {
  std::string text;
  const int r = control_read(&text);
  Listing l;
  std::string why;
  if (r < 0) return fail("%s: reading the listing gave %d", when, r);
  if (!listing_sane(text, &l, &why)) return fail("%s: listing not well formed: %s", when, why.c_str());
  if (l.enable != 1) fail("%s: switch shows %d", when, l.enable);
  std::vector<int> want(universe().stable);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < g_shared->writer[w].present_count; ++i) want.push_back(g_shared->writer[w].present[i]);
  std::vector<int> have;
  for (const Pair& p : l.pairs) have.push_back(universe().find(p));
  std::vector<int> a = want, b = have;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) {
    std::string missing, extra;
    for (int id : a)
      if (!std::binary_search(b.begin(), b.end(), id)) missing += " " + pair_text(universe().pairs[static_cast<size_t>(id)]);
    for (int id : b)
      if (!std::binary_search(a.begin(), a.end(), id)) extra += " " + pair_text(universe().pairs[static_cast<size_t>(id)]);
    fail("%s: listing differs from the writers' model: missing [%s ] extra [%s ]", when, missing.c_str(),
         extra.c_str());
  }
  if (!stable_in_order(l, &why)) fail("%s: %s", when, why.c_str());
  if (oldest_stable) {
    const size_t n = universe().stable.size();
    for (size_t i = 0; i < n && i < have.size(); ++i)
      if (universe().category[static_cast<size_t>(have[have.size() - 1 - i])] != kStableSet)
        fail("%s: the stable set, written first, is not listed last", when);
  }
  // Each writer's adds, newest first (an add of unknown age, stamp 0, is not ordered).
  for (int w = 0; w < kWriters; ++w) {
    std::map<int, uint64_t> stamp;
    for (int i = 0; i < g_shared->writer[w].present_count; ++i)
      stamp[g_shared->writer[w].present[i]] = g_shared->writer[w].stamp[i];
    uint64_t last = UINT64_MAX;
    for (int id : have) {
      const auto it = stamp.find(id);
      if (it == stamp.end() || it->second == 0) continue;
      if (it->second > last) fail("%s: writer %d's bindings are not listed newest first", when, w);
      last = it->second;
    }
  }
  out("%s: listing of %zu bindings matches the model (%d + %d churn, %zu stable)", when, l.pairs.size(),
      g_shared->writer[0].present_count, g_shared->writer[1].present_count, universe().stable.size());
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_WRITER_MODEL_H
