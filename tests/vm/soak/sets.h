// The soak's ports and sets of pairs (stable, each writer's churn, spoofed), the
// state its processes share, and what the sets allow a listing or the stats file.
#ifndef ARP_FILTER_SOAK_SETS_H
#define ARP_FILTER_SOAK_SETS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tools/guest/stats_file.h"

namespace vmsoak {

// Ports into the bridge; the last one only carries frames out.
const char* const kPorts[] = {"eth1", "eth2", "eth3", "wl0", "out0"};
constexpr int kInPorts = 4;
constexpr int kExemptPort = 3;
constexpr int kOutPort = 4;
// A frame from an in port leaves by every other port: one verdict, and one count, each.
constexpr int kFanOut = 4;
constexpr int kSenders = 2;
constexpr int kWriters = 2;
constexpr size_t kStable = 10, kChurn = 20;  // stable + both churn sets = the table's 50
static_assert(kStable + kWriters * kChurn <= kTableSize, "the table must never evict");
constexpr uint8_t kMagic[4] = {'S', 'O', 'A', 'K'};
constexpr uint16_t kMarkerType = 0x88b5;  // a local experimental EtherType: never ARP
constexpr uint32_t kFinalMarker = 0xffffffffu;

enum Category : uint8_t { kStableSet, kChurnSet, kSpoofSet };

struct Universe {
  std::vector<Pair> pairs;
  std::vector<Category> category;
  std::vector<int> owner;  // churn pairs: the writer; else -1
  std::vector<int> stable, churn[kWriters], spoof;
  std::map<Pair, int> index;

  int add(const Pair& p, Category c, int w) {
    if (index.count(p) != 0) {
      fail("set up: pair %s twice", pair_text(p).c_str());
      return index[p];
    }
    const int id = static_cast<int>(pairs.size());
    pairs.push_back(p);
    category.push_back(c);
    owner.push_back(w);
    index[p] = id;
    (c == kStableSet ? stable : c == kSpoofSet ? spoof : churn[w]).push_back(id);
    return id;
  }
  int find(const Pair& p) const {
    const auto it = index.find(p);
    return it == index.end() ? -1 : it->second;
  }

  Universe() {
    for (uint8_t i = 1; i <= kStable; ++i) add(make_pair(0x02, 0x51, 0, 0, 0, i, 10, 81, 0, i), kStableSet, -1);
    for (int w = 0; w < kWriters; ++w)
      for (uint8_t i = 1; i <= kChurn; ++i)
        add(make_pair(0x02, 0x52, 0, 0, static_cast<uint8_t>(w + 1), i, 10, 82, static_cast<uint8_t>(w + 1), i),
            kChurnSet, w);
    // Spoofed: near misses of bound pairs as well as strangers.
    for (uint8_t i = 1; i <= 4; ++i) {
      add(make_pair(0x02, 0x51, 0, 0, 0, i, 10, 81, 1, i), kSpoofSet, -1);          // bound MAC, other address
      add(make_pair(0x02, 0x53, 0, 0, 0, i, 10, 81, 0, i), kSpoofSet, -1);          // other MAC, bound address
      add(make_pair(0x02, 0x51, 0, 0, 0, i, 10, 81, 0, static_cast<uint8_t>(i + 1)), kSpoofSet, -1);  // crossed
      add(make_pair(0x02, 0x52, 0, 0, 1, i, 10, 82, 2, i), kSpoofSet, -1);          // across the churn sets
    }
    add(make_pair(0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 255, 255, 255, 255), kSpoofSet, -1);
    add(make_pair(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), kSpoofSet, -1);
    add(make_pair(0x02, 0x51, 0, 0, 0, 0x01, 0, 0, 0, 0), kSpoofSet, -1);
  }
};

inline const Universe& universe() {
  static const Universe u;
  return u;
}

struct WriterShared {
  std::atomic<int> pause_req{0}, paused{0}, resumed{0};
  std::atomic<int> stop{0}, done{0};
  int present_count = 0;
  int present[kChurn];
  uint64_t stamp[kChurn];  // order of adds: larger is newer
  long writes = 0, known = 0, uncertain = 0, resolved = 0;
};

struct ReaderShared {
  std::atomic<int> stop{0}, done{0};
  long reads = 0, checked_armed = 0, gone = 0, stats_reads = 0;
};

struct Shared {
  std::atomic<int> failures{0};
  // Opens that 4.1's path walk failed with ENOTDIR and that were tried again.
  std::atomic<long> enotdir{0};
  // Even: the module is loaded and armed, nothing moves; odd: a cycle is under way.
  std::atomic<uint32_t> gen{0};
  WriterShared writer[kWriters];
  ReaderShared reader;
};

inline Shared* g_shared = nullptr;

inline bool stable_in_order(const Listing& l, std::string* why) {
  // The stable set is written in its order after every load: listed newest first, all of it.
  std::vector<int> seen;
  for (const Pair& p : l.pairs) {
    const int id = universe().find(p);
    if (id >= 0 && universe().category[static_cast<size_t>(id)] == kStableSet) seen.push_back(id);
  }
  std::vector<int> want(universe().stable.rbegin(), universe().stable.rend());
  if (seen != want) {
    *why = "stable set listed as " + std::to_string(seen.size()) + " of " + std::to_string(want.size()) +
           " or out of order";
    return false;
  }
  return true;
}

// Well formed, and only pairs that someone writes.
inline bool listing_sane(const std::string& text, Listing* l, std::string* why) {
  if (!parse_listing(text, l, why)) return false;
  for (const Pair& p : l->pairs) {
    const int id = universe().find(p);
    if (id < 0 || universe().category[static_cast<size_t>(id)] == kSpoofSet) {
      *why = "never written pair listed: " + pair_text(p);
      return false;
    }
  }
  return true;
}

// Well formed, every drop whole: a pair the soak sends, from an ordinary port
// (stable pairs too: they are dropped between switching on and their writes).
inline bool stats_sane(const std::string& text, guest::Stats* s, std::string* why) {
  if (!guest::parse_stats(text, s, why)) return false;
  for (const guest::StatsDrop& d : s->drops) {
    const bool ordinary = d.port == kPorts[0] || d.port == kPorts[1] || d.port == kPorts[2];
    if (universe().find(Pair{d.mac, d.ip}) < 0 || !ordinary) {
      *why = "a drop of no frame sent: " + d.port + " " + pair_text(Pair{d.mac, d.ip});
      return false;
    }
  }
  return true;
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_SETS_H
