// arpfilter-soak: the guest side of the soak. It runs as root inside the test
// VM, with arp_filter.ko at /lib/modules/arp_filter.ko and the module not
// loaded: N seconds of traffic and churn, then CYCLES unload and load cycles
// with all of it still running.
//
//   arpfilter-soak [--seconds N] [--cycles N] [--rate N] [--write-rate N] [--seed N]
//
// Every problem is printed as a line starting "FAIL "; the last line is the
// result ("soak-result: ..."), exit status 1 on any failure. Its roles are the
// headers beside it: the sets of pairs and the shared state (sets.h), the
// writers and their model, the reader, the traffic, the stats check, the
// set-up and the report.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/module_files.h"
#include "tests/vm/soak/reader.h"
#include "tests/vm/soak/report.h"
#include "tests/vm/soak/sets.h"
#include "tests/vm/soak/setup.h"
#include "tests/vm/soak/stats_check.h"
#include "tests/vm/soak/traffic.h"
#include "tests/vm/soak/writer_model.h"
#include "tests/vm/soak/writers.h"
#include "tools/guest/net_counters.h"

namespace {

using namespace vmsoak;
using guest::softnet_dropped;

int soak(int argc, char** argv) {
  const int seconds = arg_int(argc, argv, "--seconds", 60);
  const int cycles = arg_int(argc, argv, "--cycles", 50);
  const int seed = arg_int(argc, argv, "--seed", 1);
  const int write_rate = arg_int(argc, argv, "--write-rate", 300);
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return out("FAIL mmap"), 1;
  g_shared = new (mem) Shared();
  g_enotdir = &g_shared->enotdir;
  g_failures = &g_shared->failures;
  (void)universe();

  static Traffic t;
  t.rate = arg_int(argc, argv, "--rate", 300);
  t.cpus = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  for (auto& m : t.marker_seen) m.store(0);
  for (auto& p : t.parked) p.store(0);
  const long phase_frames = static_cast<long>(t.rate) * (seconds + 30 + cycles);
  for (auto& s : t.sent) s.reserve(static_cast<size_t>(phase_frames));
  out("soak: %d s of traffic at %d frames/s from each of %d senders on %d CPUs, %d writes/s from each of %d writers, "
      "then %d unload and load cycles",
      seconds, t.rate, kSenders, t.cpus, write_rate, kWriters, cycles);
  if (!make_bridge(t)) return 1;

  int r = load_module();
  if (r != 0) return fail("load gave %d", r), 1;
  if (!arm()) return 1;
  g_shared->gen.store(2);

  // Writers and reader are processes of their own, forked before any thread.
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t p = fork();
    if (p == 0) {
      writer_main(w, static_cast<uint64_t>(seed) * 100 + static_cast<uint64_t>(w), write_rate);
      _exit(0);
    }
    kids.push_back(p);
  }
  const pid_t reader = fork();
  if (reader == 0) {
    reader_main(static_cast<uint64_t>(seed) * 100 + 50);
    _exit(0);
  }
  kids.push_back(reader);

  const long drops0 = softnet_dropped(), port0 = port_drops();
  t.armed.store(1);
  t.receiver = std::thread(receiver_main, std::ref(t));
  for (int i = 0; i < kSenders; ++i)
    t.senders[i] = std::thread(sender_main, std::ref(t), i, static_cast<uint64_t>(seed) * 1000 + static_cast<uint64_t>(i));

  const long start = now_ms();
  sleep_ms(static_cast<long>(seconds) * 1000);
  pause_writers();
  check_model("after the churn", true);
  const StatsCheck stats_check = take_stats_check(t);
  resume_writers();
  out("soak: traffic and churn ran %ld ms", now_ms() - start);

  // Cycles, traffic and writers running.
  Rng rng(static_cast<uint64_t>(seed) * 7 + 3);
  uint32_t epoch = 1;
  int done = 0;
  long unload_ms = 0, load_ms = 0, worst = 0;
  for (int c = 0; c < cycles; ++c) {
    const long c0 = now_ms();
    g_shared->gen.fetch_add(1);  // odd: writers' and reader's outcomes uncertain from here
    t.armed.store(0);
    if (!flush(t, "before an unload")) break;
    int tries = 0;
    while ((r = unload_module()) == -EAGAIN || r == -EBUSY) {
      if (++tries > 200) break;
      sleep_ms(5);
    }
    if (r != 0) {
      fail("cycle %d: unload gave %d", c, r);
      break;
    }
    const long c1 = now_ms();
    const int fd = open(kControl, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) fail("cycle %d: the control file is there after unload", c);
    if (fd >= 0) close(fd);
    if ((r = load_module()) != 0) {
      fail("cycle %d: load gave %d", c, r);
      break;
    }
    const long c2 = now_ms();
    // A fresh load: filter off, none of the stable set (nobody else writes it).
    std::string text;
    Listing l;
    std::string why;
    if (control_read(&text) == 0) {
      if (!listing_sane(text, &l, &why)) fail("cycle %d: listing after load: %s", c, why.c_str());
      else if (l.enable != 0) fail("cycle %d: switch %d right after load", c, l.enable);
      else
        for (const Pair& p : l.pairs)
          if (universe().category[static_cast<size_t>(universe().find(p))] == kStableSet)
            fail("cycle %d: %s survived the unload", c, pair_text(p).c_str());
    } else {
      fail("cycle %d: no listing right after load", c);
    }
    if (!arm()) break;
    g_shared->gen.fetch_add(1);
    t.armed.store(++epoch);
    ++done;
    unload_ms += c1 - c0;
    load_ms += c2 - c1;
    worst = std::max(worst, now_ms() - c0);
    sleep_ms(100 + static_cast<long>(rng.below(200)));  // counted traffic in every epoch
  }
  out("soak: %d cycles, unload %ld ms and load %ld ms on average, longest cycle %ld ms", done,
      done ? unload_ms / done : 0, done ? load_ms / done : 0, worst);

  for (WriterShared& w : g_shared->writer) w.stop.store(1);
  const long deadline = now_ms() + 30000;
  for (WriterShared& w : g_shared->writer)
    while (!w.done.load() && now_ms() < deadline) sleep_ms(5);
  for (WriterShared& w : g_shared->writer)
    if (!w.done.load()) fail("a writer did not stop");
  check_model("after the cycles", false);
  g_shared->reader.stop.store(1);
  for (pid_t p : kids) {
    int status = 0;
    waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a child process ended with status %d", status);
  }

  t.armed.store(0);
  flush(t, "at the end");
  t.stop_senders.store(1);
  for (auto& s : t.senders) s.join();
  for (long d = now_ms() + 10000; now_ms() < d;) {
    bool all = true;
    for (auto& m : t.marker_seen)
      if (m.load() != kFinalMarker) all = false;
    if (all) break;
    sleep_ms(2);
  }
  for (int i = 0; i < kSenders; ++i)
    if (t.marker_seen[i].load() != kFinalMarker) fail("traffic: sender %d's last marker did not come through", i);
  t.stop_receiver.store(1);
  t.receiver.join();
  const long drops = softnet_dropped() - drops0, pdrops = port_drops() - port0;
  tpacket_stats st{};
  socklen_t sl = sizeof st;
  getsockopt(t.recv_fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl);

  r = unload_module();
  if (r != 0) fail("the last unload gave %d", r);

  return report(t, stats_check, drops, pdrops, st, done, cycles);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return soak(argc, argv);
}
