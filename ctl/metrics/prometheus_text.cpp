#include "ctl/metrics/prometheus_text.h"

#include <algorithm>
#include <map>

#include "ctl/model/binding.h"

namespace ctl {
namespace {

void family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string* out, const std::string& series, uint64_t value) {
  *out += series + " " + std::to_string(value) + "\n";
}

// "arp_unbound" -> "unbound": the stats file's names less their prefix, where
// what is left is a plain word; any other name is no verdict this knows.
std::optional<std::string> verdict_of(const std::string& name) {
  const std::string prefix = "arp_";
  if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return std::nullopt;
  const std::string verdict = name.substr(prefix.size());
  const bool plain = std::all_of(verdict.begin(), verdict.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  if (!plain) return std::nullopt;
  return verdict;
}

// Milliseconds as seconds, exactly: "0.847", "12", "3.05".
std::string seconds_text(uint64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 == 0) return text;
  std::string frac = std::to_string(ms % 1000);
  frac = std::string(3 - frac.size(), '0') + frac;
  while (frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

// A label's value in the text format: each backslash (the stats file's \xHH
// escapes have them) and double quote escaped; a port's name there is
// printable ASCII otherwise.
std::string label_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string format_metrics(const MetricsSample& s) {
  std::string out;
  family(&out, "arp_filter_up", "gauge", "Whether the arp_filter module's files are there (1) or not (0).");
  sample(&out, "arp_filter_up", s.state ? 1 : 0);
  if (!s.state) return out;
  family(&out, "arp_filter_enabled", "gauge", "Whether the filter is switched on (1) or off (0).");
  sample(&out, "arp_filter_enabled", s.state->enabled ? 1 : 0);
  family(&out, "arp_filter_bindings", "gauge",
         "The MAC and IPv4 bindings the module holds, by origin: the bindings file and the admin (static), or a "
         "DHCP lease.");
  const size_t leases = std::min(s.lease_bindings, s.state->bindings.size());
  sample(&out, "arp_filter_bindings{origin=\"static\"}", s.state->bindings.size() - leases);
  sample(&out, "arp_filter_bindings{origin=\"lease\"}", leases);
  family(&out, "arp_filter_bindings_limit", "gauge", "The most bindings the module holds.");
  sample(&out, "arp_filter_bindings_limit", static_cast<uint64_t>(s.state->capacity));
  if (!s.counters) return out;
  // The forward point's counters, then (filter_local) the local-in point's,
  // named with "local_" in front in the file.
  const struct {
    const char* prefix;
    const char* name;
    const char* help;
  } points[] = {
      {"", "arp_filter_frames_total", "Forwarded ARP frames the filter judged since the module was loaded, by verdict."},
      {"local_", "arp_filter_local_frames_total",
       "ARP frames the bridge delivered to the device that the filter judged since the module was loaded, by "
       "verdict."},
  };
  for (const auto& point : points) {
    bool first = true;
    const std::string prefix = point.prefix;
    for (const auto& c : s.counters->values) {
      if (c.first.rfind(prefix, 0) != 0) continue;
      const std::optional<std::string> verdict = verdict_of(c.first.substr(prefix.size()));
      if (!verdict) continue;
      if (first) family(&out, point.name, "counter", point.help);
      first = false;
      sample(&out, std::string(point.name) + "{verdict=\"" + *verdict + "\"}", c.second);
    }
  }
  if (!s.counters->last_drops.empty()) {
    family(&out, "arp_filter_last_drop_age_seconds", "gauge",
           "Seconds since the newest drop of an unbound pair the stats file lists.");
    // The youngest row, wherever the file puts it.
    const auto& drops = s.counters->last_drops;
    const auto newest = std::min_element(drops.begin(), drops.end(),
                                         [](const DropRecord& a, const DropRecord& b) { return a.age_ms < b.age_ms; });
    out += "arp_filter_last_drop_age_seconds " + seconds_text(newest->age_ms) + "\n";
    // By port: the rows are at most 16, so are the series; a row's
    // namespace is left out, as the module reuses its numbers.
    std::map<std::string, uint64_t> by_port;
    for (const DropRecord& d : drops) by_port[d.port] += d.count;
    family(&out, "arp_filter_last_drops", "gauge",
           "Drops of unbound pairs the stats file's last-drops rows stand for, by the bridge port they came in on: "
           "recent drops, not a count since the load.");
    for (const auto& p : by_port)
      sample(&out, "arp_filter_last_drops{port=\"" + label_value(p.first) + "\"}", p.second);
  }
  return out;
}

}  // namespace ctl
