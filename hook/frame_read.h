// How the verdict reads a frame whose header bytes do not all lie in its linear
// part: a bounds-checked copy (or pointer) of just the bytes it needs, counted
// from the link-layer header.
#ifndef ARP_FILTER_FRAME_READ_H
#define ARP_FILTER_FRAME_READ_H

#include <stdint.h>

#include "base/kernel_services.h"

namespace af {

// nullptr when the frame holds fewer than len bytes at offset.
inline const uint8_t* frame_bytes(const sk_buff* skb, int offset, int len, void* buffer) {
  return static_cast<const uint8_t*>(ks_skb_mac_header_pointer(skb, offset, len, buffer));
}

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace af

#endif
