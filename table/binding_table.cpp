#include "table/binding_table.h"

#include "module/debug_assert.h"
#include "module/deferred_log.h"

// Zero-initialised, so the module needs no start-up code; af_reset links them.
af_node l_af_node_array[kAfNodeCount];
af::HlistHead l_af_table[kAfBucketCount];
af::ListLink l_af_used;
af::ListLink l_af_free;
af_mac_ip af_mac_ip_array[kAfNodeCount];
int arpfilterEn;

namespace {

af_node* node_of_list(af::ListLink* link) {
  return reinterpret_cast<af_node*>(reinterpret_cast<char*>(link) - __builtin_offsetof(af_node, list));
}

}  // namespace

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
  af::hlist_add_head(&node->hnode, &l_af_table[af::bucket_of(mac, ip)]);
  af::list_add_head(&node->list, &l_af_used);
}

int af_remove_node(const uint8_t* mac, uint32_t ip) {
  AF_ASSERT_LOCK_WRITE_HELD();
  if (mac == nullptr) return 0;
  af_node* node = __af_find_node(mac, ip);
  if (node == nullptr) return 0;
  af::hlist_del_init(&node->hnode);
  af::list_del_init(&node->list);
  __builtin_memset(node->mac, 0, kAfMacLen);
  node->ip = 0;
  // Head of the free list: the node just freed is the next one taken.
  af::list_add_head(&node->list, &l_af_free);
  af::log_after_unlock("maclimit remove node: %02x:%02x:%02x:%02x:%02x:%02x, ip= %x\r\n", mac[0], mac[1], mac[2],
                       mac[3], mac[4], mac[5], af::ip_log_value(ip));
  return 0;
}

void af_remove_all() {
  AF_ASSERT_LOCK_WRITE_HELD();
  // Removal unlinks nodes from l_af_used, so the keys are copied out first.
  int count = 0;
  for (af::ListLink* link = l_af_used.next; link != &l_af_used && count < kAfNodeCount; link = link->next) {
    const af_node* node = node_of_list(link);
    __builtin_memcpy(af_mac_ip_array[count].mac, node->mac, kAfMacLen);
    af_mac_ip_array[count].ip = node->ip;
    ++count;
  }
  for (int i = 0; i < count; ++i) af_remove_node(af_mac_ip_array[i].mac, af_mac_ip_array[i].ip);
}

void af_reset() {
  AF_ASSERT_LOCK_WRITE_HELD();
  __builtin_memset(l_af_table, 0, sizeof(l_af_table));
  __builtin_memset(l_af_node_array, 0, sizeof(l_af_node_array));
  af::list_init(&l_af_used);
  af::list_init(&l_af_free);
  for (af_node& node : l_af_node_array) af::list_add_head(&node.list, &l_af_free);
  af_set_filter_enabled(0);
}

void af_set_filter_enabled(int on) {
  AF_ASSERT_LOCK_WRITE_HELD();
  __atomic_store_n(&arpfilterEn, on, __ATOMIC_RELAXED);
}
