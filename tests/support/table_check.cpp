/*
 * Checks the binding table in one pass under one hold of the read lock, so the lists and the
 * bucket chains are compared in the same state. The used and free lists are first turned into pool
 * indices, and the later steps work on those: each node must be on one list, each chained node
 * must be in use, well linked, in its key's bucket and unique, and each free node must be blank.
 * The first failure ends the check and its text is returned.
 */
#include "tests/support/table_check.h"

#include <array>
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
  // Done on integers, because a corrupted link may point outside the array, where pointer
  // subtraction is undefined.
  const auto at = reinterpret_cast<uintptr_t>(link) - offset;
  const auto base = reinterpret_cast<uintptr_t>(&l_af_node_array[0]);
  // The remainder rejects an address inside the array that is not the start of a node, such as one
  // 4 bytes into it.
  if (at < base || (at - base) % sizeof(af_node) != 0) return -1;
  const uintptr_t i = (at - base) / sizeof(af_node);
  return i < static_cast<uintptr_t>(kAfNodeCount) ? static_cast<int>(i) : -1;
}

// The nodes of a circular list in order, or an error text.
std::string walk(const af::ListLink* head, const char* name, std::vector<int>* out) {
  // On an empty list head->next is the head itself, so this checks that its prev is too, and the
  // loop does not run.
  if (head->next->prev != head) return std::string(name) + ": first node's prev is not the head";
  for (const af::ListLink* l = head->next; l != head; l = l->next) {
    // Tested before the push, so a full list passes, while a cycle that never returns to the head
    // stops at the next link.
    if (out->size() == static_cast<size_t>(kAfNodeCount)) return std::string(name) + ": more links than nodes";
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
  std::vector<int> used, free_nodes;
  used.reserve(kAfNodeCount);
  free_nodes.reserve(kAfNodeCount);
  std::string err = walk(&l_af_used, "used list", &used);
  if (err.empty()) err = walk(&l_af_free, "free list", &free_nodes);
  if (!err.empty()) return err;

  // Counts rather than flags: 0 is a node lost from both lists, 2 a node on both.
  std::array<int, kAfNodeCount> lists{};
  for (int i : used) ++lists[static_cast<size_t>(i)];
  for (int i : free_nodes) ++lists[static_cast<size_t>(i)];
  for (int i = 0; i < kAfNodeCount; ++i)
    if (lists[static_cast<size_t>(i)] != 1)
      return "node " + std::to_string(i) + " is on " + std::to_string(lists[static_cast<size_t>(i)]) + " lists";

  std::array<bool, kAfNodeCount> in_use{};
  for (int i : used) in_use[static_cast<size_t>(i)] = true;
  std::array<int, kAfNodeCount> chained{};
  for (uint32_t b = 0; b < kAfBucketCount; ++b) {
    const auto where = [b](const std::string& what) { return "bucket " + std::to_string(b) + ": " + what; };
    // The address of the pointer that leads to the current node: the bucket's first, then each
    // predecessor's next. Unlinking through a wrong back-link would change some other chain.
    af::HlistLink* const* pprev = &l_af_table[b].first;
    int length = 0;
    for (const af::HlistLink* h = l_af_table[b].first; h != nullptr; h = h->next) {
      if (++length > kAfNodeCount) return where("chain longer than the pool");
      const int i = node_index(h, offsetof(af_node, hnode));
      if (i < 0) return where("chains something that is not a node");
      if (h->pprev != pprev) return where("back-link does not point at the previous link");
      pprev = &h->next;
      if (!in_use[static_cast<size_t>(i)]) return where("chains node " + std::to_string(i) + ", which is not in use");
      const af_node& n = l_af_node_array[i];
      uint8_t ip[4];
      std::memcpy(ip, &n.ip, 4);
      if (af_binding_bucket(n.mac, ip) != b) return where("node " + std::to_string(i) + " is not in its key's bucket");
      // Equal keys share a bucket, so the chain walked so far holds any duplicate.
      for (const af::HlistLink* e = l_af_table[b].first; e != h; e = e->next) {
        // The index needs no check here, since every link before h passed it in an earlier turn of
        // the outer loop.
        const af_node& m = l_af_node_array[node_index(e, offsetof(af_node, hnode))];
        if (std::memcmp(m.mac, n.mac, kAfMacLen) == 0 && m.ip == n.ip)
          return where("duplicate key in nodes " + std::to_string(node_index(e, offsetof(af_node, hnode))) + " and " +
                       std::to_string(i));
      }
      ++chained[static_cast<size_t>(i)];
    }
  }
  // A used node missing from every chain still has 0 here; the chain walk alone could not notice
  // it.
  for (int i : used)
    if (chained[static_cast<size_t>(i)] != 1)
      return "node " + std::to_string(i) + " is in use but chained " + std::to_string(chained[static_cast<size_t>(i)]) +
             " times";

  for (int i : free_nodes) {
    const af_node& n = l_af_node_array[i];
    static const uint8_t zero_mac[kAfMacLen] = {};
    if (std::memcmp(n.mac, zero_mac, kAfMacLen) != 0 || n.ip != 0)
      return "free node " + std::to_string(i) + " keeps a key";
    if (n.hnode.next != nullptr || n.hnode.pprev != nullptr)
      return "free node " + std::to_string(i) + " keeps a bucket link";
  }
  return "";
}

}  // namespace aftest
