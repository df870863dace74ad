// The stats file read back, strictly: every line exactly as the module
// prints it, or no result.
#ifndef ARP_FILTER_GUEST_STATS_FILE_H
#define ARP_FILTER_GUEST_STATS_FILE_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/guest/files.h"

namespace guest {

// Turns the text of the stats file into a Stats, and accepts a line only if printing the parsed
// values again gives the same bytes. parse_stats moves one offset through the text with next_line:
// five counters, two header lines, then drops until the text ends. On failure it returns false
// with the reason in why, and the Stats may be partly filled.
struct StatsDrop {
  std::string port;  // as the file shows it, escaped
  unsigned long long netns = 0;
  std::array<uint8_t, 6> mac{};
  std::array<uint8_t, 4> ip{};
  unsigned long long count = 0;
  unsigned long long age_ms = 0;
};

struct Stats {
  // arp_exempt, arp_filter_off, arp_bound, arp_unbound, arp_truncated
  unsigned long long count[5] = {};
  std::vector<StatsDrop> drops;  // newest first
};

// Indices into Stats::count, in the same order as the names in parse_stats.
enum StatsCounter { kExempt, kFilterOff, kBound, kUnbound, kTruncated };

inline bool parse_stats(const std::string& text, Stats* s, std::string* why) {
  static const char* const names[5] = {"arp_exempt", "arp_filter_off", "arp_bound", "arp_unbound", "arp_truncated"};
  *s = Stats{};
  size_t at = 0;
  auto line = [&](std::string* out) { return next_line(text, &at, out); };
  std::string l;
  for (int i = 0; i < 5; ++i) {
    char printed[64];
    // sscanf skips the name unchecked and tolerates signs and leading zeros; the comparison with
    // the reprinted line refuses a wrong name, "007" or trailing text.
    if (!line(&l) || std::sscanf(l.c_str(), "%*[a-z_] %llu", &s->count[i]) != 1 ||
        (std::snprintf(printed, sizeof printed, "%s %llu\n", names[i], s->count[i]), l != printed)) {
      *why = "counter line " + std::to_string(i + 1) + ": " + l;
      return false;
    }
  }
  if (!line(&l) || l != "last drops (newest first):\n" || !line(&l) || l != "port\tnetns\tmac\tip\tcount\tage_ms\n") {
    *why = "drops header: " + l;
    return false;
  }
  while (at < text.size()) {
    StatsDrop d;
    char port[64] = {};
    unsigned m[6], a[4];
    // A port that is empty or longer than 63 characters stops the scan early, so fewer than 14
    // fields convert.
    if (!line(&l) || std::sscanf(l.c_str(), "%63[^\t]\t%llu\t%x:%x:%x:%x:%x:%x\t%u.%u.%u.%u\t%llu\t%llu", port, &d.netns,
                                 &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &a[0], &a[1], &a[2], &a[3], &d.count,
                                 &d.age_ms) != 14) {
      *why = "drop line: " + l;
      return false;
    }
    d.port = port;
    // The cast may cut a value, but the reprint below exposes it: an address byte of 256 becomes 0
    // and the line no longer matches.
    for (int i = 0; i < 6; ++i) d.mac[i] = static_cast<uint8_t>(m[i]);
    for (int i = 0; i < 4; ++i) d.ip[i] = static_cast<uint8_t>(a[i]);
    char printed[192];
    std::snprintf(printed, sizeof printed, "%s\t%llu\t%02x:%02x:%02x:%02x:%02x:%02x\t%u.%u.%u.%u\t%llu\t%llu\n", port,
                  d.netns, d.mac[0], d.mac[1], d.mac[2], d.mac[3], d.mac[4], d.mac[5], d.ip[0], d.ip[1], d.ip[2], d.ip[3],
                  d.count, d.age_ms);
    // At most 16 drops are accepted; a 17th line fails even when well formed.
    if (l != printed || s->drops.size() == 16) {
      *why = "drop line " + std::to_string(s->drops.size() + 1) + ": " + l;
      return false;
    }
    // Newest first means ages never decrease down the list; equal ages pass.
    if (!s->drops.empty() && d.age_ms < s->drops.back().age_ms) {
      *why = "drops not newest first: " + l;
      return false;
    }
    s->drops.push_back(d);
  }
  return true;
}

}  // namespace guest

#endif
