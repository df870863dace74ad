#include "ctl/commands/commands.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/files/applied_record.h"
#include "ctl/model/apply_plan.h"
#include "ctl/model/bindings_file.h"
#include "ctl/leases/lease_script.h"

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

// What differs between the listing expected and the one shown, in words.
std::string difference(const ModuleState& expected, const ModuleState& shown) {
  std::string text = "the listing shows the switch " + std::string(shown.enabled ? "on" : "off") + " and " +
                     std::to_string(shown.bindings.size()) + " binding" + (shown.bindings.size() == 1 ? "" : "s");
  std::vector<std::string> notes;
  if (shown.enabled != expected.enabled) notes.push_back(std::string("expected the switch ") + (expected.enabled ? "on" : "off"));
  for (const Binding& b : expected.bindings)
    if (!shown.contains(b)) notes.push_back("without " + binding_text(b));
  for (const Binding& b : shown.bindings)
    if (!expected.contains(b)) notes.push_back("with " + binding_text(b) + ", not expected");
  if (notes.empty() && shown.bindings != expected.bindings) notes.push_back("in another order than expected");
  for (const std::string& n : notes) text += "; " + n;
  return text;
}

// Where a binding came from, for status: static, or the lease's host name and expiry.
std::string origin_text(const Lease* lease, int64_t now) {
  if (!lease) return "static";
  std::string text = "lease";
  if (!lease->hostname.empty()) text += " " + lease->hostname;
  if (lease->expires == kExpiryNever) return text + ", never expires";
  if (lease->expires == kExpiryUnknown) return text;
  const time_t at = static_cast<time_t>(lease->expires);
  struct tm tm;
  char when[32];
  if (!localtime_r(&at, &tm) || !std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm)) return text;
  return text + (lease_ended(*lease, now) ? ", ended " : ", expires ") + when;
}

void add_origin(Json* binding, const Lease* lease, int64_t now) {
  if (!lease) {
    (*binding)["origin"] = "static";
    return;
  }
  (*binding)["origin"] = "lease";
  (*binding)["hostname"] = lease->hostname.empty() ? Json(nullptr) : Json(lease->hostname);
  (*binding)["expires"] = lease->expires == kExpiryUnknown ? Json(nullptr) : Json(lease->expires);
  // Only where status could not unbind it (no right to write).
  if (lease_ended(*lease, now)) (*binding)["ended"] = true;
}

// "A, B, C and 2 more": the first few of a list, and how many more.
std::string first_few(const std::vector<std::string>& names) {
  constexpr size_t kNamed = 3;
  std::string text;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  if (names.size() > kNamed) text += " and " + std::to_string(names.size() - kNamed) + " more";
  return text;
}

// The module's state less its lease bindings: what save writes.
ModuleState static_only(ModuleState state, const LeaseState& leases) {
  auto& list = state.bindings;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Binding& b) { return leases.find(b) != nullptr; }),
             list.end());
  return state;
}

}  // namespace

bool Commands::systemd_booted() { return access("/run/systemd/system", F_OK) == 0; }

void Commands::say_file_error(const std::string& path, long err) {
  if (err == -ENOENT && path == files_.control_path()) {
    err_ << "arpfilterctl: the arp_filter module is not loaded (" << path << " does not exist); load it with "
         << (systemd_ ? "'modprobe arp_filter', or with 'systemctl restart arp-filter', which also applies "
                        "/etc/arp_filter/bindings\n"
                      : "'modprobe arp_filter', or with '/etc/init.d/arp-filter restart', which also applies its "
                        "bindings file\n");
  } else if ((err == -EACCES || err == -EPERM) && path == files_.control_path()) {
    // The file's mode refuses an open (EACCES); the module refuses a write by
    // an opener without the capability (EPERM), root in a container included.
    err_ << "arpfilterctl: " << path << ": " << std::strerror(static_cast<int>(-err))
         << (err == -EPERM ? " (changing the filter needs CAP_NET_ADMIN)\n" : " (changing the filter needs root)\n");
  } else {
    err_ << "arpfilterctl: " << path << ": " << std::strerror(static_cast<int>(-err)) << "\n";
  }
}

