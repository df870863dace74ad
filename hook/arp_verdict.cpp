// The bridge hooks, at the forward point and (filter_local) the local-in one:
// ARP from a non-exempt port passes only with a bound (sender MAC, sender
// IPv4 address) while the filter is on.
#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "stats/arp_stats.h"
#include "hook/exempt_ports.h"
#include "hook/frame_read.h"
#include "table/binding_table.h"

namespace {

// An unbound drop, recorded for the point it was judged at.
template <af::ArpPoint point>
inline void stats_drop(const char* port, const nf_hook_state* state, const uint8_t* sender)
    AF_REQUIRES_SHARED(garpfilterLock) {
  if (point == af::kPointLocal)
    af_stats_drop_local(port, ks_hook_state_in_net_inum(state), sender);
  else
    af_stats_drop(port, ks_hook_state_in_net_inum(state), sender);
}

constexpr uint16_t kEthPArp = 0x0806;
constexpr uint16_t kEthP8021Q = 0x8100;
constexpr int kEthTypeOffset = 12;
constexpr int kEthHeaderLen = 14;
constexpr int kVlanHeaderLen = 4;
// Ethernet/IPv4 ARP: the operation at 6, sender hardware address at 8,
// sender protocol address at 14. The verdict reads them in one piece.
constexpr int kArpOpOffset = 6;
constexpr int kArpOpLen = 2;
constexpr int kArpFieldsLen = kArpOpLen + kAfMacLen + 4;
constexpr uint16_t kArpOpRequest = 1;
constexpr uint16_t kArpOpReply = 2;
// The most the verdict reads: the fields of ARP behind one 802.1Q tag.
constexpr int kVerdictBytes = kEthHeaderLen + kVlanHeaderLen + kArpOpOffset + kArpFieldsLen;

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
// into a buffer of kArpFieldsLen bytes.
struct CopiedFrame {
  const sk_buff* skb;
  uint8_t* buffer;
  bool read(int offset, int n, const uint8_t** out) const {
    *out = af::frame_bytes(skb, offset, n, buffer);
    return *out != nullptr;
  }
};

// allow_probes' verdict on ARP from a port that is not exempt, with the filter
// on. A probe (a request from 0.0.0.0) cannot poison a cache, and a host that
// checks its address must hear a conflict: it passes. A reply from 0.0.0.0,
// or a sender that is a group address, answers nothing anyone asked: it is
// dropped even when bound. Its own hooks call it (allow_probes=1), so the
// default's verdict tests nothing for it.
template <af::ArpPoint point>
__attribute__((noinline)) unsigned int probe_verdict(const uint8_t* fields, const char* port,
                                                     const nf_hook_state* state) AF_REQUIRES_SHARED(garpfilterLock) {
  const uint8_t* sender = fields + kArpOpLen;
  const uint32_t ip = af::ip_from_bytes(sender + kAfMacLen);
  if ((sender[0] & 1) != 0 || (ip == 0 && af::be16_is(fields, kArpOpReply))) {
    af_stats_count(af::kArpBadSender, point);
    return KS_NF_DROP;
  }
  if (__af_find_node(sender, ip) != nullptr) {
    af_stats_count(af::kArpBound, point);
    return KS_NF_ACCEPT;
  }
  if (ip == 0 && af::be16_is(fields, kArpOpRequest)) {
    af_stats_count(af::kArpProbe, point);
    return KS_NF_ACCEPT;
  }
  stats_drop<point>(port, state, sender);
  return KS_NF_DROP;
}

// An ARP frame, with its sender fields, the operation right before them
// (nullptr when the frame is too short to hold them). With the switch off
// nothing more is needed; with it on, an exempt port is decided before the
// frame's length or the table can drop the frame. Out of line, so that
// frames of other types never pay for what it keeps across the lock calls.
template <af::ArpPoint point, bool probes>
__attribute__((noinline)) unsigned int arp_verdict(const uint8_t* sender, const nf_hook_state* state) {
  af::HookReadLock guard(garpfilterLock);
  if (!af_filter_enabled()) {
    af_stats_count(af::kArpFilterOff, point);
    return KS_NF_ACCEPT;
  }
  const char* port = ks_hook_state_in_name(state);
  if (af::is_exempt_port(port)) {
    af_stats_count(af::kArpExempt, point);
    return KS_NF_ACCEPT;
  }
  if (sender == nullptr) {
    af_stats_count(af::kArpTruncated, point);
    return KS_NF_DROP;
  }
  if (probes) return probe_verdict<point>(sender - kArpOpLen, port, state);
  if (__af_find_node(sender, af::ip_from_bytes(sender + kAfMacLen)) != nullptr) {
    af_stats_count(af::kArpBound, point);
    return KS_NF_ACCEPT;
  }
  stats_drop<point>(port, state, sender);
  return KS_NF_DROP;
}

// The fields sit right behind the type that named ARP, wherever the network
// header points. arp_offset is a constant at each call, so that a linear
// frame's fields are its bytes plus a constant.
template <af::ArpPoint point, bool probes, typename Frame>
inline unsigned int arp_at(Frame frame, int arp_offset, const nf_hook_state* state) {
  const uint8_t* fields;
  const uint8_t* sender = frame.read(arp_offset + kArpOpOffset, kArpFieldsLen, &fields) ? fields + kArpOpLen : nullptr;
  return arp_verdict<point, probes>(sender, state);
}

// Every test before the lock accepts, so their order is free: the type comes
// first, and frames other than ARP take no lock and never look at the port.
template <af::ArpPoint point, bool probes, typename Frame>
inline unsigned int verdict(Frame frame, const nf_hook_state* state) {
  const uint8_t* type;
  if (!frame.read(kEthTypeOffset, 2, &type)) return KS_NF_ACCEPT;
  if (af::be16_is(type, kEthP8021Q)) {
    if (!frame.read(kEthTypeOffset + kVlanHeaderLen, 2, &type) || !af::be16_is(type, kEthPArp)) return KS_NF_ACCEPT;
    return arp_at<point, probes>(frame, kEthHeaderLen + kVlanHeaderLen, state);
  }
  if (!af::be16_is(type, kEthPArp)) return KS_NF_ACCEPT;
  return arp_at<point, probes>(frame, kEthHeaderLen, state);
}

// Out of line, so that its buffer costs the common path nothing.
template <af::ArpPoint point, bool probes>
__attribute__((noinline, cold)) unsigned int verdict_copied(const sk_buff* skb, const nf_hook_state* state) {
  uint8_t buffer[kArpFieldsLen];
  return verdict<point, probes>(CopiedFrame{skb, buffer}, state);
}

template <af::ArpPoint point, bool probes>
inline unsigned int frame_verdict(const struct sk_buff* skb, const struct nf_hook_state* state,
                                  const unsigned char* linear, int linear_len) {
  if (linear_len >= kVerdictBytes) {
    return verdict<point, probes>(LinearFrame{linear, linear_len}, state);
  }
  return verdict_copied<point, probes>(skb, state);
}

}  // namespace

extern "C" unsigned int af_frame_verdict(const void*, const struct sk_buff* skb, const struct nf_hook_state* state,
                                         const unsigned char* linear, int linear_len) {
  return frame_verdict<af::kPointForward, false>(skb, state, linear, linear_len);
}

extern "C" unsigned int af_local_frame_verdict(const void*, const struct sk_buff* skb,
                                               const struct nf_hook_state* state, const unsigned char* linear,
                                               int linear_len) {
  return frame_verdict<af::kPointLocal, false>(skb, state, linear, linear_len);
}

extern "C" unsigned int af_probe_frame_verdict(const void*, const struct sk_buff* skb,
                                               const struct nf_hook_state* state, const unsigned char* linear,
                                               int linear_len) {
  return frame_verdict<af::kPointForward, true>(skb, state, linear, linear_len);
}

extern "C" unsigned int af_local_probe_frame_verdict(const void*, const struct sk_buff* skb,
                                                     const struct nf_hook_state* state, const unsigned char* linear,
                                                     int linear_len) {
  return frame_verdict<af::kPointLocal, true>(skb, state, linear, linear_len);
}
