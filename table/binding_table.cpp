#include "table/binding_table.h"

#include "base/debug_assert.h"
#include "base/deferred_log.h"

af_table_memory l_af_mem;
af::ListLink l_af_used;
af::ListLink l_af_free;
int arpfilterEn;

namespace {

af_node* node_of_list(af::ListLink* link) {
  return reinterpret_cast<af_node*>(reinterpret_cast<char*>(link) - __builtin_offsetof(af_node, list));
}

// The three parts in one allocation, each on its own type's alignment: the
// buckets and the nodes hold pointers, the snapshot only words.
unsigned long buckets_bytes(uint32_t count) { return sizeof(af::HlistHead) * af::bucket_count_for(count); }
unsigned long nodes_bytes(uint32_t count) { return sizeof(af_node) * count; }
static_assert(alignof(af_node) <= alignof(af::HlistHead) && alignof(af_mac_ip) <= alignof(af_node),
              "each part is aligned where the one before it ends");

}  // namespace

unsigned long af_table_bytes(uint32_t count) {
  return buckets_bytes(count) + nodes_bytes(count) + sizeof(af_mac_ip) * count;
}

bool af_table_alloc(uint32_t count) AF_NO_THREAD_SAFETY_ANALYSIS {
  AF_DEBUG_ASSERT(l_af_mem.buckets == nullptr && count >= kAfMinNodeCount && count <= kAfMaxNodeCount);
  char* memory = static_cast<char*>(ks_vzalloc(af_table_bytes(count)));
  if (memory == nullptr) return false;
  l_af_mem.buckets = reinterpret_cast<af::HlistHead*>(memory);
  l_af_mem.bucket_mask = af::bucket_count_for(count) - 1;
  l_af_mem.node_count = count;
  l_af_mem.nodes = reinterpret_cast<af_node*>(memory + buckets_bytes(count));
  l_af_mem.snapshot = reinterpret_cast<af_mac_ip*>(memory + buckets_bytes(count) + nodes_bytes(count));
  return true;
}

void af_table_free() AF_NO_THREAD_SAFETY_ANALYSIS {
  if (l_af_mem.buckets == nullptr) return;
  ks_vfree(l_af_mem.buckets);
  l_af_mem = af_table_memory{};
}

void af_add_node(const uint8_t* mac, uint32_t ip) {
  AF_ASSERT_LOCK_WRITE_HELD();
  af_node* node;
  if (!af::list_empty(&l_af_free)) {
    node = node_of_list(l_af_free.next);
    af::list_del_init(&node->list);
  } else {
    // Full: the oldest binding, at the tail, is replaced without a message.
    node = node_of_list(l_af_used.prev);
    af::hlist_del_init(&node->hnode);
    af::list_del_init(&node->list);
  }
  __builtin_memcpy(node->mac, mac, kAfMacLen);
  node->ip = ip;
  af::hlist_add_head(&node->hnode, &l_af_mem.buckets[af::bucket_of(mac, ip)]);
  af::list_add_head(&node->list, &l_af_used);
}

namespace {

// The node of (mac, ip) back on the free list, or false when there is none.
bool unlink_node(const uint8_t* mac, uint32_t ip) AF_REQUIRES(garpfilterLock) {
  af_node* node = __af_find_node(mac, ip);
  if (node == nullptr) return false;
  af::hlist_del_init(&node->hnode);
  af::list_del_init(&node->list);
  __builtin_memset(node->mac, 0, kAfMacLen);
  node->ip = 0;
  // Head of the free list: the node just freed is the next one taken.
  af::list_add_head(&node->list, &l_af_free);
  return true;
}

constexpr const char* kRemoveLine = "maclimit remove node: %02x:%02x:%02x:%02x:%02x:%02x, ip= %x\r\n";

// The flush's keys, newest first, until its lines are printed.
uint32_t g_flushed AF_GUARDED_BY(garpfilterWritersLock);

// A removal line for each key of the last flush: printed once the write side
// is released, still under the writers' lock, so no other flush can touch the
// snapshot meanwhile.
void print_flushed(void*) AF_REQUIRES(garpfilterWritersLock) {
  for (uint32_t i = 0; i < g_flushed; ++i) {
    const af_mac_ip& k = l_af_mem.snapshot[i];
    ks_printk(kRemoveLine, k.mac[0], k.mac[1], k.mac[2], k.mac[3], k.mac[4], k.mac[5], af::ip_log_value(k.ip));
  }
  g_flushed = 0;
}

}  // namespace

int af_remove_node(const uint8_t* mac, uint32_t ip) {
  AF_ASSERT_LOCK_WRITE_HELD();
  if (mac == nullptr || !unlink_node(mac, ip)) return 0;
  af::log_after_unlock(kRemoveLine, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], af::ip_log_value(ip));
  return 0;
}

void af_remove_all() {
  AF_ASSERT_LOCK_WRITE_HELD();
  // Removal unlinks nodes from l_af_used, so the keys are copied out first;
  // they are also what the removal lines print, after the write side.
  af_mac_ip* const snapshot = l_af_mem.snapshot;
  uint32_t count = 0;
  for (af::ListLink* link = l_af_used.next; link != &l_af_used && count < l_af_mem.node_count; link = link->next) {
    const af_node* node = node_of_list(link);
    __builtin_memcpy(snapshot[count].mac, node->mac, kAfMacLen);
    snapshot[count].ip = node->ip;
    ++count;
  }
  for (uint32_t i = 0; i < count; ++i) unlink_node(snapshot[i].mac, snapshot[i].ip);
  if (count == 0) return;
  g_flushed = count;
  af::log_after_unlock_call(print_flushed, nullptr);
}

void af_reset() {
  AF_ASSERT_LOCK_WRITE_HELD();
  AF_DEBUG_ASSERT(l_af_mem.buckets != nullptr);
  __builtin_memset(l_af_mem.buckets, 0, sizeof(af::HlistHead) * (l_af_mem.bucket_mask + 1ul));
  __builtin_memset(l_af_mem.nodes, 0, sizeof(af_node) * l_af_mem.node_count);
  af::list_init(&l_af_used);
  af::list_init(&l_af_free);
  for (uint32_t i = 0; i < l_af_mem.node_count; ++i) af::list_add_head(&l_af_mem.nodes[i].list, &l_af_free);
  af_set_filter_enabled(0);
}

void af_set_filter_enabled(int on) {
  AF_ASSERT_LOCK_WRITE_HELD();
  __atomic_store_n(&arpfilterEn, on, __ATOMIC_RELAXED);
}
