// The writers: processes that churn their pairs in the table at a paced rate,
// and pause to publish what they know.
#ifndef ARP_FILTER_SOAK_WRITERS_H
#define ARP_FILTER_SOAK_WRITERS_H

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/module_files.h"
#include "tests/vm/soak/sets.h"
#include "tests/vm/soak/writer_model.h"

namespace vmsoak {

inline void writer_main(int w, uint64_t seed, int per_second) {
  WriterShared& me = g_shared->writer[w];
  const std::vector<int>& mine = universe().churn[w];
  Rng rng(seed);
  WriterModel m;
  m.gen = g_shared->gen.load();
  const long period_us = 1000000L / std::max(per_second, 1);

  // One write whose outcome is known when no cycle overlapped it.
  auto write_one = [&](size_t i, int type) -> bool {
    const std::string cmd = command(universe().pairs[static_cast<size_t>(mine[i])], type);
    const uint32_t g1 = g_shared->gen.load();
    const long r = control_write(cmd);
    const uint32_t g2 = g_shared->gen.load();
    ++me.writes;
    if (g1 == g2 && g1 % 2 == 0) {
      if (r != static_cast<long>(cmd.size()))
        fail("writer %d: %s gave %ld with the module loaded and still", w, quote(cmd).c_str(), r);
      m.move_to(g1);
      if (type == 1 && m.state[i] != WriterModel::kPresent) m.stamp[i] = ++m.clock;
      if (type == 1 && m.state[i] == WriterModel::kUnknown) m.stamp[i] = 0;  // its age is not known
      m.state[i] = type == 1 ? WriterModel::kPresent : WriterModel::kAbsent;
      ++me.known;
      return true;
    }
    // Across an unload or a load: written, refused by a module going away
    // (ENODEV) or a file going away, or no file.
    if (r != static_cast<long>(cmd.size()) && r != -ENODEV && r != -EIO && r != -ENOENT)
      fail("writer %d: %s gave %ld during a cycle", w, quote(cmd).c_str(), r);
    m.move_to(g1 % 2 == 0 ? g1 : g1 - 1);
    m.state[i] = WriterModel::kUnknown;
    m.unknown_until[i] = g2;
    ++me.uncertain;
    return false;
  };

  auto publish = [&]() {
    // Only between cycles: every uncertain pair is written once more, so the model is exact.
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < kChurn; ++i)
        if (m.state[i] == WriterModel::kUnknown) {
          if (write_one(i, static_cast<int>(rng.below(2)))) ++me.resolved;
          else all = false;
        }
      if (all) break;
      sleep_ms(5);
    }
    m.move_to(g_shared->gen.load());
    me.present_count = 0;
    for (size_t i = 0; i < kChurn; ++i)
      if (m.state[i] == WriterModel::kPresent) {
        me.present[me.present_count] = mine[i];
        me.stamp[me.present_count] = m.stamp[i];
        ++me.present_count;
      }
  };

  int handled_pause = 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!me.stop.load()) {
    const int req = me.pause_req.load();
    if (req != handled_pause) {
      publish();
      handled_pause = req;
      me.paused.store(req);
      while (me.resumed.load() < req && !me.stop.load()) sleep_ms(2);
      clock_gettime(CLOCK_MONOTONIC, &next);
      continue;
    }
    write_one(rng.below(kChurn), static_cast<int>(rng.below(2)));
    next.tv_nsec += period_us * 1000;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  publish();
  me.done.store(1);
}

inline void pause_writers() {
  for (WriterShared& w : g_shared->writer) w.pause_req.fetch_add(1);
  const long deadline = now_ms() + 30000;
  for (WriterShared& w : g_shared->writer)
    while (w.paused.load() != w.pause_req.load() && now_ms() < deadline) sleep_ms(2);
  for (WriterShared& w : g_shared->writer)
    if (w.paused.load() != w.pause_req.load()) fail("a writer did not pause");
}
inline void resume_writers() {
  for (WriterShared& w : g_shared->writer) w.resumed.store(w.pause_req.load());
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_WRITERS_H
