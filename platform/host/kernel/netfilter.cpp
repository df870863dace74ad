// Frames, hook states and the netfilter hook registry.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/host/kernel/host_kernel.h"

// Builds test frames and hook states and runs them through the registered hooks. make_skb splits a
// frame into separately allocated pieces, which skb_header_pointer_mac and skb_mac_linear read
// back; make_hook_state describes the receiving device. nf_hook_slow passes both to the hooks of
// one family and hook number, in priority order, until one does not accept. The registry borrows
// the nf_hook_ops pointers, so an ops object must stay alive until nf_unregister_hook returns.
struct net_device {
  char name[16];  // IFNAMSIZ, zero-terminated
  unsigned netns = hostk::kInitNetInum;
};

struct nf_hook_state {
  net_device* in = nullptr;
  net_device* out = nullptr;
  // in points here when there is a receiving device, so a state must not be copied: the copy's in
  // would still point into the original.
  net_device in_dev{};
};

struct sk_buff {
  // Linear head first, then fragments: each piece its own allocation, so a
  // read past a piece's end is caught by the address sanitizer.
  std::vector<std::vector<uint8_t>> pieces;
  size_t len = 0;
  bool mac_header_set = true;
};

namespace hostk {

std::unique_ptr<sk_buff, void (*)(sk_buff*)> make_skb(const std::vector<uint8_t>& bytes,
                                                        const std::vector<size_t>& cuts, bool mac_header_set) {
  // The deleter is defined here, where sk_buff is a complete type, so code that knows only its
  // declaration can still destroy one.
  std::unique_ptr<sk_buff, void (*)(sk_buff*)> skb(new sk_buff, [](sk_buff* s) { delete s; });
  skb->len = bytes.size();
  skb->mac_header_set = mac_header_set;
  size_t from = 0;
  for (size_t cut : cuts) {
    // A cut is raised to the previous cut and lowered to the frame's length. For 10 bytes and cuts
    // 4 and 20, the pieces are bytes 0 to 3, bytes 4 to 9, and an empty last one.
    cut = std::min(std::max(cut, from), bytes.size());
    skb->pieces.emplace_back(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut));
    from = cut;
  }
  // Runs even without cuts, so pieces is never empty and front() is valid for any skb, including
  // one of no bytes.
  skb->pieces.emplace_back(bytes.begin() + static_cast<long>(from), bytes.end());
  return skb;
}

// Callers must use the returned pointer, not buffer: when the head holds the whole range, the
// result points into the head and buffer is left untouched. Otherwise buffer must have room for
// len bytes.
const void* skb_header_pointer_mac(const sk_buff* skb, int offset, int len, void* buffer) {
  if (!skb->mac_header_set || offset < 0 || len < 0 ||
      static_cast<size_t>(offset) + static_cast<size_t>(len) > skb->len)
    return nullptr;
  const std::vector<uint8_t>& head = skb->pieces.front();
  if (static_cast<size_t>(offset) + static_cast<size_t>(len) <= head.size()) return head.data() + offset;
  // Non-linear: gather the bytes across the pieces, as skb_copy_bits does.
  auto* out = static_cast<uint8_t*>(buffer);
  size_t at = static_cast<size_t>(offset);
  size_t want = static_cast<size_t>(len);
  size_t base = 0;
  for (const auto& piece : skb->pieces) {
    if (want == 0) break;
    // base is the frame offset where this piece starts. With a head of 14 bytes, offset 10 and len
    // 8, the head gives 4 bytes from index 10, and the next piece gives 4 from index 0.
    if (at < base + piece.size()) {
      const size_t from = at - base;
      const size_t n = std::min(want, piece.size() - from);
      std::memcpy(out, piece.data() + from, n);
      out += n;
      at += n;
      want -= n;
    }
    base += piece.size();
  }
  return buffer;
}