void Commands::warn_if_all_dropped(const ModuleState& state) {
  if (state.enabled && state.bindings.empty())
    err_ << "arpfilterctl: warning: the filter is on with no bindings: every ARP frame the bridge forwards is "
            "dropped\n";
}

void Commands::say_write_error(const std::string& line, long result) {
  const std::string command = quoted(line.substr(0, line.size() - 1));
  if (result == -EFAULT || result == -ENOSPC) {
    err_ << "arpfilterctl: the module refused " << command << " (" << std::strerror(static_cast<int>(-result))
         << ")\n";
  } else if (result < 0) {
    say_file_error(files_.control_path(), result);
  } else {
    err_ << "arpfilterctl: the module took " << result << " of the " << line.size() << " bytes of " << command
         << "\n";
  }
}

bool Commands::lock_for_writing(bool for_save) {
  const std::string path = files_.writer_lock_path();
  const long err = lock_.acquire(path, lock_wait_);
  if (err < 0) err_ << "arpfilterctl: " << writer_lock_error(path, err, lock_wait_, for_save) << "\n";
  return err == 0;
}

std::optional<ModuleState> Commands::read_state(long* absent) {
  std::string text, error;
  const long err = files_.read_control(&text);
  if (err == -ENOENT && absent) {
    *absent = err;
    return std::nullopt;
  }
  if (err < 0) {
    say_file_error(files_.control_path(), err);
    return std::nullopt;
  }
  std::optional<ModuleState> state = parse_listing(text, &error);
  if (!state) err_ << "arpfilterctl: " << files_.control_path() << " is not a listing this tool knows: " << error << "\n";
  return state;
}

bool Commands::run_step(const Step& step, const ModuleState& expected, ModuleState* now) {
  const std::string line = command_line(step);
  const long result = files_.write_control(line);
  if (result != static_cast<long>(line.size())) {
    say_write_error(line, result);
    return false;
  }
  std::optional<ModuleState> shown = read_state();
  if (!shown) return false;
  *now = *shown;
  if (*shown == expected) return true;
  err_ << "arpfilterctl: after '" << describe(step) << "', " << difference(expected, *shown) << "\n";
  return false;
}

namespace {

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

int Commands::status(bool json) {
  std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  LeaseState leases = current_leases(read_leases(), *state, {});
  const int64_t now = now_seconds();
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
    error = std::strerror(static_cast<int>(-stats_err));
    stats_bad = true;
  }

  std::vector<std::string> exempt;
  const bool exempt_bad = !exempt_ports(&exempt);

