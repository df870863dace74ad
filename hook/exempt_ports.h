// The ports whose ARP the verdict leaves alone: up to kMaxExemptPorts name
// prefixes, set once at load from the exempt_ports parameter, before the
// hook is registered, and only read after that (so without a lock).
#ifndef ARP_FILTER_EXEMPT_PORTS_H
#define ARP_FILTER_EXEMPT_PORTS_H

#include <stdint.h>

#include "base/kernel_services.h"

namespace af {

constexpr int kMaxExemptPorts = 8;
// A port's name is at most this long.
constexpr int kMaxExemptPrefixLen = KS_IFNAMSIZ - 1;

struct ExemptPorts {
  // Bit c is set when some prefix starts with the byte c: most names are
  // told apart by their first byte alone.
  uint32_t first_bytes[256 / 32];
  int count;
  uint8_t len[kMaxExemptPorts];
  // Not zero-terminated; no prefix holds a zero byte.
  char prefix[kMaxExemptPorts][kMaxExemptPrefixLen];
};

enum class ExemptPortsFault { none, too_many, empty, too_long, bad_byte };

// Parses value ("wl,eth5,eth6"; "" exempts none) into *out. On a fault *out
// is left as it was and *index is the prefix at fault, counted from 1.
ExemptPortsFault parse_exempt_ports(const char* value, ExemptPorts* out, int* index);

// The verdict's prefixes: KS_EXEMPT_PORTS_DEFAULT's until a load sets them.
extern ExemptPorts gexemptPorts;

// Whether name (zero-terminated, or nullptr) starts with one of the prefixes.
// Each byte is read only once the one before it matched, so nothing past the
// name's end is read.
bool exempt_port_matches(const char* name);

inline bool is_exempt_port(const char* name) {
  if (name == nullptr) return false;
  const unsigned first = static_cast<unsigned char>(name[0]);
  if ((gexemptPorts.first_bytes[first / 32] >> (first % 32) & 1u) == 0) return false;
  return exempt_port_matches(name);
}

}  // namespace af

#endif
