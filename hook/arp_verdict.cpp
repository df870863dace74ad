// The bridge forward hook: ARP from a non-exempt port passes only with a bound
// (sender MAC, sender IPv4 address) while the filter is on.
#include "module/kernel_services.h"
#include "module/lock_guard.h"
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

// Ports whose names start with "wl", "eth5" or "eth6" are never filtered.
// Each byte is read only once the one before it matched, so nothing past the
// name's end is read.
bool is_exempt_port(const char* name) {
  if (name == nullptr) return false;
  if (name[0] == 'w') return name[1] == 'l';
  return name[0] == 'e' && name[1] == 't' && name[2] == 'h' && (name[3] == '5' || name[3] == '6');
}

}  // namespace

extern "C" unsigned int brLocalArpFilter(const struct nf_hook_ops*, struct sk_buff* skb,
                                         const struct nf_hook_state* state) {
  // Every test before the lookup accepts, so their order is free: the type
  // comes first, and frames other than ARP never look at the port's name. A
  // frame without a link-layer header has no type to read.
  uint8_t type_buf[2];
  const uint8_t* type = af::frame_bytes(skb, kEthTypeOffset, 2, type_buf);
  if (type == nullptr) return KS_NF_ACCEPT;
  int arp_offset = kEthHeaderLen;
  if (af::be16(type) == kEthP8021Q) {
    type = af::frame_bytes(skb, kEthTypeOffset + kVlanHeaderLen, 2, type_buf);
    if (type == nullptr) return KS_NF_ACCEPT;
    arp_offset += kVlanHeaderLen;
  }
  if (af::be16(type) != kEthPArp) return KS_NF_ACCEPT;
  if (is_exempt_port(ks_hook_state_in_name(state))) return KS_NF_ACCEPT;

  // The sender fields sit right behind the type that named ARP, wherever the
  // network header points; a frame too short to hold them matches no binding.
  uint8_t sender_buf[kArpSenderLen];
  const uint8_t* sender = af::frame_bytes(skb, arp_offset + kArpSenderOffset, kArpSenderLen, sender_buf);

  af::ReadLock guard(garpfilterLock);
  if (!af_filter_enabled()) return KS_NF_ACCEPT;
  if (sender == nullptr) return KS_NF_DROP;
  return __af_find_node(sender, af::ip_from_bytes(sender + kAfMacLen)) != nullptr ? KS_NF_ACCEPT : KS_NF_DROP;
}