  if (json) {
    Json doc = {{"filter", state->enabled ? "on" : "off"}, {"limit", kMaxBindings}, {"bindings", Json::array()}};
    for (const Binding& b : state->bindings) {
      Json binding = {{"mac", mac_text(b.mac)}, {"ip", ipv4_text(b.ip)}};
      add_origin(&binding, leases.find(b), now);
      doc["bindings"].push_back(binding);
    }
    if (counters) {
      // A reader outside the initial network namespace is given no counters.
      if (!counters->values.empty()) {
        Json& values = doc["counters"] = Json::object();
        for (const auto& c : counters->values) values[c.first] = c.second;
      }
      Json& drops = doc["last_drops"] = Json::array();
      for (const DropRecord& d : counters->last_drops)
        drops.push_back({{"port", d.port}, {"netns", d.netns}, {"mac", d.mac}, {"ip", d.ip}, {"count", d.count},
                         {"age_ms", d.age_ms}});
    }
    if (!exempt_bad) doc["exempt_ports"] = exempt;
    write_json(out_, doc);
    out_ << "\n";
  } else {
    out_ << "filter: " << (state->enabled ? "on" : "off") << "\n";
    out_ << "bindings: " << state->bindings.size() << " of " << kMaxBindings;
    if (state->bindings.empty()) {
      out_ << "\n";
    } else {
      out_ << ", newest first\n" << padded("MAC", 19) << padded("IPv4", 17) << "ORIGIN\n";
      for (const Binding& b : state->bindings)
        out_ << mac_text(b.mac) << "  " << padded(ipv4_text(b.ip), 17) << origin_text(leases.find(b), now) << "\n";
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
             << padded("COUNT", 7) << "AGE_MS\n";
        for (const DropRecord& d : counters->last_drops)
          out_ << padded(d.port, port_width + 2) << padded(std::to_string(d.netns), 12) << padded(d.mac, 19)
               << padded(d.ip, 17) << padded(std::to_string(d.count), 7) << d.age_ms << "\n";
      }
    }
    if (!exempt_bad) {
      out_ << "exempt ports:";
      for (const std::string& p : exempt) out_ << " " << p << "*";
      out_ << (exempt.empty() ? " none\n" : "\n");
    }
  }
  if (stats_bad) {
    err_ << "arpfilterctl: cannot read the counters in " << files_.stats_path() << ": " << error << "\n";
    return kExitError;
  }
  if (exempt_bad) return kExitError;
  return kExitOk;
}

int Commands::set_filter(bool on) {
  if (!lock_for_writing()) return kExitError;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  if (state->enabled == on) return kExitOk;
  const Step step{on ? Step::kOn : Step::kOff, {}};
  ModuleState now;
  if (!run_step(step, after_step(*state, step), &now)) return kExitError;
  warn_if_all_dropped(now);
  return kExitOk;
}

int Commands::add(const Binding& b, bool replace_oldest) {
  if (!lock_for_writing()) return kExitError;
  std::optional<ModuleState> state = read_state();
  if (!state || !expire_ended(&*state, {})) return kExitError;
  const LeaseState leases_before = current_leases(read_leases(), *state, {});
  LeaseState leases = leases_before;
  if (state->contains(b)) {
    const auto it = std::find_if(leases.leases.begin(), leases.leases.end(), [&](const Lease& l) { return l.binding == b; });
    if (it == leases.leases.end()) {
      err_ << "arpfilterctl: " << binding_text(b) << " is bound already; nothing written\n";
      return kExitOk;
    }
    // The admin's word makes a lease's pair static: save keeps it, a lease's end no longer removes it.
    leases.leases.erase(it);
    if (!write_leases(leases)) return kExitError;
    out_ << binding_text(b) << " is bound already, by a lease; static now\n";
    return kExitOk;
  }
  const bool full = state->bindings.size() == static_cast<size_t>(kMaxBindings);
  // A static binding outranks every lease: in a full table a lease binding makes room (lease_state.h).
  const std::optional<Lease> given_up = full ? give_up_lease_for_static(&leases) : std::nullopt;
  if (full && !given_up && !replace_oldest) {
    err_ << "arpfilterctl: the module holds " << kMaxBindings << " bindings, its limit, all static; remove one "
         << "first, or give --replace-oldest to replace the oldest, " << binding_text(state->bindings.back()) << "\n";
    return kExitError;
  }
  const std::string warning = mac_warning(b.mac);
  if (!warning.empty()) err_ << "arpfilterctl: warning: " << warning << "\n";
  ModuleState now = *state;
  if (given_up) {
    const Step make_room{Step::kRemove, given_up->binding};
    if (!run_step(make_room, after_step(now, make_room), &now)) {
      write_leases(current_leases(leases_before, now, {}));
      return kExitError;
    }
  }
  const Step step{Step::kAdd, b};
  const bool ok = run_step(step, after_step(now, step), &now);
  if (given_up) {
    write_leases(current_leases(leases, now, {}));
    out_ << "the table was full; removed the newest " << (given_up->renewed ? "lease binding (every one renewed), " :
                                                                               "lease binding never renewed, ")
         << lease_text(*given_up) << "\n";
  }
  if (!ok) return kExitError;
  if (full && !given_up) out_ << "replaced the oldest binding, " << binding_text(state->bindings.back()) << "\n";
  return kExitOk;
}

