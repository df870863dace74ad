// Bindings as the control file takes and lists them, and the listing's strict parser.
#ifndef ARP_FILTER_SOAK_LISTING_H
#define ARP_FILTER_SOAK_LISTING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tools/guest/files.h"

namespace vmsoak {

// Turns bindings into text and back: command() and listing_line() join the same MAC and IP strings
// in two layouts, and parse_listing() reads a whole listing into a Listing. The parser renders
// each binding again with listing_line() and compares, so a change to that layout also changes
// what is accepted. On failure it returns false with the reason in why, and the Listing may still
// hold the bindings read so far.
constexpr const char* kHeader = "MAC\t\t\t\tip\n";
constexpr size_t kTableSize = 50;

struct Pair {
  std::array<uint8_t, 6> mac;
  std::array<uint8_t, 4> ip;
  // Compares the IP only between equal MACs, which agrees with operator==: neither of two pairs is
  // less just when they are equal.
  bool operator<(const Pair& o) const { return mac != o.mac ? mac < o.mac : ip < o.ip; }
  bool operator==(const Pair& o) const { return mac == o.mac && ip == o.ip; }
};

inline Pair make_pair(uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4, uint8_t m5, uint8_t i0, uint8_t i1,
               uint8_t i2, uint8_t i3) {
  return Pair{{m0, m1, m2, m3, m4, m5}, {i0, i1, i2, i3}};
}

inline std::string mac_text(const Pair& p) {
  char b[32];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", p.mac[0], p.mac[1], p.mac[2], p.mac[3], p.mac[4], p.mac[5]);
  return b;
}
inline std::string ip_text(const Pair& p) {
  char b[32];
  snprintf(b, sizeof b, "%u.%u.%u.%u", p.ip[0], p.ip[1], p.ip[2], p.ip[3]);
  return b;
}
inline std::string pair_text(const Pair& p) { return mac_text(p) + " " + ip_text(p); }
// The canonical command, as echo writes it.
inline std::string command(const Pair& p, int type) { return pair_text(p) + " " + std::to_string(type) + "\n"; }
inline std::string listing_line(const Pair& p) { return mac_text(p) + "\t " + ip_text(p) + "\n"; }
const std::string kSwitchOn = "ff:ff:ff:ff:ff:ff 255.255.255.255 1\n";

struct Listing {
  int enable = -1;
  std::vector<Pair> pairs;  // as listed: newest first
};

inline int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the listing prints lowercase only
}

// Strict: every line exactly as the listing's format prints it.
inline bool parse_listing(const std::string& text, Listing* l, std::string* why) {
  l->pairs.clear();
  l->enable = -1;
  size_t at = 0;
  auto line = [&](std::string* s) { return guest::next_line(text, &at, s); };
  std::string s;
  if (!line(&s) || (s != "arp filter enable = 0\n" && s != "arp filter enable = 1\n")) {
    *why = "first line " + quote(s.empty() ? text : s);
    return false;
  }
  // The text before the digit is 20 characters long, and the check above left only 0 or 1 here.
  l->enable = s[20] - '0';
  if (!line(&s) || s != kHeader) {
    *why = "second line " + quote(s);
    return false;
  }
  while (at < text.size()) {
    if (!line(&s)) {
      *why = "unterminated line " + quote(text.substr(at));
      return false;
    }
    Pair p{};
    bool ok = s.size() >= 17 + 2 + 7 + 1;
    for (size_t i = 0; ok && i < 6; ++i) {
      // Group i starts at i * 3, so the last one sits at 15 and 16 and has no colon after it.
      const int hi = hexval(s[i * 3]), lo = hexval(s[i * 3 + 1]);
      ok = hi >= 0 && lo >= 0 && (i == 5 || s[i * 3 + 2] == ':');
      if (ok) p.mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (ok) {
      unsigned a, b, c, d;
      char tail = 0;
      // White space in a sscanf format matches any run of it, even none, and %3u takes 010 as 10,
      // so this step only extracts the numbers; the comparison below settles the exact form.
      ok = sscanf(s.c_str() + 17, "\t %3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 5 && tail == '\n' && a < 256 &&
           b < 256 && c < 256 && d < 256;
      if (ok) {
        p.ip = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
        ok = listing_line(p) == s;  // no leading zeros, no stray characters
      }
    }
    if (!ok) {
      *why = "binding line " + quote(s);
      return false;
    }
    // Only a whole pair counts as a duplicate: one MAC may be listed with several addresses.
    for (const Pair& q : l->pairs)
      if (q == p) {
        *why = "listed twice: " + quote(s);
        return false;
      }
    l->pairs.push_back(p);
  }
  // 50 bindings are accepted, 51 are not.
  if (l->pairs.size() > kTableSize) {
    *why = std::to_string(l->pairs.size()) + " bindings listed";
    return false;
  }
  return true;
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_LISTING_H
