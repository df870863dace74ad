// How the verdict reads a frame whose header bytes do not all lie in its linear
// part: a bounds-checked copy (or pointer) of just the bytes it needs, counted
// from the link-layer header.
#ifndef ARP_FILTER_FRAME_READ_H
#define ARP_FILTER_FRAME_READ_H

#include <stdint.h>

#include "module/kernel_services.h"

namespace af {

// nullptr when the frame holds fewer than len bytes at offset.
inline const uint8_t* frame_bytes(const sk_buff* skb, int offset, int len, void* buffer) {
  return static_cast<const uint8_t*>(ks_skb_mac_header_pointer(skb, offset, len, buffer));
}

// The big-endian 16-bit value at p is value: one load and a compare with a
// constant, the value's bytes put in the machine's order at compile time.
inline bool be16_is(const uint8_t* p, uint16_t value) {
  uint16_t raw;
  __builtin_memcpy(&raw, p, sizeof raw);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return raw == static_cast<uint16_t>(value << 8 | value >> 8);
#else
  return raw == value;
#endif
}

}  // namespace af

#endif
