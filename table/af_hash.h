// The bucket hash of the binding table.
#ifndef ARP_FILTER_AF_HASH_H
#define ARP_FILTER_AF_HASH_H

#include <stdint.h>

namespace af {

// Thomas Wang's 32-bit integer mix, in the form the bucket values depend on.
constexpr uint32_t wang_mix(uint32_t x) {
  x = x + ~(x << 15);
  x = x ^ (x >> 10);
  x = x + (x << 3);
  x = x ^ (x >> 6);
  x = x + ~(x << 11);
  x = x ^ (x >> 16);
  return x;
}

}  // namespace af

// The hash of n key bytes: whole little-endian words are mixed in, the
// remaining one to three bytes folded in without a mix. The table takes its
// low bits, as many as its power of two of buckets needs.
constexpr uint32_t af_hlist_hash(const uint8_t* key, uint32_t n, uint32_t seed) {
  uint32_t h = seed + n;
  for (; n >= 4; n -= 4, key += 4) {
    const uint32_t w = uint32_t{key[0]} | uint32_t{key[1]} << 8 | uint32_t{key[2]} << 16 | uint32_t{key[3]} << 24;
    h = af::wang_mix(h + w);
  }
  switch (n) {
    case 3:
      h += uint32_t{key[2]} << 16;
      h ^= uint32_t{key[1]} << 8;
      h += key[0];
      break;
    case 2:
      h ^= uint32_t{key[1]} << 8;
      h += key[0];
      break;
    case 1:
      h += key[0];
      break;
    default:
      break;
  }
  return h;
}

// The hash of a binding: the MAC hashed with seed 0 seeds the hash of the
// address bytes.
constexpr uint32_t af_binding_hash(const uint8_t* mac, const uint8_t* ip_bytes) {
  return af_hlist_hash(ip_bytes, 4, af_hlist_hash(mac, 6, 0));
}

#endif
