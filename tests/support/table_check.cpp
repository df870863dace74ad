/*
 * Checks the binding table from its raw memory: a link is turned back into a pool index by address
 * arithmetic, and the later passes count nodes by that index. The order matters, since each pass
 * builds on the ones before. The bucket count comes first, then the used and free lists, which
 * must split the pool between them, then the hash chains, which must hold just the used nodes, and
 * last the cleared state of free nodes. The first broken rule ends the check with its text.
 */
#include "tests/support/table_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "table/binding_table.h"

namespace aftest {
namespace {

// The pool index of the node whose field at offset is at link, or -1 when
// link is not that field of any node in the pool.
template <typename Link>
int node_index(const Link* link, size_t offset) {
  const auto at = reinterpret_cast<uintptr_t>(link) - offset;
  const auto base = reinterpret_cast<uintptr_t>(&l_af_mem.nodes[0]);
  // The order test comes first because the unsigned subtraction would wrap for an address below
  // the pool. A remainder means the link lies inside some node, but not at the asked field.
  if (at < base || (at - base) % sizeof(af_node) != 0) return -1;
  const uintptr_t i = (at - base) / sizeof(af_node);
  return i < static_cast<uintptr_t>(l_af_mem.node_count) ? static_cast<int>(i) : -1;
}

// The nodes of a circular list in order, or an error text.
std::string walk(const af::ListLink* head, const char* name, std::vector<int>* out) {
  if (head->next->prev != head) return std::string(name) + ": first node's prev is not the head";
  for (const af::ListLink* l = head->next; l != head; l = l->next) {
    // Tested before the push, so a loop that never returns to the head ends after node_count
    // nodes.
    if (out->size() == static_cast<size_t>(l_af_mem.node_count)) return std::string(name) + ": more links than nodes";
    const int i = node_index(l, offsetof(af_node, list));
    if (i < 0) return std::string(name) + ": links something that is not a node";
    if (l->next->prev != l) return std::string(name) + ": next node's prev does not point back";
    out->push_back(i);
  }
  return "";
}

}  // namespace

std::string table_check() AF_NO_THREAD_SAFETY_ANALYSIS {
  af::ReadLock guard(garpfilterLock);
  const size_t count = l_af_mem.node_count;
  const uint32_t buckets = l_af_mem.bucket_mask + 1;
  // A power of two shares no bit with itself less one: 8 & 7 is 0, while 6 & 5 is 4.
  if ((buckets & l_af_mem.bucket_mask) != 0 || buckets < count * kAfBucketsPerNode)
    return "buckets: " + std::to_string(buckets) + " for " + std::to_string(count) + " nodes";
  std::vector<int> used, free_nodes;
  used.reserve(count);
  free_nodes.reserve(count);
  std::string err = walk(&l_af_used, "used list", &used);
  if (err.empty()) err = walk(&l_af_free, "free list", &free_nodes);
  if (!err.empty()) return err;

  // One count per node over both lists: 0 is a node lost from both, 2 a node that is on both or
  // twice on one.
  std::vector<int> lists(count);
  for (int i : used) ++lists[static_cast<size_t>(i)];
  for (int i : free_nodes) ++lists[static_cast<size_t>(i)];
  for (int i = 0; i < static_cast<int>(count); ++i)
    if (lists[static_cast<size_t>(i)] != 1)
      return "node " + std::to_string(i) + " is on " + std::to_string(lists[static_cast<size_t>(i)]) + " lists";

  std::vector<bool> in_use(count);
  for (int i : used) in_use[static_cast<size_t>(i)] = true;
  std::vector<int> chained(count);
  for (uint32_t b = 0; b < buckets; ++b) {
    const auto where = [b](const std::string& what) { return "bucket " + std::to_string(b) + ": " + what; };
    // Holds the address of the pointer that led to the current node: the bucket's first, then the
    // previous node's next.
    af::HlistLink* const* pprev = &l_af_mem.buckets[b].first;
    int length = 0;
    for (const af::HlistLink* h = l_af_mem.buckets[b].first; h != nullptr; h = h->next) {
      if (++length > static_cast<int>(count)) return where("chain longer than the pool");
      const int i = node_index(h, offsetof(af_node, hnode));
      if (i < 0) return where("chains something that is not a node");
      if (h->pprev != pprev) return where("back-link does not point at the previous link");
      pprev = &h->next;
      if (!in_use[static_cast<size_t>(i)]) return where("chains node " + std::to_string(i) + ", which is not in use");
      const af_node& n = l_af_mem.nodes[i];
      // Hashed again from the stored key, so a key changed while its node stayed chained shows up
      // here.
      if (af::bucket_of(n.mac, n.ip) != b) return where("node " + std::to_string(i) + " is not in its key's bucket");
      // Equal keys share a bucket, so the chain walked so far holds any duplicate.
      for (const af::HlistLink* e = l_af_mem.buckets[b].first; e != h; e = e->next) {
        // The index cannot be -1 here, as the outer loop has already accepted every link before h.
        const af_node& m = l_af_mem.nodes[node_index(e, offsetof(af_node, hnode))];
        if (std::memcmp(m.mac, n.mac, kAfMacLen) == 0 && m.ip == n.ip)
          return where("duplicate key in nodes " + std::to_string(node_index(e, offsetof(af_node, hnode))) + " and " +
                       std::to_string(i));
      }
      ++chained[static_cast<size_t>(i)];
    }
  }
  // Only used nodes need this count, because a free node found in a chain has already ended the
  // check above.
  for (int i : used)
    if (chained[static_cast<size_t>(i)] != 1)
      return "node " + std::to_string(i) + " is in use but chained " + std::to_string(chained[static_cast<size_t>(i)]) +
             " times";

  for (int i : free_nodes) {
    const af_node& n = l_af_mem.nodes[i];
    static const uint8_t zero_mac[kAfMacLen] = {};
    if (std::memcmp(n.mac, zero_mac, kAfMacLen) != 0 || n.ip != 0)
      return "free node " + std::to_string(i) + " keeps a key";
    if (n.hnode.next != nullptr || n.hnode.pprev != nullptr)
      return "free node " + std::to_string(i) + " keeps a bucket link";
  }
  return "";
}

}  // namespace aftest
