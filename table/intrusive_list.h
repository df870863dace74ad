// Intrusive lists of the kernel's two shapes, with the links inside the element:
// circular doubly linked lists (list_head) and singly linked hash chains whose
// nodes keep a back-link to the previous link field (hlist). Nothing allocates.
#ifndef ARP_FILTER_INTRUSIVE_LIST_H
#define ARP_FILTER_INTRUSIVE_LIST_H

#include <stddef.h>

#include "base/debug_assert.h"

namespace af {

// ---- Circular doubly linked list; a head is a link that points at itself when empty.
struct ListLink {
  ListLink* next;
  ListLink* prev;
};

inline void list_init(ListLink* head) {
  head->next = head;
  head->prev = head;
}

inline bool list_empty(const ListLink* head) { return head->next == head; }

inline void list_add_head(ListLink* link, ListLink* head) {
  AF_DEBUG_ASSERT(head->next->prev == head);
  link->next = head->next;
  link->prev = head;
  head->next->prev = link;
  head->next = link;
}

// Unlinks and leaves the link self-pointing, so a stray second unlink is harmless.
inline void list_del_init(ListLink* link) {
  AF_DEBUG_ASSERT(link->next->prev == link && link->prev->next == link);
  link->next->prev = link->prev;
  link->prev->next = link->next;
  list_init(link);
}

// ---- Hash chain: a head holds the first node; each node's pprev points at the
// link field (head's first or the previous node's next) that points at it.
struct HlistLink {
  HlistLink* next;
  HlistLink** pprev;
};

struct HlistHead {
  HlistLink* first;
};

inline bool hlist_unhashed(const HlistLink* link) { return link->pprev == nullptr; }

inline void hlist_add_head(HlistLink* link, HlistHead* head) {
  AF_DEBUG_ASSERT(hlist_unhashed(link));
  link->next = head->first;
  if (head->first != nullptr) head->first->pprev = &link->next;
  head->first = link;
  link->pprev = &head->first;
}

// Unlinks and clears both fields.
inline void hlist_del_init(HlistLink* link) {
  AF_DEBUG_ASSERT(!hlist_unhashed(link) && *link->pprev == link);
  *link->pprev = link->next;
  if (link->next != nullptr) link->next->pprev = link->pprev;
  link->next = nullptr;
  link->pprev = nullptr;
}

}  // namespace af

#endif
