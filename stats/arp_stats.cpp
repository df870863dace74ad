// Per-CPU counters and rings of the last drops. Each CPU writes only its own
// copy, from the hook, where nothing else on that CPU runs the hook meanwhile;
// readers on other CPUs see a ring entry through its sequence count: odd
// while the entry is written, so a reader skips an entry it saw change. The
// one other writer, the end of a namespace, holds garpfilterLock's write
// side, which every CPU's hook holds the read side of while it writes.
#include "stats/arp_stats.h"

#include <stddef.h>

#include "base/debug_assert.h"
#include "base/kernel_services.h"

namespace {

// A drop as its CPU stores it: whole words, each stored and loaded as one.
// The words before kCountWord say which drop it is; a repeat rewrites the
// count and the time. The time is the clock's raw ticks, turned into
// nanoseconds only by a reader.
enum DropWord { kPortWord0, kPortWord1, kMacWord, kIpWord, kCountWord, kAtWord, kNumberWord, kDropWords };
static_assert(af::kPortNameSize == 2 * sizeof(uint64_t), "the port name fills two words");

struct DropSlot {
  uint64_t seq;  // odd while the words are being written
  uint64_t word[kDropWords];
};

// The slots behind the counters, the count of drops last: so a slot's
// address is one add and a scaled index from the copy's (14 counters and the
// slots' sequence words put each slot 8 bytes before a multiple of 64).
struct CpuStats {
  uint64_t count[af::kArpPoints][af::kArpOutcomes];
  DropSlot slot[af::kLastDrops];
  uint64_t drops;  // written on this CPU so far; the next one goes to slot[drops % kLastDrops]
};
static_assert(offsetof(CpuStats, count) == 0, "af_stats_count counts from a copy's start");

// Every word is stored and loaded whole (relaxed atomics). The seqcount's
// orderings: the writer's odd count before its words (a release fence), its
// words before the even count (a release store); the reader's first count
// before the words (an acquire load), the words before the second count (an
// acquire fence). A reader that loads a word of a newer write thus loads a
// count behind it that says so.
inline void store_release(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline void store_relaxed(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline uint64_t load_acquire(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline uint64_t load_relaxed(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// The slot's count odd, before any of its words changes.
inline uint64_t begin_write(DropSlot* slot) {
  const uint64_t seq = slot->seq;
  store_relaxed(&slot->seq, seq + 1);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  return seq;
}

inline void end_write(DropSlot* slot, uint64_t seq) { store_release(&slot->seq, seq + 2); }

inline uint64_t load_u64(const void* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The port's second word with the point the drop was judged at in its last
// byte, which is the name's terminating zero (a name has 15 bytes at most):
// so a repeat at the other point takes a row of its own, and the forward
// point's word is the name's own.
constexpr int kPointByte = af::kPortNameSize - 1 - sizeof(uint64_t);
inline uint64_t with_point(uint64_t port1, af::ArpPoint point) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return port1 | static_cast<uint64_t>(point) << (8 * kPointByte);
#else
  return port1 | static_cast<uint64_t>(point) << (8 * (sizeof(uint64_t) - 1 - kPointByte));
#endif
}

inline uint32_t load_u32(const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// One word whose bytes in memory are first's, then second's.
inline uint64_t word_of(uint32_t first, uint32_t second) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return first | uint64_t{second} << 32;
#else
  return uint64_t{first} << 32 | second;
#endif
}

// False when the entry is empty or was being written while it was read.
bool read_slot(const DropSlot& slot, uint64_t word[kDropWords]) {
  const uint64_t seq = load_acquire(&slot.seq);
  if (seq == 0 || (seq & 1) != 0) return false;
  for (int i = 0; i < kDropWords; ++i) word[i] = load_relaxed(&slot.word[i]);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return load_relaxed(&slot.seq) == seq;
}

uint32_t drop_netns(const uint64_t word[kDropWords]) {
  uint32_t netns;
  __builtin_memcpy(&netns, reinterpret_cast<const uint8_t*>(&word[kIpWord]) + 4, 4);
  return netns;
}

bool newer(const uint64_t a[kDropWords], const af::DropRecord& b, uint64_t a_ns, uint64_t b_number) {
  return a_ns != b.at_ns ? a_ns > b.at_ns : a[kNumberWord] > b_number;
}

// Keeps out->drop the newest kLastDrops, newest first. numbers: each kept
// entry's place in its CPU's sequence, which orders drops of one tick.
void keep_if_newer(af::StatsSnapshot* out, uint64_t numbers[af::kLastDrops], const uint64_t word[kDropWords]) {
  const uint64_t at_ns = ks_clock_ticks_to_ns(word[kAtWord]);
  int at = out->drops;
  while (at > 0 && newer(word, out->drop[at - 1], at_ns, numbers[at - 1])) --at;
  if (at == af::kLastDrops) return;
  const int last = out->drops < af::kLastDrops ? out->drops : af::kLastDrops - 1;
  for (int i = last; i > at; --i) {
    out->drop[i] = out->drop[i - 1];
    numbers[i] = numbers[i - 1];
  }
  af::DropRecord& d = out->drop[at];
  __builtin_memcpy(d.port, &word[kPortWord0], af::kPortNameSize);
  d.point = d.port[af::kPortNameSize - 1] == af::kPointLocal ? af::kPointLocal : af::kPointForward;
  d.port[af::kPortNameSize - 1] = '\0';
  __builtin_memcpy(d.mac, &word[kMacWord], kAfMacLen);
  __builtin_memcpy(d.ip, &word[kIpWord], 4);
  d.netns = drop_netns(word);
  d.count = word[kCountWord];
  d.at_ns = at_ns;
  numbers[at] = word[kNumberWord];
  if (out->drops < af::kLastDrops) ++out->drops;
}

// Numbers are given in order, the lowest free first, so their remainders
// spread them evenly.
constexpr uint32_t kNetEndPlaces = 256;
uint32_t g_net_ends[kNetEndPlaces];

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

namespace {

// The point a constant, so that the forward point's drop is as it was.
template <af::ArpPoint point>
inline void drop_at(const char* port, uint32_t netns, const uint8_t* sender) {
  if (af_stats_percpu == nullptr) return;
  // One writer of this CPU's copy: bottom halves off, or a softirq here could
  // write it in the middle of this write. A hook mostly runs with them off
  // already; some kernels' nf_reinject calls it with them on.
  const bool bh_on = ks_bh_disabled() == 0;
  if (bh_on) ks_local_bh_disable();
  AF_DEBUG_ASSERT(ks_bh_disabled());
  // Only this CPU writes its copy while the read side is held, so plain reads
  // of its own words are exact.
  CpuStats* cpu = static_cast<CpuStats*>(ks_this_cpu_ptr(af_stats_percpu));
  uint64_t* unbound = &cpu->count[point][af::kArpUnbound];
  store_relaxed(unbound, *unbound + 1);

  // The name's whole array (a reader stops at its zero), the point in its
  // last byte; the MAC word holds the MAC and, behind it, the address's first
  // half (a reader takes the MAC); the address word the address and the
  // port's namespace.
  const uint64_t port0 = port != nullptr ? load_u64(port) : 0;
  const uint64_t port1 = with_point(port != nullptr ? load_u64(port + sizeof(uint64_t)) : 0, point);
  const uint64_t mac = load_u64(sender);
  const uint64_t ip = word_of(load_u32(sender + kAfMacLen), netns);
  const uint64_t now = ks_clock_ticks();
  const uint64_t number = cpu->drops;

  // A repeat of this CPU's newest drop within a second: its count and time
  // change, under an odd sequence count as for a new entry, so that a reader
  // never sees a count beside another drop's time.
  DropSlot* slot = &cpu->slot[(number - 1) % af::kLastDrops];
  const uint64_t* w = slot->word;
  if (number != 0 && w[kMacWord] == mac && w[kIpWord] == ip && w[kPortWord0] == port0 && w[kPortWord1] == port1 &&
      now - w[kAtWord] < ks_clock_ticks_per_s) {
    const uint64_t seq = begin_write(slot);
    store_relaxed(&slot->word[kCountWord], w[kCountWord] + 1);
    store_relaxed(&slot->word[kAtWord], now);
    end_write(slot, seq);
  } else {
    slot = &cpu->slot[number % af::kLastDrops];
    const uint64_t seq = begin_write(slot);
    store_relaxed(&slot->word[kPortWord0], port0);
    store_relaxed(&slot->word[kPortWord1], port1);
    store_relaxed(&slot->word[kMacWord], mac);
    store_relaxed(&slot->word[kIpWord], ip);
    store_relaxed(&slot->word[kCountWord], 1);
    store_relaxed(&slot->word[kAtWord], now);
    store_relaxed(&slot->word[kNumberWord], number);
    end_write(slot, seq);
    cpu->drops = number + 1;
  }
  if (bh_on) ks_local_bh_enable();
}

}  // namespace

void af_stats_drop(const char* port, uint32_t netns, const uint8_t* sender) {
  drop_at<af::kPointForward>(port, netns, sender);
}

void af_stats_drop_local(const char* port, uint32_t netns, const uint8_t* sender) {
  drop_at<af::kPointLocal>(port, netns, sender);
}

void af_stats_forget_netns(uint32_t netns) {
  ks_rwlock_assert_write_held(&garpfilterLock);
  if (af_stats_percpu == nullptr || netns == 0) return;
  for (int c = ks_next_possible_cpu(-1); c >= 0; c = ks_next_possible_cpu(c)) {
    CpuStats* cpu = static_cast<CpuStats*>(ks_per_cpu_ptr(af_stats_percpu, c));
    for (DropSlot& slot : cpu->slot) {
      if (slot.seq == 0 || drop_netns(slot.word) != netns) continue;
      // A repeat keeps its row only with the same namespace word, so a drop
      // in a namespace that got the number again starts a row of its own.
      const uint32_t ip = load_u32(&slot.word[kIpWord]);
      const uint64_t seq = begin_write(&slot);
      store_relaxed(&slot.word[kIpWord], word_of(ip, 0));
      end_write(&slot, seq);
    }
  }
  // After the rows: a view that sees the count unchanged sees them changed.
  uint32_t* ends = &g_net_ends[netns % kNetEndPlaces];
  __atomic_store_n(ends, __atomic_load_n(ends, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
}

uint32_t af_stats_net_ends(uint32_t netns) {
  return __atomic_load_n(&g_net_ends[netns % kNetEndPlaces], __ATOMIC_ACQUIRE);
}

void af_stats_snapshot(af::StatsSnapshot* out, uint32_t netns, uint32_t ends) {
  __builtin_memset(out, 0, sizeof *out);
  if (af_stats_percpu == nullptr) return;
  if (netns != 0 && af_stats_net_ends(netns) != ends) return;
  uint64_t numbers[af::kLastDrops];
  for (int c = ks_next_possible_cpu(-1); c >= 0; c = ks_next_possible_cpu(c)) {
    const CpuStats* cpu = static_cast<const CpuStats*>(ks_per_cpu_ptr(af_stats_percpu, c));
    for (int p = 0; p < af::kArpPoints; ++p)
      for (int i = 0; i < af::kArpOutcomes; ++i) out->count[p][i] += load_relaxed(&cpu->count[p][i]);
    for (const DropSlot& slot : cpu->slot) {
      uint64_t word[kDropWords];
      if (read_slot(slot, word) && (netns == 0 || drop_netns(word) == netns)) keep_if_newer(out, numbers, word);
    }
  }
  // The namespace may have ended meanwhile, and a drop of the next one with
  // its number been read: such a drop was written after the count changed,
  // so the count read after it (read_slot's acquire fence) has changed too.
  if (netns != 0 && af_stats_net_ends(netns) != ends) out->drops = 0;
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