int Commands::remove(const Binding& b) {
  if (!lock_for_writing()) return kExitError;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  if (!state->contains(b)) {
    err_ << "arpfilterctl: " << binding_text(b) << " is not bound; nothing written\n";
    return kExitOk;
  }
  const Step step{Step::kRemove, b};
  ModuleState now;
  if (!run_step(step, after_step(*state, step), &now)) return kExitError;
  warn_if_all_dropped(now);
  return kExitOk;
}

int Commands::flush() {
  if (!lock_for_writing()) return kExitError;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  if (state->bindings.empty()) return kExitOk;
  const Step step{Step::kFlush, {}};
  ModuleState now;
  if (!run_step(step, after_step(*state, step), &now)) return kExitError;
  warn_if_all_dropped(now);
  return kExitOk;
}

namespace {

// A bindings file is a few KiB; more is some other file, or a device that never ends.
constexpr size_t kMaxFileBytes = 1 << 20;

std::string file_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

std::string file_error(const std::string& path, long err) {
  if (err == -EFBIG) return "larger than 1 MiB, not a bindings file";
  if (err == kErrNotRegularFile) {
    const std::string kind = file_type_words(path);
    return (kind.empty() ? std::string("not a regular file") : kind) + ", not a bindings file";
  }
  return std::strerror(static_cast<int>(-err));
}

// The file read and checked whole; what is wrong said (a handful of errors
// at most), and nothing returned if anything is.
std::optional<BindingsFile> load_bindings_file(const std::string& path, bool writing, std::ostream& err,
                                               std::string* text) {
  const std::string name = file_name(path);
  const long e = read_whole_file(path, text, kMaxFileBytes);
  if (e < 0) {
    err << "arpfilterctl: " << name << ": " << file_error(path, e) << "\n";
    return std::nullopt;
  }
  FileProblems problems;
  std::optional<BindingsFile> file = parse_bindings_file(name, *text, &problems);
  for (const std::string& line : problems.errors) err << line << "\n";
  for (const std::string& line : problems.warnings) err << line << "\n";
  if (problems.error_count > 0) {
    const size_t n = problems.error_count, more = n - problems.errors.size();
    err << "arpfilterctl: " << name << ": " << n << " error" << (n == 1 ? "" : "s");
    if (more > 0) err << " (" << problems.errors.size() << " shown, and " << more << " more)";
    err << (writing ? "; nothing written\n" : "\n");
  }
  return file;
}

// What apply runs to make the module hold the file. The file holds the static
// bindings; the leases' stay (*kept), as many as fit beside them.
std::vector<Step> plan_file(const ModuleState& state, const LeaseState& leases, const BindingsFile& file,
                            LeaseState* kept) {
  *kept = leases_kept_by_apply(leases, state, file.bindings);
  BindingsFile wanted = file;
  for (const Lease& l : kept->leases) wanted.bindings.push_back(l.binding);
  return plan_apply(state, wanted);
}

std::string filter_words(const BindingsFile& file) {
  if (!file.filter) return "switch left as it is";
  return *file.filter ? "filter on" : "filter off";
}

}  // namespace

