// The whitelist: a pool of max_bindings bindings (50 unless the load says
// otherwise) hashed into a power of two of buckets, at least four a binding,
// with the nodes in use on a list kept newest first and the oldest replaced
// when full. Its memory is taken once at load and given back at unload.
// The table has no lock of its own: every function says which side of
// garpfilterLock its caller must hold, and the compiler checks it.
#ifndef ARP_FILTER_BINDING_TABLE_H
#define ARP_FILTER_BINDING_TABLE_H

#include <stdint.h>

#include "base/addresses.h"
#include "base/debug_assert.h"
#include "base/kernel_services.h"
#include "table/af_hash.h"
#include "table/intrusive_list.h"

// The capacities a load may ask for. At the most the memory is 1.4 MiB on a
// 64-bit kernel, and the listing, which one read makes whole, about 600 KB.
// (Enumerators: no unused-constant warning where a source does not use them.)
enum : uint32_t { kAfMinNodeCount = 1, kAfMaxNodeCount = 16384 };
constexpr uint32_t kAfBucketsPerNode = 4;

// One binding slot. ip holds the four address bytes in network order.
struct af_node {
  uint8_t mac[kAfMacLen];
  uint32_t ip;
  af::HlistLink hnode;
  af::ListLink list;
};

// An entry of the remove-all snapshot.
struct af_mac_ip {
  uint8_t mac[kAfMacLen];
  uint32_t ip;
};

// Set by af_table_alloc before anything can reach the table and fixed until
// af_table_free: the pointers and sizes need no lock, what they point at does.
// The buckets' pointer and mask lie side by side, for the verdict's one look.
struct af_table_memory {
  af::HlistHead* buckets AF_PT_GUARDED_BY(garpfilterLock);
  uint32_t bucket_mask;
  uint32_t node_count;
  af_node* nodes AF_PT_GUARDED_BY(garpfilterLock);
  // The remove-all snapshot, one entry a node: its removal lines are printed
  // from it after the write side, so it is the writers' lock's.
  af_mac_ip* snapshot AF_PT_GUARDED_BY(garpfilterWritersLock);
};
extern af_table_memory l_af_mem;
extern af::ListLink l_af_used AF_GUARDED_BY(garpfilterLock);
extern af::ListLink l_af_free AF_GUARDED_BY(garpfilterLock);
// The filter switch, 0 off and 1 on: written under the write side, read by
// the listing as one word without the lock (af_filter_enabled_unlocked).
extern int arpfilterEn AF_GUARDED_BY(garpfilterLock);

namespace af {

// The address's value as log lines print it: its bytes as a little-endian number.
inline uint32_t ip_log_value(uint32_t ip) {
  uint8_t b[4];
  __builtin_memcpy(b, &ip, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline uint32_t ip_from_bytes(const uint8_t bytes[4]) {
  uint32_t ip;
  __builtin_memcpy(&ip, bytes, 4);
  return ip;
}

}  // namespace af

namespace af {

inline uint32_t bucket_of(const uint8_t* mac, uint32_t ip) {
  uint8_t ip_bytes[4];
  __builtin_memcpy(ip_bytes, &ip, 4);
  return af_binding_hash(mac, ip_bytes) & l_af_mem.bucket_mask;
}

// The buckets for count nodes: the least power of two with four a node.
constexpr uint32_t bucket_count_for(uint32_t count) {
  uint32_t buckets = 1;
  while (buckets < count * kAfBucketsPerNode) buckets <<= 1;
  return buckets;
}

inline af_node* node_of_hnode(HlistLink* link) {
  return reinterpret_cast<af_node*>(reinterpret_cast<char*>(link) - __builtin_offsetof(af_node, hnode));
}

}  // namespace af

// Inline: it runs for every forwarded ARP frame.
__attribute__((always_inline)) inline af_node* __af_find_node(const uint8_t* mac, uint32_t ip) AF_REQUIRES_SHARED(garpfilterLock) {
  AF_ASSERT_LOCK_HELD();
  for (af::HlistLink* link = l_af_mem.buckets[af::bucket_of(mac, ip)].first; link != nullptr; link = link->next) {
    af_node* node = af::node_of_hnode(link);
    if (__builtin_memcmp(node->mac, mac, kAfMacLen) == 0 && node->ip == ip) return node;
  }
  return nullptr;
}
// The caller has found (mac, ip) absent.
void af_add_node(const uint8_t* mac, uint32_t ip) AF_REQUIRES(garpfilterLock);
// An absent key is no error; the result is ignored by every caller. Its log
// line is recorded, to be printed once the write side is released.
int af_remove_node(const uint8_t* mac, uint32_t ip) AF_REQUIRES(garpfilterLock, garpfilterWritersLock);
// Removes every binding, logging each, newest first (recorded likewise).
void af_remove_all() AF_REQUIRES(garpfilterLock, garpfilterWritersLock);
// The memory of a table of count nodes (kAfMinNodeCount to kAfMaxNodeCount),
// zeroed: false when it cannot be had, and then nothing is kept. Before
// anything can reach the table; af_reset links it.
bool af_table_alloc(uint32_t count);
// Once nothing can reach the table any more; again or without memory, nothing.
void af_table_free();
// The bytes af_table_alloc takes for count nodes.
unsigned long af_table_bytes(uint32_t count);
// Empty table, every node free and zeroed, switch off.
void af_reset() AF_REQUIRES(garpfilterLock);

// The switch is one word that the listing reads without the lock; relaxed
// atomic accesses make that single-word read and write explicit.
inline int af_filter_enabled() AF_REQUIRES_SHARED(garpfilterLock) {
  return __atomic_load_n(&arpfilterEn, __ATOMIC_RELAXED);
}
void af_set_filter_enabled(int on) AF_REQUIRES(garpfilterLock);
// The switch read as a single word, without the lock: it may change a moment later.
inline int af_filter_enabled_unlocked() AF_NO_THREAD_SAFETY_ANALYSIS {
  return __atomic_load_n(&arpfilterEn, __ATOMIC_RELAXED);
}

// Visits the bindings newest first, as visit(mac, ip).
template <typename Visit>
void af_for_each_binding(Visit&& visit) AF_REQUIRES_SHARED(garpfilterLock) {
  for (const af::ListLink* link = l_af_used.next; link != &l_af_used; link = link->next) {
    const af_node* node = reinterpret_cast<const af_node*>(reinterpret_cast<const char*>(link) -
                                                           __builtin_offsetof(af_node, list));
    visit(node->mac, node->ip);
  }
}

#endif
