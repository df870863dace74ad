// The core's costs on the host stand-in: the verdict per kind of frame, the
// lookup alone, the lock alone, commands and the listing.
//
//   af_bench [benchmark flags] [--instructions=FILE]
//       times every case with Google Benchmark and prints one table; FILE (made
//       from a --count run) adds the instructions per call.
//   valgrind --tool=callgrind --collect-atstart=no af_bench --count=N
//       runs each case N times with collection on only around its loop, and
//       dumps the counts once per case, named "CASE N".
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/setup.h"
#include "base/lock_guard.h"
#include "platform/host/kernel/host_kernel.h"
#include "table/binding_table.h"

namespace afbench {
namespace {

// ---- Inputs of the case being run; made by its set-up, read-only while it runs.
std::vector<Skb> g_skbs;
std::vector<sk_buff*> g_frames;
HookState g_in{nullptr, [](nf_hook_state*) {}};
struct LookupKey {
  uint8_t mac[6];
  uint32_t ip;
};
std::vector<LookupKey> g_keys;
std::vector<std::string> g_cmds;
std::vector<std::string> g_undo_cmds;
const std::string kProcPath = "/proc/arp_security/arpfilter";
file* g_open_file = nullptr;

// Each thread's place in the inputs: every call takes the next one, round.
struct Cursor {
  size_t i = 0;
  unsigned writes = 0;
};

inline size_t next(Cursor& c, size_t n) {
  const size_t i = c.i;
  if (++c.i == n) c.i = 0;
  return i;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench: set-up check failed: %s\n", what);
  std::exit(1);
}

// Frames from these senders on this port, and the same keys for the lookup alone.
void inputs(const std::vector<Key>& senders, const char* port, unsigned expected) {
  g_skbs.clear();
  g_frames.clear();
  g_keys.clear();
  for (const Key& k : senders) {
    g_skbs.push_back(hostk::make_skb(arp_frame(k)));
    g_frames.push_back(g_skbs.back().get());
    LookupKey lk;
    std::memcpy(lk.mac, k.mac, 6);
    std::memcpy(&lk.ip, k.ip, 4);
    g_keys.push_back(lk);
  }
  g_in = hostk::make_hook_state(port);
  // What is timed is what the name says: every frame gets the verdict expected.
  for (sk_buff* f : g_frames)
    if (brLocalArpFilter(nullptr, f, g_in.get()) != expected) fail("unexpected verdict");
}

std::vector<Key> keys(Key (*make)(uint32_t), int count, int first = 0) {
  std::vector<Key> out;
  for (int n = 0; n < count; ++n) out.push_back(make(static_cast<uint32_t>(first + n)));
  return out;
}

void check_lookups(bool found) {
  af::ReadLock guard(garpfilterLock);
  for (const LookupKey& k : g_keys)
    if ((__af_find_node(k.mac, k.ip) != nullptr) != found) fail("unexpected lookup result");
}

// ---- Set-ups, one per case.
void setup_non_arp() {
  module_state(50, true);
  inputs({}, "eth1", KS_NF_ACCEPT);
  g_skbs.push_back(hostk::make_skb(ipv4_frame()));
  g_frames.push_back(g_skbs.back().get());
  if (brLocalArpFilter(nullptr, g_frames[0], g_in.get()) != KS_NF_ACCEPT) fail("non-ARP frame dropped");
}
// The third prefix: the exempt port that takes the most comparisons.
void setup_exempt() {
  module_state(50, true);
  inputs(keys(absent, 1), "eth6", KS_NF_ACCEPT);
}
void setup_off() {
  module_state(50, false);
  inputs(keys(absent, 1), "eth1", KS_NF_ACCEPT);
}
void setup_hit1() {
  module_state(1, true);
  inputs(keys(bound, 1), "eth1", KS_NF_ACCEPT);
  check_lookups(true);
}
void setup_miss1() {
  module_state(1, true);
  inputs(keys(absent, 50), "eth1", KS_NF_DROP);
  check_lookups(false);
}
void setup_hit50() {
  module_state(50, true);
  inputs(keys(bound, 50), "eth1", KS_NF_ACCEPT);
  check_lookups(true);
}
void setup_miss50() {
  module_state(50, true);
  inputs(keys(absent, 50), "eth1", KS_NF_DROP);
  check_lookups(false);
}
void commands(const std::vector<Key>& ks, int type, std::vector<std::string>* out) {
  out->clear();
  for (const Key& k : ks) out->push_back(command(k, type));
}
// 64 keys in turn on a table of 50: each is absent again when its turn comes,
// so every call adds, replacing the oldest binding.
void setup_add_full() {
  module_state(50, true);
  commands(keys(absent, 64, 100), 1, &g_cmds);
}
// One binding short of full: the add takes the free node that the remove gives back.
void setup_add_remove() {
  module_state(49, true);
  commands(keys(absent, 64, 100), 1, &g_cmds);
  commands(keys(absent, 64, 100), 0, &g_undo_cmds);
}
void setup_no_change() {
  module_state(50, true);
  commands(keys(bound, 50), 1, &g_cmds);
}
void setup_listing() {
  module_state(50, true);
  if (hostk::vfs_open(kProcPath, hostk::kRead, &g_open_file) != 0) fail("open of the control file");
  char buf[4096];
  const long n = hostk::vfs_read(g_open_file, buf, sizeof buf);
  int lines = 0;
  for (long i = 0; i < n; ++i) lines += buf[i] == '\n';
  if (lines != 52) fail("listing of 50 bindings");
}
// The lock as it was, one rwlock whose word every reader writes, for the comparison.
void setup_hit50_shared_lock() {
  hostk::use_one_shared_lock(true);
  setup_hit50();
}
void teardown_shared_lock() { hostk::use_one_shared_lock(false); }
// A writer takes the lock of every possible CPU: the same add with 2, 8 and 64 of them.
void setup_add_full_cpus(int cpus) {
  hostk::set_nr_cpu_ids(cpus);
  setup_add_full();
}
void setup_add_full_cpus_2() { setup_add_full_cpus(2); }
void setup_add_full_cpus_8() { setup_add_full_cpus(8); }
void setup_add_full_cpus_64() { setup_add_full_cpus(64); }
void teardown_cpus() { hostk::set_nr_cpu_ids(16); }
void teardown_listing() {
  if (g_open_file != nullptr) hostk::vfs_close(g_open_file);
  g_open_file = nullptr;
}

// ---- Operations, one call each.
inline void op_harness(Cursor& c) {
  const size_t i = next(c, g_frames.size());
  benchmark::DoNotOptimize(g_frames[i]);
}
inline void op_verdict(Cursor& c) {
  const size_t i = next(c, g_frames.size());
  unsigned v = brLocalArpFilter(nullptr, g_frames[i], g_in.get());
  benchmark::DoNotOptimize(v);
}
// Called with the read side held around the whole loop.
inline void op_lookup(Cursor& c) AF_REQUIRES_SHARED(garpfilterLock) {
  const LookupKey& k = g_keys[next(c, g_keys.size())];
  af_node* n = __af_find_node(k.mac, k.ip);
  benchmark::DoNotOptimize(n);
}
// The lock's share of an ARP verdict: the pair the verdict takes per frame.
inline void op_lock_pair(Cursor& c) {
  size_t i = next(c, g_frames.size());
  benchmark::DoNotOptimize(i);
  ks_read_lock(&garpfilterLock);
  ks_read_unlock(&garpfilterLock);
}
// Not the module's lock: what a kernel rwlock's reader fast path does (one
// atomic add and one atomic subtract on a word all readers share), for scale.
long g_reader_word;
inline void op_atomic_pair(Cursor& c) {
  size_t i = next(c, g_frames.size());
  benchmark::DoNotOptimize(i);
  __atomic_add_fetch(&g_reader_word, 1, __ATOMIC_ACQUIRE);
  __atomic_sub_fetch(&g_reader_word, 1, __ATOMIC_RELEASE);
}
inline void write_cmd(const std::string& s) {
  long r = proc_arpfilter_write(nullptr, s.data(), s.size(), nullptr);
  benchmark::DoNotOptimize(r);
}
// Every command logs; the stand-in keeps the log, so it is dropped now and then
// (its share is in the figures, as printk's is in a kernel's).
inline void after_write(Cursor& c) {
  if ((++c.writes & 63) == 0) drain_log();
}
inline void op_command(Cursor& c) {
  write_cmd(g_cmds[next(c, g_cmds.size())]);
  after_write(c);
}
inline void op_add_remove(Cursor& c) {
  const size_t i = next(c, g_cmds.size());
  write_cmd(g_cmds[i]);
  write_cmd(g_undo_cmds[i]);
  after_write(c);
}
inline void op_listing_open(Cursor& c) {
  size_t i = next(c, g_frames.size() + 1);
  benchmark::DoNotOptimize(i);
  file* f = nullptr;
  hostk::vfs_open(kProcPath, hostk::kRead, &f);
  char buf[4096];
  while (hostk::vfs_read(f, buf, sizeof buf) > 0) benchmark::ClobberMemory();
  hostk::vfs_close(f);
}
// Reading from 0 again makes the record again: the show alone, no open or close.
inline void op_listing_show(Cursor& c) {
  size_t i = next(c, g_frames.size() + 1);
  benchmark::DoNotOptimize(i);
  char buf[4096];
  long n = hostk::vfs_pread(g_open_file, buf, sizeof buf, 0);
  benchmark::DoNotOptimize(n);
  benchmark::ClobberMemory();
}

using Op = void (*)(Cursor&);

template <Op kOp, bool kLockHeld>
void timed(benchmark::State& state) AF_NO_THREAD_SAFETY_ANALYSIS {
  Cursor c;
  if (kLockHeld) ks_read_lock(&garpfilterLock);
  for (auto _ : state) kOp(c);
  if (kLockHeld) ks_read_unlock(&garpfilterLock);
}

template <Op kOp, bool kLockHeld>
void counted(const char* id, long n) AF_NO_THREAD_SAFETY_ANALYSIS {
  Cursor c;
  if (kLockHeld) ks_read_lock(&garpfilterLock);
  for (int i = 0; i < 64; ++i) kOp(c);  // lazy binding and first touches stay out of the count
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < n; ++i) kOp(c);
  CALLGRIND_TOGGLE_COLLECT;
  if (kLockHeld) ks_read_unlock(&garpfilterLock);
  char name[128];
  std::snprintf(name, sizeof name, "%s %ld", id, n);
  CALLGRIND_DUMP_STATS_AT(name);
}

struct Case {
  const char* id;
  const char* label;
  void (*setup)();
  void (*teardown)();
  void (*time)(benchmark::State&);
  void (*count)(const char*, long);
  bool threaded;
  int count_divisor;  // costly cases are counted over fewer calls
};

void no_teardown() {}

#define AF_CASE(id, label, setup, teardown, op, held, threaded, divisor) \
  { id, label, setup, teardown, timed<op, held>, counted<op, held>, threaded, divisor }

const Case kCases[] = {
    AF_CASE("harness", "harness: loop and input pick (taken off every other row)", setup_hit50, no_teardown,
            op_harness, false, false, 1),
    AF_CASE("verdict_non_arp", "verdict: non-ARP frame, ordinary port", setup_non_arp, no_teardown, op_verdict,
            false, true, 1),
    AF_CASE("verdict_exempt", "verdict: ARP on exempt port eth6", setup_exempt, no_teardown, op_verdict, false,
            false, 1),
    AF_CASE("verdict_off", "verdict: ARP, switch off", setup_off, no_teardown, op_verdict, false, false, 1),
    AF_CASE("verdict_hit_1", "verdict: ARP hit, 1 binding", setup_hit1, no_teardown, op_verdict, false, false, 1),
    AF_CASE("verdict_miss_1", "verdict: ARP miss, 1 binding", setup_miss1, no_teardown, op_verdict, false, false, 1),
    AF_CASE("verdict_hit_50", "verdict: ARP hit, 50 bindings", setup_hit50, no_teardown, op_verdict, false, true, 1),
    AF_CASE("verdict_miss_50", "verdict: ARP miss, 50 bindings", setup_miss50, no_teardown, op_verdict, false,
            false, 1),
    AF_CASE("lookup_hit_1", "lookup, no lock: hit, 1 binding", setup_hit1, no_teardown, op_lookup, true, false, 1),
    AF_CASE("lookup_miss_1", "lookup, no lock: miss, 1 binding", setup_miss1, no_teardown, op_lookup, true, false, 1),
    AF_CASE("lookup_hit_50", "lookup, no lock: hit, 50 bindings", setup_hit50, no_teardown, op_lookup, true, true, 1),
    AF_CASE("lookup_miss_50", "lookup, no lock: miss, 50 bindings", setup_miss50, no_teardown, op_lookup, true,
            false, 1),
    AF_CASE("verdict_hit_50_shared", "verdict: ARP hit, 50 bindings, one shared lock (old)", setup_hit50_shared_lock,
            teardown_shared_lock, op_verdict, false, true, 1),
    AF_CASE("lock_pair", "read_lock + read_unlock alone (host lock)", setup_hit50, no_teardown, op_lock_pair, false,
            true, 1),
    AF_CASE("lock_pair_shared", "read_lock + read_unlock alone, one shared lock (old)", setup_hit50_shared_lock,
            teardown_shared_lock, op_lock_pair, false, true, 1),
    AF_CASE("atomic_pair", "for scale: atomic add + sub on one shared word", setup_hit50, no_teardown,
            op_atomic_pair, false, true, 1),
    AF_CASE("command_add", "command: add (table full, oldest replaced)", setup_add_full, no_teardown, op_command,
            false, false, 10),
    AF_CASE("command_add_cpus_2", "command: add (table full), 2 possible CPUs", setup_add_full_cpus_2, teardown_cpus,
            op_command, false, false, 10),
    AF_CASE("command_add_cpus_8", "command: add (table full), 8 possible CPUs", setup_add_full_cpus_8, teardown_cpus,
            op_command, false, false, 10),
    AF_CASE("command_add_cpus_64", "command: add (table full), 64 possible CPUs", setup_add_full_cpus_64,
            teardown_cpus, op_command, false, false, 10),
    AF_CASE("command_add_remove", "command: add, then remove it (2 writes)", setup_add_remove, no_teardown,
            op_add_remove, false, false, 10),
    AF_CASE("command_no_change", "command: present key, type 1 (no change)", setup_no_change, no_teardown,
            op_command, false, false, 10),
    AF_CASE("listing_open_read_close", "listing of 50: open, read, close", setup_listing, teardown_listing,
            op_listing_open, false, false, 100),
    AF_CASE("listing_show", "listing of 50: show (read from 0)", setup_listing, teardown_listing, op_listing_show,
            false, false, 100),
};

const Case* find_case(const std::string& id) {
  for (const Case& c : kCases)
    if (id == c.id) return &c;
  return nullptr;
}

template <int kIndex>
void setup_of(const benchmark::State&) {
  kCases[kIndex].setup();
}
template <int kIndex>
void teardown_of(const benchmark::State&) {
  kCases[kIndex].teardown();
}

constexpr int kCaseCount = static_cast<int>(sizeof kCases / sizeof kCases[0]);

template <int kIndex>
void register_from() {
  if constexpr (kIndex < kCaseCount) {
    const Case& c = kCases[kIndex];
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(c.id, c.time);
    b->Setup(setup_of<kIndex>)->Teardown(teardown_of<kIndex>)->UseRealTime()->Unit(benchmark::kNanosecond);
    if (c.threaded) b->ThreadRange(1, 8);
    register_from<kIndex + 1>();
  }
}

// ---- Instructions per call from the callgrind dumps: "ID N TOTAL" lines.
struct Counts {
  std::map<std::string, double> per_call;
  bool have = false;
};

Counts read_counts(const std::string& path) {
  Counts out;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::string id;
  double n = 0, total = 0;
  while (in >> id >> n >> total)
    if (n > 0) out.per_call[id] = total / n;
  out.have = !out.per_call.empty();
  return out;
}

struct Row {
  std::string id;
  int64_t threads;
  double ns;
};

// All runs gathered, then one table: the median of repetitions when there are some.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  explicit TableReporter(Counts counts) : counts_(std::move(counts)) {}