int Commands::save(const std::optional<std::string>& path, bool if_unchanged) {
  if (!path) {
    const std::optional<ModuleState> state = read_state();
    if (!state) return kExitError;
    out_ << format_bindings_file(static_only(*state, read_leases()));
    return kExitOk;
  }
  std::string target;
  long err = resolve_links(*path, &target);
  if (err < 0) {
    err_ << "arpfilterctl: " << *path << ": " << std::strerror(static_cast<int>(-err)) << "\n";
    return kExitError;
  }
  if (target == files_.control_path() || target == files_.stats_path() || target.rfind("/proc/", 0) == 0) {
    err_ << "arpfilterctl: " << *path << " is one of the module's files; save writes a bindings file (or, "
         << "without FILE, to standard output)\n";
    return kExitError;
  }
  const std::string kind = file_type_words(target);
  if (!kind.empty() && if_unchanged) {
    // Not the file last applied or saved either: left as it is, as an edited one.
    err_ << "arpfilterctl: " << *path << ": " << kind << ", not a bindings file; not saved over\n";
    return kExitOk;
  }
  if (!kind.empty()) {
    err_ << "arpfilterctl: " << *path << ": " << kind << ", not a bindings file; save replaces a regular file (or, "
         << "without FILE, writes to standard output)\n";
    return kExitError;
  }
  // Under the lock: what apply reads back is never a snapshot taken halfway
  // through another writer's commands.
  if (!lock_for_writing(true)) return kExitError;
  long state_err = 0;
  const std::optional<ModuleState> state = read_state(if_unchanged ? &state_err : nullptr);
  if (state_err == -ENOENT) {
    // The service's stop after the module went: there is nothing to save.
    err_ << "arpfilterctl: the arp_filter module is not loaded; nothing to save, " << *path << " left as it is\n";
    return kExitOk;
  }
  if (!state) return kExitError;
  // What is saved is the static bindings; an ended lease's goes first, as its lease did.
  ModuleState held = *state;
  if (!expire_ended(&held, {})) return kExitError;
  std::string now;
  const long read_err = read_whole_file(target, &now, kMaxFileBytes);
  if (read_err != 0 && read_err != -ENOENT) {
    err_ << "arpfilterctl: " << *path << ": " << file_error(target, read_err) << "; not saved over\n";
    return kExitError;
  }
  if (if_unchanged) {
    const Remembered r = compare_with_record(files_.applied_record_path(), target, now);
    if (read_err == -ENOENT && r != Remembered::kNever) {
      // Applied or saved since the boot, then deleted: deleted it stays.
      err_ << "arpfilterctl: " << *path << " was deleted since it was last applied or saved; not saved, so that "
           << "it stays deleted (save without --if-unchanged to write it)\n";
      return kExitOk;
    }
    if (read_err != -ENOENT && r != Remembered::kSame) {
      err_ << "arpfilterctl: " << *path
           << (r == Remembered::kChanged ? " changed since it was last applied or saved"
                                         : " was not applied or saved since the boot")
           << "; not saved over, so that its edits are kept (apply it, or save without --if-unchanged)\n";
      return kExitOk;
    }
  }
  const LeaseState leases = read_leases();
  const ModuleState saved = static_only(held, leases);
  std::vector<std::string> left_out;
  // An existing file keeps its comments and the order of its lines.
  const std::string text =
      read_err == -ENOENT ? format_bindings_file(saved) : update_bindings_file(*path, now, saved, &left_out);
  err = replace_file(target, text);
  if (err < 0) {
    err_ << "arpfilterctl: " << *path << ": " << std::strerror(static_cast<int>(-err)) << "\n";
    return kExitError;
  }
  for (const std::string& line : left_out) err_ << line << "\n";
  // The journal's record of what a stop saved.
  std::vector<std::string> names;
  for (auto it = saved.bindings.rbegin(); it != saved.bindings.rend(); ++it) names.push_back(binding_text(*it));
  const size_t lease_count = held.bindings.size() - saved.bindings.size();
  out_ << *path << ": saved " << saved.bindings.size() << " binding" << (saved.bindings.size() == 1 ? "" : "s")
       << (names.empty() ? "" : " (" + first_few(names) + ")") << ", " << (saved.enabled ? "filter on" : "filter off");
  if (lease_count > 0) out_ << "; " << lease_count << " lease binding" << (lease_count == 1 ? "" : "s") << " left out";
  out_ << "\n";
  const long record_err = remember_file(files_.applied_record_path(), target, text);
  if (record_err < 0)
    err_ << "arpfilterctl: warning: cannot remember what was saved in " << files_.applied_record_path() << ": "
         << std::strerror(static_cast<int>(-record_err)) << "\n";
  return kExitOk;
}

