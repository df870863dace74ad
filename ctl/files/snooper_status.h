// What a running snooper shows an operator: a small file it rewrites as its
// state changes (under /run: it describes this boot's snooper only), which
// status and metrics read. Whether the snooper still runs is its pid's to
// say, not the file's: a killed snooper leaves its file behind.
#ifndef ARP_FILTER_CTL_FILES_SNOOPER_STATUS_H
#define ARP_FILTER_CTL_FILES_SNOOPER_STATUS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

constexpr const char kDefaultStatusDir[] = "/run/arp_filter";

struct SnooperStatus {
  long pid = 0;
  std::string bridge;
  bool bridge_present = false;
  // The ports named with --trusted, or else the exempt prefixes.
  std::vector<std::string> trusted;
  std::string trust_from;           // "--trusted", "exempt_ports", "modprobe.d" or "built-in"
  std::vector<std::string> absent;  // of trusted, those that match no port of the bridge
  int64_t started = 0;              // boot clock, seconds
  int64_t last_event = -1;          // boot clock, seconds; -1: none yet
  uint64_t bindings_made = 0;       // a client bound that was not
  uint64_t refusals = 0;            // a lease refused: the table full
  uint64_t evictions = 0;           // a lease binding pushed out to make room
  uint64_t replies_refused = 0;     // a server's reply from an untrusted port
  bool operator==(const SnooperStatus& o) const;
};

std::string snooper_status_path(const std::string& dir, const std::string& bridge);
std::string format_snooper_status(const SnooperStatus& s);
std::optional<SnooperStatus> parse_snooper_status(const std::string& text);

struct SnooperSeen {
  SnooperStatus status;
  bool running = false;  // its pid runs arpfilterctl snoop
};

// Every snooper's file in dir, by bridge name; proc is /proc.
std::vector<SnooperSeen> read_snoopers(const std::string& dir, const std::string& proc = "/proc");

// Whether a DHCP snooper binds this system's clients, or will as they come:
// one has run since the boot (a file in status_dir), the init script's
// ARP_FILTER_SNOOP names a bridge, or a unit arp-filter-snoop@BRIDGE is
// enabled under systemd_dir. The filter on with no binding is then no
// mistake, but the state before the first lease.
bool snooper_configured(const std::string& status_dir, const std::string& systemd_dir = "/etc/systemd/system");

// What status says of one, at now on the boot clock (seconds): its lines,
// each ending in a line feed.
std::string snooper_status_text(const SnooperSeen& seen, int64_t now);
// Where its trusted ports come from, in words.
std::string trust_from_text(const std::string& from);

}  // namespace ctl

#endif
