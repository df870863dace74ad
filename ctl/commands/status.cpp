// arpfilterctl status [--json]: the switch, the bindings with where each came
// from, the counters, the last drops, the exempt ports and the load switches.
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/commands/commands.h"
#include "ctl/files/whole_file.h"

namespace ctl {
namespace {

using Json = nlohmann::ordered_json;

// The library's own compact form has no spaces; this keeps the one line with
// ", " and ": " that status --json has always printed, and leaves every key
// and value, and so all escaping, to the library. ASCII only: other
// characters as \uXXXX.
void write_json(std::ostream& out, const Json& j) {
  const char* sep = "";
  if (j.is_object()) {
    out << '{';
    for (const auto& item : j.items()) {
      out << sep << Json(item.key()).dump(-1, ' ', true) << ": ";
      write_json(out, item.value());
      sep = ", ";
    }
    out << '}';
  } else if (j.is_array()) {
    out << '[';
    for (const Json& e : j) {
      out << sep;
      write_json(out, e);
      sep = ", ";
    }
    out << ']';
  } else {
    out << j.dump(-1, ' ', true);
  }
}

std::string padded(const std::string& s, size_t width) { return s + std::string(width > s.size() ? width - s.size() : 0, ' '); }

// Where a binding came from, for status: static, or the lease's host name and
// expiry, its end shown by the wall clock (wall_minus_boot).
std::string origin_text(const Lease* lease, int64_t now, int64_t to_wall) {
  if (!lease) return "static";
  std::string text = "lease";
  if (!lease->hostname.empty()) text += " " + lease->hostname;
  if (lease->expires == kExpiryNever) return text + ", never expires";
  if (lease->expires == kExpiryUnknown) return text;
  const time_t at = static_cast<time_t>(lease->expires + to_wall);
  struct tm tm;
  char when[32];
  if (!localtime_r(&at, &tm) || !std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm)) return text;
  return text + (lease_ended(*lease, now) ? ", ended " : ", expires ") + when;
}

void add_origin(Json* binding, const Lease* lease, int64_t now, int64_t to_wall) {
  if (!lease) {
    (*binding)["origin"] = "static";
    return;
  }
  (*binding)["origin"] = "lease";
  (*binding)["hostname"] = lease->hostname.empty() ? Json(nullptr) : Json(lease->hostname);
  (*binding)["expires"] = lease->expires == kExpiryUnknown ? Json(nullptr)
                          : lease->expires == kExpiryNever ? Json(kExpiryNever)
                                                           : Json(lease->expires + to_wall);
  // Only where status could not unbind it (no right to write).
  if (lease_ended(*lease, now)) (*binding)["ended"] = true;
}

// A prefix as the stats file shows a port's name: plain ASCII, each other
// byte (and the backslash) as \xHH, so that neither the terminal nor JSON
// is given raw bytes.
std::string prefix_text(const std::string& prefix) {
  std::string out;
  for (unsigned char c : prefix) {
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// The loaded module's exempt prefixes, shown: those of its exempt_ports
// parameter, or the built-in list of a module without one.
bool Commands::exempt_ports(std::vector<std::string>* prefixes) {
  std::string text;
  const long err = files_.read_exempt_ports(&text);
  if (err == -ENOENT) {
    text = kBuiltInExemptPorts;
  } else if (err != 0) {
    err_ << "arpfilterctl: cannot read " << kDefaultExemptPortsPath << ": " << std::strerror(static_cast<int>(-err))
         << "\n";
    return false;
  }
  prefixes->clear();
  for (const std::string& p : parse_exempt_ports(text)) prefixes->push_back(prefix_text(p));
  return true;
}

// The loaded module's load switch name: off for a module without it.
bool Commands::load_switch(const std::string& name, bool* on) {
  std::string text;
  const long err = files_.read_load_switch(name, &text);
  *on = false;
  if (err == -ENOENT) return true;
  if (err != 0) {
    err_ << "arpfilterctl: cannot read " << kModuleParametersDir << name << ": " << std::strerror(static_cast<int>(-err))
         << "\n";
    return false;
  }
  *on = text.rfind('1', 0) == 0;
  return true;
}

int Commands::status(bool json) {
  std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  LeaseState leases = current_leases(read_leases(), *state, {});
  const int64_t now = now_seconds(), to_wall = wall_minus_boot(clock());
  bool ended = false;
  for (const Lease& l : leases.leases) ended = ended || lease_ended(l, now);
  // An ended lease is unbound here, where the lock can be had at once; a
  // reader without the right to write sees it marked ended.
  if (ended && lock_.acquire(files_.writer_lock_path(), std::chrono::milliseconds(0)) == 0) {
    state = read_state();
    if (!state) return kExitError;
    expire_ended(&*state, {});
    lock_.release();
    leases = current_leases(read_leases(), *state, {});
  }
  std::string stats_text, error;
  std::optional<Counters> counters;
  const long stats_err = files_.read_stats(&stats_text);
  bool stats_bad = false;
  if (stats_err == 0) {
    counters = parse_counters(stats_text, &error);
    stats_bad = !counters;
  } else if (stats_err != -ENOENT) {
    error = read_error_words(files_.stats_path(), stats_err);
    stats_bad = true;
  }

  std::vector<std::string> exempt;
  const bool exempt_bad = !exempt_ports(&exempt);
  const char* const kSwitches[] = {"filter_local", "allow_probes"};
  bool switch_on[2];
  bool switches_bad = false;
  for (int i = 0; i < 2; ++i) switches_bad = !load_switch(kSwitches[i], &switch_on[i]) || switches_bad;
  bool points = false;
  if (counters)
    for (const DropRecord& d : counters->last_drops) points = points || !d.point.empty();
  const std::vector<SnooperSeen> snoopers = read_snoopers(snooper_status_dir_);

  if (json) {
    Json doc = {{"filter", state->enabled ? "on" : "off"}, {"limit", state->capacity}, {"bindings", Json::array()}};
    for (const Binding& b : state->bindings) {
      Json binding = {{"mac", mac_text(b.mac)}, {"ip", ipv4_text(b.ip)}};
      add_origin(&binding, leases.find(b), now, to_wall);
      doc["bindings"].push_back(binding);
    }
    if (counters) {
      // A reader outside the initial network namespace is given no counters.
      if (!counters->values.empty()) {
        Json& values = doc["counters"] = Json::object();
        for (const auto& c : counters->values) values[c.first] = c.second;
      }
      Json& drops = doc["last_drops"] = Json::array();
      for (const DropRecord& d : counters->last_drops) {
        drops.push_back({{"port", d.port}, {"netns", d.netns}, {"mac", d.mac}, {"ip", d.ip}, {"count", d.count},
                         {"age_ms", d.age_ms}});
        if (!d.point.empty()) drops.back()["at"] = d.point;
      }
    }
    if (!exempt_bad) doc["exempt_ports"] = exempt;
    for (int i = 0; i < 2 && !switches_bad; ++i) doc[kSwitches[i]] = switch_on[i];
    if (!snoopers.empty()) {
      Json& list = doc["snoopers"] = Json::array();
      for (const SnooperSeen& seen : snoopers) {
        const SnooperStatus& s = seen.status;
        list.push_back({{"bridge", s.bridge},
                        {"running", seen.running},
                        {"pid", s.pid},
                        {"bridge_present", s.bridge_present},
                        {"trusted", s.trusted},
                        {"trusted_from", s.trust_from},
                        {"absent", s.absent},
                        {"last_event_age", s.last_event < 0 ? Json(nullptr) : Json(std::max<int64_t>(0, now - s.last_event))},
                        {"bindings_made", s.bindings_made},
                        {"refusals", s.refusals},
                        {"evictions", s.evictions},
                        {"replies_refused", s.replies_refused}});
      }
    }
    write_json(out_, doc);
    out_ << "\n";
  } else {
    out_ << "filter: " << (state->enabled ? "on" : "off") << "\n";
    out_ << "bindings: " << state->bindings.size() << " of " << state->capacity;
    if (state->bindings.empty()) {
      out_ << "\n";
    } else {
      out_ << ", newest first\n" << padded("MAC", 19) << padded("IPv4", 17) << "ORIGIN\n";
      for (const Binding& b : state->bindings)
        out_ << mac_text(b.mac) << "  " << padded(ipv4_text(b.ip), 17) << origin_text(leases.find(b), now, to_wall) << "\n";
    }
    if (counters) {
      size_t width = 0;
      for (const auto& c : counters->values) width = std::max(width, c.first.size());
      if (!counters->values.empty()) out_ << "counters:\n";
      for (const auto& c : counters->values) out_ << "  " << padded(c.first, width + 2) << c.second << "\n";
      out_ << "last drops: " << counters->last_drops.size();
      if (counters->last_drops.empty()) {
        out_ << "\n";
      } else {
        size_t port_width = 4;
        for (const DropRecord& d : counters->last_drops) port_width = std::max(port_width, d.port.size());
        out_ << ", newest first\n"
             << padded("PORT", port_width + 2) << padded("NETNS", 12) << padded("MAC", 19) << padded("IPv4", 17)
             << padded("COUNT", 7) << (points ? "AGE_MS  AT\n" : "AGE_MS\n");
        for (const DropRecord& d : counters->last_drops) {
          out_ << padded(d.port, port_width + 2) << padded(std::to_string(d.netns), 12) << padded(d.mac, 19)
               << padded(d.ip, 17) << padded(std::to_string(d.count), 7);
          if (points)
            out_ << padded(std::to_string(d.age_ms), 8) << d.point << "\n";
          else
            out_ << d.age_ms << "\n";
        }
      }
    }
    if (!exempt_bad) {
      out_ << "exempt ports:";
      for (const std::string& p : exempt) out_ << " " << p << "*";
      out_ << (exempt.empty() ? " none\n" : "\n");
    }
    for (int i = 0; i < 2 && !switches_bad; ++i) out_ << kSwitches[i] << ": " << (switch_on[i] ? "on" : "off") << "\n";
    for (const SnooperSeen& seen : snoopers) out_ << snooper_status_text(seen, now);
  }
  if (stats_bad) {
    err_ << "arpfilterctl: cannot read the counters in " << files_.stats_path() << ": " << error << "\n";
    return kExitError;
  }
  if (exempt_bad || switches_bad) return kExitError;
  return kExitOk;
}

}  // namespace ctl
