// Per-CPU counters and rings of the last drops. Each CPU writes only its own
// copy, from the hook, where nothing else on that CPU runs the hook meanwhile;
// readers on other CPUs see a ring entry through its sequence count: odd
// while the entry is written, so a reader skips an entry it saw change.
#include "stats/arp_stats.h"

#include <stddef.h>

#include "base/debug_assert.h"
#include "base/kernel_services.h"

namespace {

// Repeats of a CPU's newest drop within this long are counted in its entry.
constexpr uint64_t kMergeNs = 1000000000;

// A drop as its CPU stores it: whole words, each stored and loaded as one.
// The words before kCountWord say which drop it is; a repeat rewrites the rest.
enum DropWord { kPortWord0, kPortWord1, kMacWord, kIpWord, kCountWord, kAtWord, kNumberWord, kDropWords };
static_assert(af::kPortNameSize == 2 * sizeof(uint64_t), "the port name fills two words");

struct DropSlot {
  uint64_t seq;  // odd while the words are being written
  uint64_t word[kDropWords];
};

struct CpuStats {
  uint64_t count[af::kArpOutcomes];
  uint64_t drops;  // written on this CPU so far; the next one goes to slot[drops % kLastDrops]
  DropSlot slot[af::kLastDrops];
};
static_assert(offsetof(CpuStats, count) == 0, "af_stats_count counts from a copy's start");

// The seqcount's orderings as acquire and release accesses of every word, so
// that no fence is needed: a reader that loads a word of a newer write then
// loads, behind it, a sequence count that says so.
inline void store_release(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline uint64_t load_acquire(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline uint64_t load_relaxed(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// False when the entry is empty or was being written while it was read.
bool read_slot(const DropSlot& slot, uint64_t word[kDropWords]) {
  const uint64_t seq = load_acquire(&slot.seq);
  if (seq == 0 || (seq & 1) != 0) return false;
  for (int i = 0; i < kDropWords; ++i) word[i] = load_acquire(&slot.word[i]);
  return load_relaxed(&slot.seq) == seq;
}

uint32_t drop_netns(const uint64_t word[kDropWords]) {
  uint32_t netns;
  __builtin_memcpy(&netns, reinterpret_cast<const uint8_t*>(&word[kIpWord]) + 4, 4);
  return netns;
}

bool newer(const uint64_t a[kDropWords], const af::DropRecord& b, uint64_t b_number) {
  return a[kAtWord] != b.at_ns ? a[kAtWord] > b.at_ns : a[kNumberWord] > b_number;
}

// Keeps out->drop the newest kLastDrops, newest first. numbers: each kept
// entry's place in its CPU's sequence, which orders drops of one instant.
void keep_if_newer(af::StatsSnapshot* out, uint64_t numbers[af::kLastDrops], const uint64_t word[kDropWords]) {
  int at = out->drops;
  while (at > 0 && newer(word, out->drop[at - 1], numbers[at - 1])) --at;
  if (at == af::kLastDrops) return;
  const int last = out->drops < af::kLastDrops ? out->drops : af::kLastDrops - 1;
  for (int i = last; i > at; --i) {
    out->drop[i] = out->drop[i - 1];
    numbers[i] = numbers[i - 1];
  }
  af::DropRecord& d = out->drop[at];
  __builtin_memcpy(d.port, &word[kPortWord0], af::kPortNameSize);
  d.port[af::kPortNameSize - 1] = '\0';
  __builtin_memcpy(d.mac, &word[kMacWord], kAfMacLen);
  __builtin_memcpy(d.ip, &word[kIpWord], 4);
  d.netns = drop_netns(word);
  d.count = word[kCountWord];
  d.at_ns = word[kAtWord];
  numbers[at] = word[kNumberWord];
  if (out->drops < af::kLastDrops) ++out->drops;
}

// The slot's seqcount is odd while its words change, as for a new entry, so a
// reader never sees a repeat's count beside another drop's age.
void write_slot(DropSlot& slot, const uint64_t word[kDropWords]) {
  const uint64_t seq = slot.seq;
  __atomic_store_n(&slot.seq, seq + 1, __ATOMIC_RELAXED);
  for (int i = 0; i < kDropWords; ++i) store_release(&slot.word[i], word[i]);
  store_release(&slot.seq, seq + 2);
}

// The same drop as the slot's, within the merge window of it.
bool repeats(const DropSlot& slot, const uint64_t word[kDropWords]) {
  if (word[kAtWord] - slot.word[kAtWord] >= kMergeNs) return false;
  for (int i = 0; i < kCountWord; ++i)
    if (slot.word[i] != word[i]) return false;
  return true;
}

}  // namespace

void* af_stats_percpu;

bool af_stats_alloc() {
  af_stats_percpu = ks_alloc_percpu(sizeof(CpuStats), alignof(CpuStats));
  return af_stats_percpu != nullptr;
}

void af_stats_free() {
  if (af_stats_percpu != nullptr) ks_free_percpu(af_stats_percpu);
  af_stats_percpu = nullptr;
}

void af_stats_drop(const char* port, uint32_t netns, const uint8_t* sender) {
  if (af_stats_percpu == nullptr) return;
  af_stats_count(af::kArpUnbound);

  uint64_t word[kDropWords] = {};
  // The whole name's array in two words; a reader stops at its zero.
  if (port != nullptr) __builtin_memcpy(&word[kPortWord0], port, af::kPortNameSize);
  __builtin_memcpy(&word[kMacWord], sender, kAfMacLen);
  __builtin_memcpy(&word[kIpWord], sender + kAfMacLen, 4);
  __builtin_memcpy(reinterpret_cast<uint8_t*>(&word[kIpWord]) + 4, &netns, 4);
  word[kCountWord] = 1;

  // One writer of this CPU's ring: bottom halves off, in the hook or not (some
  // kernels' nf_reinject calls it with them on), or a softirq here could
  // write the ring in the middle of this write.
  ks_local_bh_disable();
  AF_DEBUG_ASSERT(ks_bh_disabled());
  word[kAtWord] = ks_clock_ns();
  // Only this CPU writes its copy, so plain reads of its own words are exact.
  CpuStats* cpu = static_cast<CpuStats*>(ks_this_cpu_ptr(af_stats_percpu));
  const uint64_t number = cpu->drops;
  DropSlot* newest = number != 0 ? &cpu->slot[(number - 1) % af::kLastDrops] : nullptr;
  if (newest != nullptr && repeats(*newest, word)) {
    word[kCountWord] = newest->word[kCountWord] + 1;
    word[kNumberWord] = number - 1;
    write_slot(*newest, word);
  } else {
    word[kNumberWord] = number;
    write_slot(cpu->slot[number % af::kLastDrops], word);
    cpu->drops = number + 1;
  }
  ks_local_bh_enable();
}

void af_stats_snapshot(af::StatsSnapshot* out, uint32_t netns) {
  __builtin_memset(out, 0, sizeof *out);
  if (af_stats_percpu == nullptr) return;
  uint64_t numbers[af::kLastDrops];
  for (int c = ks_next_possible_cpu(-1); c >= 0; c = ks_next_possible_cpu(c)) {
    const CpuStats* cpu = static_cast<const CpuStats*>(ks_per_cpu_ptr(af_stats_percpu, c));
    for (int i = 0; i < af::kArpOutcomes; ++i) out->count[i] += load_relaxed(&cpu->count[i]);
    for (const DropSlot& slot : cpu->slot) {
      uint64_t word[kDropWords];
      if (read_slot(slot, word) && (netns == 0 || drop_netns(word) == netns)) keep_if_newer(out, numbers, word);
    }
  }
}

#ifdef AF_STATS_AREA_SIZES
// Compiled to assembly only, by the Linux build, which reads these two lines
// from it (as kbuild's asm-offsets does) and sizes the static per-CPU area by
// them: a change of CpuStats needs no other edit.
extern "C" void af_stats_area_sizes() {
  asm volatile("\n.ascii \"->AF_STATS_AREA_SIZE %0\"" : : "i"(sizeof(CpuStats)));
  asm volatile("\n.ascii \"->AF_STATS_AREA_ALIGN %0\"" : : "i"(alignof(CpuStats)));
}
#endif
