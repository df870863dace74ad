/*
 * Turns a snooper's status into lines of a key and its value and back, and finds the snoopers that
 * left such files in a folder. Each file that parses is paired with whether its pid still runs the
 * snoop command, and the pair can then be worded for a person. The writer and the parser share
 * nothing but the key names, so a key changed in one must be changed in the other.
 */
#include "ctl/files/snooper_status.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "ctl/files/whole_file.h"

namespace ctl {
namespace {

constexpr const char kPrefix[] = "snoop-";
constexpr const char kSuffix[] = ".status";

// An empty list is written as "-", so that its line still has a value; words_of drops that word
// again, and the list comes back empty.
std::string words_text(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s.empty() ? "-" : s;
}

std::vector<std::string> words_of(std::istringstream& in) {
  std::vector<std::string> words;
  std::string w;
  while (in >> w)
    if (w != "-") words.push_back(w);
  return words;
}

// A pid alone proves little, as the kernel may have given it to another program since, so the
// process's command line is looked at too. One that cannot be read counts as not running.
bool runs_snooper(const std::string& proc, long pid) {
  std::string cmdline;
  if (pid <= 0 || read_whole_file(proc + "/" + std::to_string(pid) + "/cmdline", &cmdline, 4096) != 0) return false;
  // One of its words after the program's is the command (the tool's own
  // options may come before it).
  const std::string word = std::string("\0snoop\0", 7);
  return cmdline.find(word) != std::string::npos;
}

}  // namespace

// Two statuses are equal when their written text is, so a new field takes part only once
// format_snooper_status writes it.
bool SnooperStatus::operator==(const SnooperStatus& o) const { return format_snooper_status(*this) == format_snooper_status(o); }

std::string snooper_status_path(const std::string& dir, const std::string& bridge) {
  return dir + "/" + kPrefix + bridge + kSuffix;
}

std::string format_snooper_status(const SnooperStatus& s) {
  std::ostringstream out;
  out << "pid " << s.pid << "\nbridge " << s.bridge << "\nbridge_present " << (s.bridge_present ? "yes" : "no")
      << "\ntrusted " << words_text(s.trusted) << "\ntrust_from " << s.trust_from << "\nabsent "
      << words_text(s.absent) << "\nstarted " << s.started << "\nlast_event " << s.last_event << "\nbindings_made "
      << s.bindings_made << "\nrefusals " << s.refusals << "\nevictions " << s.evictions << "\nreplies_refused "
      << s.replies_refused << "\n";
  return out.str();
}

// The lines may come in any order. An unknown key is passed over, and a missing one leaves its
// field as SnooperStatus sets it.
std::optional<SnooperStatus> parse_snooper_status(const std::string& text) {
  SnooperStatus s;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    // Reads a number into a field of whatever integer type v points to. Text that is no number, or
    // one too large for long long, leaves the field as it was.
    const auto count = [&](auto* v) {
      long long n = 0;
      if (in >> n) *v = static_cast<std::remove_pointer_t<decltype(v)>>(n);
    };
    if (key == "pid") count(&s.pid);
    else if (key == "bridge") in >> s.bridge;
    else if (key == "bridge_present") { std::string v; in >> v; s.bridge_present = v == "yes"; }
    else if (key == "trusted") s.trusted = words_of(in);
    else if (key == "trust_from") in >> s.trust_from;
    else if (key == "absent") s.absent = words_of(in);
    else if (key == "started") count(&s.started);
    else if (key == "last_event") count(&s.last_event);
    else if (key == "bindings_made") count(&s.bindings_made);
    else if (key == "refusals") count(&s.refusals);
    else if (key == "evictions") count(&s.evictions);
    else if (key == "replies_refused") count(&s.replies_refused);
  }
  // Without a bridge and a positive pid there is nothing to name or to look up, so the whole text
  // is refused.
  if (s.bridge.empty() || s.pid <= 0) return std::nullopt;
  return s;
}

// A file that cannot be read or parsed is passed over without a word. A snooper that has gone is
// still listed, with running false.
std::vector<SnooperSeen> read_snoopers(const std::string& dir, const std::string& proc) {
  std::vector<SnooperSeen> seen;
  for (const std::string& name : names_in(dir, kPrefix, kSuffix)) {
    std::string text;
    if (read_whole_file(dir + "/" + name, &text, 1 << 16) != 0) continue;
    const std::optional<SnooperStatus> s = parse_snooper_status(text);
    if (s) seen.push_back(SnooperSeen{*s, runs_snooper(proc, s->pid)});
  }
  return seen;
}

// Any one sign is enough: the environment variable set to something, a status file that parses,
// even of a snooper no longer running, or a unit linked under a .wants folder.
bool snooper_configured(const std::string& status_dir, const std::string& systemd_dir) {
  const char* named = std::getenv("ARP_FILTER_SNOOP");
  if (named && *named) return true;
  if (!read_snoopers(status_dir).empty()) return true;
  // systemd_dir/*.wants/arp-filter-snoop@*.service; not glob(3), whose ~user
  // would link the name service into the static tool.
  for (const std::string& wants : names_in(systemd_dir, "", ".wants"))
    if (!names_in(systemd_dir + "/" + wants, "arp-filter-snoop@", ".service").empty()) return true;
  return false;
}

std::string trust_from_text(const std::string& from) {
  if (from == "--trusted") return "named with --trusted";
  if (from == "exempt_ports") return "the ports the module exempts";
  if (from == "modprobe.d") return "the exempt_ports the module will be loaded with (modprobe.d)";
  if (from == "built-in") return "the module's built-in exempt ports";
  return "not known yet";
}

std::string snooper_status_text(const SnooperSeen& seen, int64_t now) {
  const SnooperStatus& s = seen.status;
  std::string text = "snooper on " + s.bridge + ": ";
  // The pid no longer runs a snooper, so its ports and counts are left out.
  if (!seen.running) return text + "not running (pid " + std::to_string(s.pid) + " gone)\n";
  text += "running (pid " + std::to_string(s.pid) + ")";
  if (!s.bridge_present) text += "; bridge " + s.bridge + " does not exist";
  // A negative last_event means none so far. With now 160, a last_event of 100 shows "60 s ago";
  // one later than now shows 0, not a negative age.
  text += s.last_event < 0 ? "; no DHCP message yet" : "; last DHCP message " + std::to_string(std::max<int64_t>(0, now - s.last_event)) + " s ago";
  std::string trusted;
  // Names given with --trusted are shown as they are; from other sources they are prefixes, so
  // "eth5" is shown as "eth5*".
  for (const std::string& t : s.trusted) trusted += (trusted.empty() ? "" : ", ") + t + (s.trust_from == "--trusted" ? "" : "*");
  text += "\n  trusted ports: " + (trusted.empty() ? std::string("none") : trusted) + " (" + trust_from_text(s.trust_from) + ")";
  if (!s.absent.empty()) {
    std::string absent;
    for (const std::string& a : s.absent) absent += (absent.empty() ? "" : ", ") + a;
    text += "; no port of the bridge: " + absent;
  }
  text += "\n  since its start: " + std::to_string(s.bindings_made) + " clients bound, " + std::to_string(s.refusals) +
          " refused (the table full), " + std::to_string(s.evictions) + " pushed out to make room, " +
          std::to_string(s.replies_refused) + " server replies refused (untrusted ports)\n";
  return text;
}

}  // namespace ctl
