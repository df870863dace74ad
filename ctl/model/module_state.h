// What the module shows: its listing (the switch and the bindings, newest
// first) and, where the module has it, its counters file.
#ifndef ARP_FILTER_CTL_MODULE_STATE_H
#define ARP_FILTER_CTL_MODULE_STATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctl/model/binding.h"

namespace ctl {

struct ModuleState {
  bool enabled = false;
  std::vector<Binding> bindings;  // newest first, as listed
  // How many the table holds (the module's max_bindings), not shown by the listing.
  size_t capacity = kDefaultMaxBindings;
  bool operator==(const ModuleState& o) const { return enabled == o.enabled && bindings == o.bindings; }
  bool contains(const Binding& b) const;
  bool full() const { return bindings.size() >= capacity; }
};

// The listing exactly as the module prints it, of a table of capacity
// bindings; nothing on any other text, with *error saying which line is not
// as expected.
std::optional<ModuleState> parse_listing(const std::string& text, std::string* error,
                                         size_t capacity = kDefaultMaxBindings);

// A max_bindings value as the kernel reads it for the module (an optional
// '+', then hex after 0x, octal after a leading 0, or decimal, and at most one
// line feed: "4096\n" as the parameter's file shows it), or nothing when it is
// no number or not a size the module takes (1 to kMostBindings).
std::optional<size_t> parse_max_bindings(const std::string& text);

struct DropRecord {
  std::string port;  // as the file gives it: printable ASCII, other bytes as \xHH
  uint64_t netns = 0;  // inode number of the port's network namespace
  std::string mac, ip;
  uint64_t count = 0;  // repeats merged into the row
  uint64_t age_ms = 0;
  std::string point;  // "forward" or "local" where the file says (filter_local), else empty
};

struct Counters {
  std::vector<std::pair<std::string, uint64_t>> values;  // in the file's order
  std::vector<DropRecord> last_drops;                     // newest first
};

// The counters file: "NAME N" lines, then "last drops (newest first):", a
// header line and one tab-separated "port netns mac ip count age_ms" row a
// drop, every field printable ASCII.
std::optional<Counters> parse_counters(const std::string& text, std::string* error);

}  // namespace ctl

#endif