  bool ReportContext(const Context& context) override {
    cpus_ = context.cpu_info.num_cpus;
    return true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    const Run* pick = nullptr;
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") pick = &r;
      if (pick == nullptr && r.run_type == Run::RT_Iteration) pick = &r;
    }
    if (pick == nullptr) return;
    // With threads, the adjusted time is the wall time over the calls of all
    // threads: times the thread count, it is the time of one call in one thread.
    rows_.push_back({pick->run_name.function_name, pick->threads,
                     pick->GetAdjustedRealTime() * static_cast<double>(pick->threads)});
    std::fprintf(stderr, "bench: %s (%lld threads) done\n", rows_.back().id.c_str(),
                 static_cast<long long>(pick->threads));
  }

  void Finalize() override {
    const double harness = counts_.have && counts_.per_call.count("harness") ? counts_.per_call["harness"] : 0;
    std::printf("%-58s %7s %10s %12s %10s\n", "case", "threads", "ns/op", "Mops/s all", "instr/op");
    for (const Row& r : rows_) {
      const Case* c = find_case(r.id);
      char instr[32] = "-";
      if (counts_.have && r.threads == 1 && counts_.per_call.count(r.id)) {
        const double v = counts_.per_call[r.id] - (r.id == "harness" ? 0 : harness);
        std::snprintf(instr, sizeof instr, "%.1f", v);
      }
      std::printf("%-58s %7lld %10.1f %12.1f %10s\n", c != nullptr ? c->label : r.id.c_str(),
                  static_cast<long long>(r.threads), r.ns, r.ns > 0 ? 1e3 * static_cast<double>(r.threads) / r.ns : 0,
                  instr);
    }
    std::printf(
        "\nns/op: wall time per call in each thread (median of repetitions when repeated); Mops/s all: the calls of\n"
        "all threads together. instr/op: instructions per call counted by callgrind, single thread, with the\n"
        "harness row taken off. %d CPUs.\n"
        "Host stand-in figures: the read lock here is a spin lock per CPU (a thread is a CPU), \"one shared lock\"\n"
        "the old one word all readers write; both reached through the stand-in's glue with debug bookkeeping,\n"
        "so the lock's share shown is an upper bound; commands run with 16 possible CPUs unless the row says;\n"
        "the rest is the core's own work, plus the stand-in's frame accessors, its sscanf and its printk (vsnprintf\n"
        "into a kept log) for commands.\n"
        "The atomic row is not the module's code: it is the shape of a kernel rwlock's reader fast path, for scale.\n",
        cpus_);
  }

 private:
  Counts counts_;
  std::vector<Row> rows_;
  int cpus_ = 0;
};

int count_mode(long n, const std::string& only) {
  for (const Case& c : kCases) {
    if (!only.empty() && only != c.id) continue;
    std::fprintf(stderr, "bench: counting %s\n", c.id);
    c.setup();
    c.count(c.id, n / c.count_divisor > 0 ? n / c.count_divisor : 1);
    c.teardown();
  }
  return 0;
}

}  // namespace
}  // namespace afbench

int main(int argc, char** argv) {
  using namespace afbench;
  long count = 0;
  std::string only, counts_file;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--count=", 0) == 0)
      count = std::atol(a.c_str() + 8);
    else if (a.rfind("--case=", 0) == 0)
      only = a.substr(7);
    else if (a.rfind("--instructions=", 0) == 0)
      counts_file = a.substr(15);
    else
      rest.push_back(argv[i]);
  }
  boot();
  if (count > 0) return count_mode(count, only);

  register_from<0>();
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;
  TableReporter reporter(counts_file.empty() ? Counts{} : read_counts(counts_file));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