// Gives the head piece alone, so len can be less than the frame's length. When it returns null,
// len is not written.
const unsigned char* skb_mac_linear(const sk_buff* skb, int* len) {
  if (!skb->mac_header_set) return nullptr;
  *len = static_cast<int>(skb->pieces.front().size());
  return skb->pieces.front().data();
}

std::unique_ptr<nf_hook_state, void (*)(nf_hook_state*)> make_hook_state(const char* in_name, unsigned netns) {
  std::unique_ptr<nf_hook_state, void (*)(nf_hook_state*)> state(new nf_hook_state,
                                                                 [](nf_hook_state* s) { delete s; });
  if (in_name != nullptr) {
    // The device was zeroed, and at most 15 characters are copied, so the name stays terminated; a
    // longer one is cut.
    std::strncpy(state->in_dev.name, in_name, sizeof(state->in_dev.name) - 1);
    state->in_dev.netns = netns;
    state->in = &state->in_dev;
  }
  return state;
}

const char* hook_state_in_name(const nf_hook_state* state) { return state->in != nullptr ? state->in->name : nullptr; }
unsigned hook_state_in_net_inum(const nf_hook_state* state) { return state->in != nullptr ? state->in->netns : 0; }

// ---- the registry
namespace {

// Calls hold the shared side for as long as they run, so unregister (the
// exclusive side) returns only once no call of the hook is running.
WriterFirstRwLock g_hooks_lock;
std::vector<nf_hook_ops*> g_hooks;

}  // namespace

int nf_register_hook(nf_hook_ops* ops) {
  int err = 0;
  // The host's callers expect a negative error, while the armed fault stores it as a positive
  // number.
  if (load_fault(LoadFault::hook, &err)) return -err;
  g_hooks_lock.lock();
  // In priority order; equal priorities keep their registration order.
  auto at = std::find_if(g_hooks.begin(), g_hooks.end(), [ops](const nf_hook_ops* h) {
    // Stops at the first hook of the same family and number with a strictly greater priority. With
    // priorities 0 and 10 present, another 0 goes between them; with no match it goes at the end.
    return h->pf == ops->pf && h->hooknum == ops->hooknum && h->priority > ops->priority;
  });
  g_hooks.insert(at, ops);
  g_hooks_lock.unlock();
  return 0;
}

void nf_unregister_hook(nf_hook_ops* ops) {
  // Waits for running hook calls, so a hook must not unregister anything from inside its own call:
  // it would wait for itself.
  g_hooks_lock.lock();
  auto it = std::find(g_hooks.begin(), g_hooks.end(), ops);
  if (it != g_hooks.end())
    g_hooks.erase(it);
  else
    warn("nf_unregister_hook: hook not registered");
  g_hooks_lock.unlock();
}

unsigned nf_hook_slow(int pf, unsigned hooknum, sk_buff* skb, const nf_hook_state* state) {
  g_hooks_lock.lock_shared();
  unsigned verdict = kNfAccept;
  for (nf_hook_ops* h : g_hooks) {
    if (h->pf != pf || h->hooknum != hooknum) continue;
    verdict = h->hook(h, skb, state);
    if (verdict != kNfAccept) break;
  }
  g_hooks_lock.unlock_shared();
  // Any verdict other than accept ends the walk and is reported as a drop. With no matching hook
  // the frame is accepted.
  return verdict == kNfAccept ? kNfAccept : kNfDrop;
}

size_t nf_hook_count(int pf, unsigned hooknum) {
  g_hooks_lock.lock_shared();
  const size_t n = static_cast<size_t>(std::count_if(
      g_hooks.begin(), g_hooks.end(), [&](const nf_hook_ops* h) { return h->pf == pf && h->hooknum == hooknum; }));
  g_hooks_lock.unlock_shared();
  return n;
}

void reset_netfilter() {
  g_hooks_lock.lock();
  g_hooks.clear();
  g_hooks_lock.unlock();
}

}  // namespace hostk
