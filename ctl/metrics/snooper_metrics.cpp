/*
 * Builds the snoopers' metrics from a table of families, each pairing its name, type and help with
 * a function that picks one number from a snooper's status, and writes every family's header
 * followed by one sample for each snooper.
 */
#include "ctl/metrics/snooper_metrics.h"

namespace ctl {
namespace {

// A label's value as the text format quotes it.
std::string label_value(const std::string& v) {
  // A raw newline would end the sample's line early, and a raw quote would end the label, so a"b
  // becomes a\"b.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string format_snooper_metrics(const std::vector<SnooperSeen>& snoopers) {
  // Without this, the headers would be written with no samples under them.
  if (snoopers.empty()) return "";
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    uint64_t (*value)(const SnooperSeen&);
  };
  // The first function names its return type because its 1 or 0 would otherwise be an int, which
  // does not convert to the pointer type above.
  static const Family families[] = {
      {"arp_filter_snooper_up", "gauge", "Whether the DHCP snooper of the bridge runs (1) or not (0).",
       [](const SnooperSeen& s) -> uint64_t { return s.running ? 1 : 0; }},
      {"arp_filter_lease_refusals_total", "counter",
       "Leases the snooper could not bind since its start: the table full, the client cut off.",
       [](const SnooperSeen& s) { return s.status.refusals; }},
      {"arp_filter_lease_evictions_total", "counter",
       "Lease bindings pushed out since the snooper's start to make room for another lease.",
       [](const SnooperSeen& s) { return s.status.evictions; }},
      {"arp_filter_snoop_replies_refused_total", "counter",
       "DHCP server replies refused since the snooper's start: they came from an untrusted port.",
       [](const SnooperSeen& s) { return s.status.replies_refused; }},
      {"arp_filter_snoop_bindings_made_total", "counter", "Clients the snooper bound since its start.",
       [](const SnooperSeen& s) { return s.status.bindings_made; }},
  };
  std::string out;
  // Families are the outer loop because the format wants a family's samples together under its
  // header.
  for (const Family& f : families) {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
    for (const SnooperSeen& s : snoopers)
      out += std::string(f.name) + "{bridge=\"" + label_value(s.status.bridge) + "\"} " + std::to_string(f.value(s)) + "\n";
  }
  return out;
}

}  // namespace ctl
