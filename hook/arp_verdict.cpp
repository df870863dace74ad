// The bridge forward hook: ARP from a non-exempt port passes only with a bound
// (sender MAC, sender IPv4 address) while the filter is on.
#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "stats/arp_stats.h"
#include "hook/exempt_ports.h"
#include "hook/frame_read.h"
#include "table/binding_table.h"

namespace {

constexpr uint16_t kEthPArp = 0x0806;
constexpr uint16_t kEthP8021Q = 0x8100;
constexpr int kEthTypeOffset = 12;
constexpr int kEthHeaderLen = 14;
constexpr int kVlanHeaderLen = 4;
// Ethernet/IPv4 ARP: sender hardware address at 8, sender protocol address at 14.
constexpr int kArpSenderOffset = 8;
constexpr int kArpSenderLen = kAfMacLen + 4;
// The most the verdict reads: the sender fields of ARP behind one 802.1Q tag.
constexpr int kVerdictBytes = kEthHeaderLen + kVlanHeaderLen + kArpSenderOffset + kArpSenderLen;

// A frame whose first kVerdictBytes lie in its linear part: read in place.
struct LinearFrame {
  const uint8_t* bytes;
  int len;
  bool read(int offset, int n, const uint8_t** out) const {
    if (offset + n > len) return false;
    *out = bytes + offset;
    return true;
  }
};

// Any other frame: each read is a bounds-checked copy through the platform
// into a buffer of kArpSenderLen bytes.
struct CopiedFrame {
  const sk_buff* skb;
  uint8_t* buffer;
  bool read(int offset, int n, const uint8_t** out) const {
    *out = af::frame_bytes(skb, offset, n, buffer);
    return *out != nullptr;
  }
};

// An ARP frame, with its sender fields (nullptr when the frame is too short to
// hold them). With the switch off nothing more is needed; with it on, an
// exempt port is decided before the frame's length or the table can drop the
// frame. Out of line, so that frames of other types never pay for what it
// keeps across the lock calls.
__attribute__((noinline)) unsigned int arp_verdict(const uint8_t* sender, const nf_hook_state* state) {
  af::HookReadLock guard(garpfilterLock);
  if (!af_filter_enabled()) {
    af_stats_count(af::kArpFilterOff);
    return KS_NF_ACCEPT;
  }
  const char* port = ks_hook_state_in_name(state);
  if (af::is_exempt_port(port)) {
    af_stats_count(af::kArpExempt);
    return KS_NF_ACCEPT;
  }
  if (sender == nullptr) {
    af_stats_count(af::kArpTruncated);
    return KS_NF_DROP;
  }
  if (__af_find_node(sender, af::ip_from_bytes(sender + kAfMacLen)) != nullptr) {
    af_stats_count(af::kArpBound);
    return KS_NF_ACCEPT;
  }
  af_stats_drop(port, ks_hook_state_in_net_inum(state), sender);
  return KS_NF_DROP;
}

// The sender fields sit right behind the type that named ARP, wherever the
// network header points. arp_offset is a constant at each call, so that a
// linear frame's sender is its bytes plus a constant.
template <typename Frame>
inline unsigned int arp_at(Frame frame, int arp_offset, const nf_hook_state* state) {
  const uint8_t* sender;
  if (!frame.read(arp_offset + kArpSenderOffset, kArpSenderLen, &sender)) sender = nullptr;
  return arp_verdict(sender, state);
}

// Every test before the lock accepts, so their order is free: the type comes
// first, and frames other than ARP take no lock and never look at the port.
template <typename Frame>
inline unsigned int verdict(Frame frame, const nf_hook_state* state) {
  const uint8_t* type;
  if (!frame.read(kEthTypeOffset, 2, &type)) return KS_NF_ACCEPT;
  if (af::be16_is(type, kEthP8021Q)) {
    if (!frame.read(kEthTypeOffset + kVlanHeaderLen, 2, &type) || !af::be16_is(type, kEthPArp)) return KS_NF_ACCEPT;
    return arp_at(frame, kEthHeaderLen + kVlanHeaderLen, state);
  }
  if (!af::be16_is(type, kEthPArp)) return KS_NF_ACCEPT;
  return arp_at(frame, kEthHeaderLen, state);
}

// Out of line, so that its buffer costs the common path nothing.
__attribute__((noinline, cold)) unsigned int verdict_copied(const sk_buff* skb, const nf_hook_state* state) {
  uint8_t buffer[kArpSenderLen];
  return verdict(CopiedFrame{skb, buffer}, state);
}

}  // namespace

extern "C" unsigned int af_frame_verdict(const void*, const struct sk_buff* skb, const struct nf_hook_state* state,
                                         const unsigned char* linear, int linear_len) {
  if (linear_len >= kVerdictBytes) {
    return verdict(LinearFrame{linear, linear_len}, state);
  }
  return verdict_copied(skb, state);
}