int Commands::check(const std::string& path) {
  std::string text;
  const std::optional<BindingsFile> file = load_bindings_file(path, false, err_, &text);
  if (!file) return kExitError;
  out_ << file_name(path) << ": " << file->bindings.size() << " binding" << (file->bindings.size() == 1 ? "" : "s")
       << ", " << filter_words(*file) << "\n";
  if (file->filter && *file->filter && file->bindings.empty())
    err_ << "arpfilterctl: warning: " << file_name(path)
         << " switches the filter on with no bindings: every ARP frame the bridge forwards would be dropped\n";
  return kExitOk;
}

int Commands::diff(const std::string& path) {
  // Exit 1 is "differs", so what cannot be read is 2, as diff(1) has it.
  std::string text;
  const std::optional<BindingsFile> file = load_bindings_file(path, false, err_, &text);
  if (!file) return kExitUsage;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitUsage;
  LeaseState kept;
  const std::vector<Step> steps = plan_file(*state, read_leases(), *file, &kept);
  for (const Step& step : steps) out_ << describe(step) << "\n";
  return steps.empty() ? kExitOk : kExitError;
}

int Commands::apply(const std::string& path) {
  std::string text;
  const std::optional<BindingsFile> file = load_bindings_file(path, true, err_, &text);
  if (!file || !lock_for_writing()) return kExitError;
  std::optional<ModuleState> state = read_state();
  if (!state || !expire_ended(&*state, file->bindings)) return kExitError;
  const std::string name = file_name(path);
  const LeaseState leases_before = read_leases();
  LeaseState leases;
  const std::vector<Step> steps = plan_file(*state, leases_before, *file, &leases);
  int added = 0, removed = 0;
  std::vector<std::string> removed_names;
  ModuleState now = *state;
  for (const Step& step : steps) {
    // An add to a full table would replace the oldest binding, which may be one to keep.
    const bool full = step.kind == Step::kAdd && now.bindings.size() == static_cast<size_t>(kMaxBindings);
    if (full) err_ << "arpfilterctl: the module holds " << kMaxBindings << " bindings before '" << describe(step) << "'\n";
    if (full || !run_step(step, after_step(now, step), &now)) {
      err_ << "arpfilterctl: " << name << ": stopped after " << added << " added and " << removed << " removed\n";
      write_leases(current_leases(leases_before, now, file->bindings));
      return kExitError;
    }
    added += step.kind == Step::kAdd;
    removed += step.kind == Step::kRemove;
    if (step.kind == Step::kRemove) removed_names.push_back(binding_text(step.binding));
  }
  if (steps.empty())
    out_ << name << ": the module matches it already; nothing written\n";
  else
    // The journal's record of what a start took away.
    out_ << name << ": " << added << " added, " << removed << " removed"
         << (removed_names.empty() ? "" : " (" + first_few(removed_names) + ")") << ", "
         << (now.enabled ? "filter on" : "filter off") << "\n";
  if (!leases.leases.empty())
    out_ << name << ": " << leases.leases.size() << " lease binding" << (leases.leases.size() == 1 ? "" : "s")
         << " kept\n";
  const LeaseState leases_after = current_leases(leases, now, file->bindings);
  if (!(leases_after.leases == leases_before.leases) && !write_leases(leases_after)) return kExitError;
  warn_if_all_dropped(now);
  if (path != "-") {
    const long record_err = remember_file(files_.applied_record_path(), path, text);
    if (record_err < 0)
      err_ << "arpfilterctl: warning: cannot remember what was applied in " << files_.applied_record_path() << ": "
           << std::strerror(static_cast<int>(-record_err)) << "\n";
  }
  return kExitOk;
}

}  // namespace ctl
