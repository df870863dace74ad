// The whitelist: a static pool of 50 bindings hashed into 200 buckets, with the
// nodes in use on a list kept newest first and the oldest replaced when full.
// The table has no lock of its own: every function says which side of
// garpfilterLock its caller must hold, and the compiler checks it.
#ifndef ARP_FILTER_BINDING_TABLE_H
#define ARP_FILTER_BINDING_TABLE_H

#include <stdint.h>

#include "module/debug_assert.h"
#include "module/kernel_services.h"
#include "table/af_hash.h"
#include "table/intrusive_list.h"

constexpr int kAfNodeCount = 50;
constexpr int kAfMacLen = 6;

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

extern af_node l_af_node_array[kAfNodeCount] AF_GUARDED_BY(garpfilterLock);
extern af::HlistHead l_af_table[kAfBucketCount] AF_GUARDED_BY(garpfilterLock);
extern af::ListLink l_af_used AF_GUARDED_BY(garpfilterLock);
extern af::ListLink l_af_free AF_GUARDED_BY(garpfilterLock);
extern af_mac_ip af_mac_ip_array[kAfNodeCount] AF_GUARDED_BY(garpfilterLock);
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
  return af_binding_bucket(mac, ip_bytes);
}

inline af_node* node_of_hnode(HlistLink* link) {
  return reinterpret_cast<af_node*>(reinterpret_cast<char*>(link) - __builtin_offsetof(af_node, hnode));
}

}  // namespace af

// Inline: it runs for every forwarded ARP frame.
__attribute__((always_inline)) inline af_node* __af_find_node(const uint8_t* mac, uint32_t ip) AF_REQUIRES_SHARED(garpfilterLock) {
  AF_ASSERT_LOCK_HELD();
  for (af::HlistLink* link = l_af_table[af::bucket_of(mac, ip)].first; link != nullptr; link = link->next) {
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
