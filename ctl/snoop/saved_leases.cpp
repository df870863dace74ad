/*
 * Keeps a bridge's leases as checksummed text and brings back those still running. An expiry is
 * stored as the seconds left when saved, because a boot-clock time means nothing after a restart;
 * restoring subtracts the time gone and counts the rest from the current boot clock. The parser
 * takes a file whole or not at all: the magic line, one stamp, the leases, then an end line with
 * their count and the checksum.
 */
#include "ctl/snoop/saved_leases.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "ctl/files/clock.h"
#include "ctl/files/whole_file.h"

namespace ctl {
namespace snoop {
namespace {

constexpr const char kMagic[] = "arpfilterctl snoop leases 1";
constexpr size_t kMaxSavedLeases = 4096;

// FNV-1a: a torn write or a foreign file shows; no one forges against it,
// since whoever can write the file can write its sum too.
uint64_t checksum(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

std::optional<int64_t> number(const std::string& s) {
  // Eighteen digits fit in int64_t, whose largest value has nineteen, so strtoll cannot overflow.
  // Signs and blanks are refused as well.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
}

bool is_boot_id(const std::string& s) {
  return s == "-" || (s.size() <= 64 && s.find_first_not_of("0123456789abcdef-") == std::string::npos);
}

}  // namespace

std::string saved_leases_path(const std::string& dir, const std::string& bridge) {
  return dir + "/snoop-" + bridge + ".leases";
}

std::vector<std::string> saved_bridges(const std::string& dir) {
  const std::string prefix = "snoop-", suffix = ".leases";
  std::vector<std::string> bridges;
  for (const std::string& name : names_in(dir, prefix, suffix))
    bridges.push_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  return bridges;
}

SavedLeases leases_to_save(const std::vector<Lease>& bound, const Moment& at) {
  SavedLeases saved{at, {}};
  for (const Lease& l : bound) {
    // Without a known expiry there is no time left to write down.
    if (l.expires == kExpiryUnknown) continue;
    // kExpiryNever is a marker and is carried over without arithmetic. Otherwise a lease that
    // expires at 5000, saved at 4400, has 600 left.
    const int64_t left = l.expires == kExpiryNever ? kExpiryNever : l.expires - at.boot_seconds;
    if (l.expires != kExpiryNever && left <= 0) continue;
    saved.leases.push_back(SavedLease{l.binding, l.hostname, left, l.renewed});
  }
  return saved;
}

std::string format_saved_leases(const SavedLeases& saved) {
  std::string text = std::string(kMagic) + "\n";
  text += "saved " + (saved.saved.boot_id.empty() ? std::string("-") : saved.saved.boot_id) + " " +
          std::to_string(saved.saved.boot_seconds) + " " + std::to_string(saved.saved.wall_seconds) + "\n";
  for (const SavedLease& l : saved.leases)
    text += "lease " + binding_text(l.binding) + " " + (l.left == kExpiryNever ? "never" : std::to_string(l.left)) +
            " " + (l.hostname.empty() ? "-" : l.hostname) + (l.renewed ? " renewed" : "") + "\n";
  // The sum covers the text up to but not including the end line, which is what the parser cuts
  // out to check.
  text += "end " + std::to_string(saved.leases.size()) + " " + hex64(checksum(text)) + "\n";
  return text;
}

std::optional<SavedLeases> parse_saved_leases(const std::string& text, std::string* error) {
  const size_t end_at = text.empty() ? std::string::npos : text.rfind("\nend ", text.size() - 1);
  // sizeof counts the terminator, hence the - 1. The line feed is required so that a first line
  // ending in 10 does not pass for 1; the magic alone goes on to be reported as cut short.
  if (text.compare(0, sizeof kMagic - 1, kMagic) != 0 || (text.size() > sizeof kMagic - 1 && text[sizeof kMagic - 1] != '\n')) {
    *error = "not a file of the snooper's saved leases";
    return std::nullopt;
  }
  if (end_at == std::string::npos || text.back() != '\n') {
    *error = "cut short (no end line)";
    return std::nullopt;
  }
  // The line feed before the end line belongs to the body, as it did when the sum was made.
  const std::string body = text.substr(0, end_at + 1);
  std::istringstream end_line(text.substr(end_at + 1));
  std::string word, count, sum, extra;
  if (!(end_line >> word >> count >> sum) || (end_line >> extra) || sum != hex64(checksum(body))) {
    *error = "its checksum does not match (torn, or changed by hand)";
    return std::nullopt;
  }
  SavedLeases saved;
  std::istringstream lines(body);
  std::string line;
  std::getline(lines, line);  // the magic line
  bool stamped = false;
  size_t n = 0;
  while (std::getline(lines, line)) {
    // The magic line is already consumed, so messages add one to n to give the line's place in the
    // file.
    ++n;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    bool ok = false;
    // The stamp may appear once and must precede the leases; a second stamp or an early lease
    // leaves ok false.
    if (kind == "saved" && !stamped) {
      std::string id, boot, wall;
      if (words >> id >> boot >> wall && !(words >> extra) && is_boot_id(id) && number(boot) && number(wall)) {
        saved.saved = Moment{id == "-" ? "" : id, *number(boot), *number(wall)};
        ok = stamped = true;
      }
    } else if (kind == "lease" && stamped && saved.leases.size() < kMaxSavedLeases) {
      std::string mac, ip, left, host, renewed;
      std::string ignored;
      const std::optional<Binding> b = words >> mac >> ip >> left >> host ? parse_binding(mac, ip, &ignored) : std::nullopt;
      const std::optional<int64_t> l = left == "never" ? std::optional<int64_t>(kExpiryNever) : number(left);
      // After the host only the word renewed may follow, and nothing after that.
      const bool tail_ok = !(words >> renewed) || (renewed == "renewed" && !(words >> extra));
      // The host must come through checked_hostname unchanged, so a name it would alter fails the
      // file.
      if (b && l && (*l > 0 || left == "never") && tail_ok && (host == "-" || checked_hostname(host) == host)) {
        saved.leases.push_back(SavedLease{*b, host == "-" ? "" : host, *l, !renewed.empty()});
        ok = true;
      }
    }
    if (!ok) {
      *error = "line " + std::to_string(n + 1) + " does not read back";
      return std::nullopt;
    }
  }
  // The count is compared as text, so 03 does not match three leases.
  if (!stamped || count != std::to_string(saved.leases.size())) {
    *error = "its end line counts " + count + " leases, not " + std::to_string(saved.leases.size());
    return std::nullopt;
  }
  return saved;
}

std::vector<Lease> still_running(const SavedLeases& saved, const Moment& now) {
  int64_t gone;
  if (!saved.saved.boot_id.empty() && saved.saved.boot_id == now.boot_id) {
    // Within one boot the boot clock alone tells the time gone: saved at 1000 and read at 1300, a
    // lease with 600 left keeps 300 and expires at 1600.
    gone = std::max<int64_t>(0, now.boot_seconds - saved.saved.boot_seconds);
  } else {
    // After a restart, or when the saved boot id is unknown, at least the current uptime is taken
    // as gone. The wall clock can add the time the machine was off, if both stamps are plausible:
    // up 60 seconds with 400 passed on the wall gives 400. Taking the larger keeps a clock set
    // back from reducing it below the uptime.
    gone = now.boot_seconds;
    if (wall_clock_set(saved.saved.wall_seconds) && wall_clock_set(now.wall_seconds))
      gone = std::max(gone, now.wall_seconds - saved.saved.wall_seconds);
  }
  std::vector<Lease> running;
  for (const SavedLease& l : saved.leases) {
    if (l.left != kExpiryNever && l.left - gone <= 0) continue;
    const int64_t expires = l.left == kExpiryNever ? kExpiryNever : now.boot_seconds + (l.left - gone);
    running.push_back(Lease{l.binding, l.hostname, expires, l.renewed});
  }
  return running;
}

std::string read_boot_id() {
  std::string text;
  if (read_whole_file("/proc/sys/kernel/random/boot_id", &text, 128) != 0) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // An id that is_boot_id refuses becomes empty, which still_running does not match with any saved
  // boot.
  return is_boot_id(text) ? text : "";
}

}  // namespace snoop
}  // namespace ctl
