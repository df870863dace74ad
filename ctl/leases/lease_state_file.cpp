// The lease state file's lines: what the tool keeps under /run of which
// bindings came from leases, written whole and read back forgiving.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "ctl/leases/lease_state.h"

namespace ctl {
namespace {

// At most 18 digits pass, so the largest, 999999999999999999, fits an int64_t and strtoll cannot
// overflow. A sign is refused: "-1" does not read as the unknown expiry, only "-" does. No value
// makes the caller skip the line.
std::optional<int64_t> parse_expiry(const std::string& s) {
  if (s == "-") return kExpiryUnknown;
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
}

// The parser compares this text byte for byte, so a changed word here makes it take the ends in
// files already written for wall clock ends.
constexpr const char kBootClockHeader[] =
    "# arpfilterctl's lease bindings, oldest first, their ends in seconds of the boot clock: [removed] MAC IPV4 "
    "EXPIRES HOSTNAME [renewed]\n";

}  // namespace

std::string format_lease_state(const LeaseState& state) {
  std::string text = kBootClockHeader;
  // The word order is the parser's: "renewed" goes before "on PORT", and a line with them swapped
  // is skipped on reading.
  auto line = [](const Lease& l) {
    return binding_text(l.binding) + " " + (l.expires == kExpiryUnknown ? "-" : std::to_string(l.expires)) + " " +
           (l.hostname.empty() ? "-" : l.hostname) + (l.renewed ? " renewed" : "") +
           (l.port.empty() ? "" : " on " + l.port) + "\n";
  };
  for (const Lease& l : state.leases) text += line(l);
  for (const Lease& l : state.removed) text += "removed " + line(l);
  return text;
}

LeaseState parse_lease_state(const std::string& text, int64_t wall_minus_boot) {
  LeaseState state;
  // The length leaves out the literal's closing NUL. The comment line itself needs no special case
  // below: its fifth word is neither "renewed" nor "on", so it is skipped as a lease.
  const bool wall_ends = text.compare(0, sizeof kBootClockHeader - 1, kBootClockHeader) != 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const bool removed = line.compare(0, 8, "removed ") == 0;
    std::istringstream words(removed ? line.substr(8) : line);
    std::string mac, ip, expires, host, word, renewed, port, extra;
    if (!(words >> mac >> ip >> expires >> host)) continue;
    if (words >> word && word == "renewed") {
      renewed = word;
      // Cleared because a read at the end of the line leaves the string as it was: "renewed" would
      // stay in word and the line be refused for not saying "on".
      word.clear();
      words >> word;
    }
    // A port's name: at most 15 bytes, no '/' (the kernel's rule); no space, being a word.
    if (!word.empty() && (word != "on" || !(words >> port) || port.size() > 15 || port.find('/') != std::string::npos))
      continue;
    if (words >> extra) continue;
    std::string error;
    const std::optional<Binding> b = parse_binding(mac, ip, &error);
    std::optional<int64_t> e = parse_expiry(expires);
    if (!b || !e) continue;
    // Kept above 0, which is a lease without end.
    if (wall_ends && *e > kExpiryNever) e = std::max<int64_t>(1, *e - wall_minus_boot);
    // A bad host name costs only the name; the binding is kept.
    const Lease l{*b, host == "-" ? "" : checked_hostname(host), *e, !renewed.empty(), port};
    if (removed) {
      bool known = false;
      for (const Lease& r : state.removed) known = known || r.binding == *b;
      if (!known && state.removed.size() < kMaxRemovedLeases)
        state.removed.push_back(l);
    } else if (!state.find(*b) && state.leases.size() < static_cast<size_t>(kMostBindings)) {
      // The first line of a binding wins, which keeps its older place in the order.
      state.leases.push_back(l);
    }
  }
  return state;
}

// A name too long or with a byte outside the set is dropped whole, not cut. Spaces are among the
// refused bytes, so a kept name stays one word in the state file.
std::string checked_hostname(const std::string& name) {
  if (name.size() > 253) return "";
  for (unsigned char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return "";
  return name;
}

}  // namespace ctl
