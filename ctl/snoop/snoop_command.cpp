#include "ctl/snoop/snoop_command.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "ctl/commands/commands.h"
#include "ctl/files/whole_file.h"
#include "ctl/snoop/dhcp_packet.h"
#include "ctl/snoop/port_capture.h"
#include "ctl/snoop/snoop_state.h"

namespace ctl {
namespace snoop {
namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

// At most this many frames a port between two looks at the others and the clock.
constexpr int kFramesPerTurn = 1024;
constexpr int64_t kTickMs = 1000;
// How long frames are let gather after the first wakes the snooper: a
// binding waits this much longer, and a burst costs fewer calls.
constexpr long kGatherNs = 10 * 1000 * 1000;
// A misconfiguration (no bridge, a trusted port that is none of its) is said
// again this often until it is mended.
constexpr int64_t kNagSeconds = 60;

struct Port {
  std::string name;
  PortSocket socket;
  bool trusted = false;
  bool failed = false;  // its socket could not be had (said once)
};

struct BindingOrder {
  bool operator()(const Binding& a, const Binding& b) const {
    return a.mac != b.mac ? a.mac < b.mac : a.ip < b.ip;
  }
};

bool is_server_reply(DhcpType t) { return t == DhcpType::kOffer || t == DhcpType::kAck || t == DhcpType::kNak; }

class Snooper {
 public:
  Snooper(const SnoopOptions& options, ModuleFiles& files, std::ostream& log, const Clock& clock)
      : options_(options), files_(files), log_(log), clock_(clock),
        delay_(options.write_delay_seconds * 1000) {}

  int run() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    status_.pid = static_cast<long>(getpid());
    status_.bridge = options_.bridge;
    status_.started = clock_.boot_seconds();
    restore_saved();
    if (options_.restore_only) return kExitOk;
    state_.restore(read_leases());
    say("watching bridge " + options_.bridge + "; trusted ports: " +
        (options_.trusted.empty() ? "those the module exempts" : joined(options_.trusted)));
    tick();
    int64_t next_tick = clock_.boot_ms() + kTickMs;
    std::vector<pollfd> fds;
    std::vector<Port*> polled;
    std::vector<uint8_t> frame;
    while (!stop_requested) {
      fds.clear();
      polled.clear();
      for (auto& entry : ports_) {
        Port& port = entry.second;
        if (port.socket.fd() < 0) continue;
        fds.push_back(pollfd{port.socket.fd(), POLLIN, 0});
        polled.push_back(&port);
      }
      const int64_t wait = std::max<int64_t>(0, next_tick - clock_.boot_ms());
      const int n = poll(fds.data(), fds.size(), static_cast<int>(wait));
      if (n < 0 && errno != EINTR) {
        say(std::string("poll: ") + std::strerror(errno));
        return kExitError;
      }
      // A burst is read in one go: frames that come meanwhile cost a read
      // each, not a poll and a read that finds none besides.
      if (n > 0) {
        const timespec gather{0, kGatherNs};
        nanosleep(&gather, nullptr);
      }
      for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
        for (int k = 0; k < kFramesPerTurn && !stop_requested; ++k) {
          size_t length = 0;
          const long got = polled[i]->socket.receive(&frame, &length);
          if (got <= 0) break;
          if (length > 0) take(frame.data(), length, polled[i]->name, polled[i]->trusted);
        }
      }
      if (clock_.boot_ms() >= next_tick) {
        tick();
        next_tick = clock_.boot_ms() + kTickMs;
      }
    }
    // The sockets go first: with many ports their closing is most of the stop.
    ports_.clear();
    if (delay_.pending()) save();
    say("stopped; the lease bindings stay until their leases end");
    return kExitOk;
  }

 private:
  static std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : ", ") + w;
    return s.empty() ? "none" : s;
  }

  // A log that failed a write (a full /var/log) takes the next line again.
  void say(const std::string& line) {
    log_ << "arpfilterctl snoop: " << line << std::endl;
    if (!log_) log_.clear();
  }

  LeaseState read_leases() {
    std::string text;
    return read_whole_file(files_.lease_state_path(), &text, kMaxLeaseStateBytes) == 0
               ? parse_lease_state(text, wall_minus_boot(clock_))
               : LeaseState{};
  }

  Moment moment() const { return Moment{boot_id_, clock_.boot_seconds(), clock_.wall_seconds()}; }

  std::string saved_path() const { return saved_leases_path(options_.state_dir, options_.bridge); }

  // The saved leases still running, bound (oldest first, so that they keep
  // their seniority) where the lease state does not hold them already.
  void restore_saved() {
    if (options_.state_dir.empty()) return;
    std::string text;
    const long err = read_whole_file(saved_path(), &text, 1 << 20);
    if (err == -ENOENT) return;
    if (err < 0) {
      say("cannot read the saved leases in " + saved_path() + ": " + std::strerror(static_cast<int>(-err)));
      return;
    }
    std::string error;
    const std::optional<SavedLeases> saved = parse_saved_leases(text, &error);
    if (!saved) {
      say("ignored the saved leases in " + saved_path() + ": " + error);
      return;
    }
    const std::vector<Lease> running = still_running(*saved, moment());
    for (const Lease& l : running) mine_.insert(l.binding);
    // A restart in the boot the file was saved in: the lease state under
    // /run is newer than the file (a release since the last save included).
    if (!options_.restore_only && !boot_id_.empty() && saved->saved.boot_id == boot_id_) return;
    const LeaseState known = read_leases();
    std::string listing;
    std::optional<ModuleState> module;
    if (files_.read_control(&listing) == 0) module = parse_listing(listing, &error);
    size_t bound = 0;
    for (const Lease& l : running) {
      // Bound already, by its lease (which may have been renewed since the save).
      if (known.find(l.binding) && module && module->contains(l.binding)) continue;
      if (bind(LeaseEvent{LeaseEvent::kAdd, l}, false) == Outcome::kBound) ++bound;
    }
    say("restored " + std::to_string(bound) + " of the " + std::to_string(saved->leases.size()) + " leases saved in " +
        saved_path() + " (" + std::to_string(saved->leases.size() - running.size()) + " ended since)");
  }

  void save() {
    if (options_.state_dir.empty()) return;
    const int64_t now_ms = clock_.boot_ms();
    std::vector<Lease> mine;
    for (const Lease& l : read_leases().leases)
      if (mine_.count(l.binding)) mine.push_back(l);
    mkdir(options_.state_dir.c_str(), 0755);
    const long err = replace_file(saved_path(), format_saved_leases(leases_to_save(mine, moment())));
    if (err < 0) {
      // Tried again after the delay, not at every event.
      if (!save_failed_) say("cannot save the leases to " + saved_path() + ": " + std::strerror(static_cast<int>(-err)));
      save_failed_ = true;
      delay_.written(now_ms);
      delay_.changed();
      return;
    }
    if (save_failed_) say("saved the leases to " + saved_path() + " again");
    save_failed_ = false;
    delay_.written(now_ms);
  }

  enum class Outcome { kBound, kRefused, kNone };

  // One event through the lease state's rules, with the writers' lock held
  // only while it runs. What it did is counted for status (a saved lease
  // bound again is no new client).
  Outcome bind(const LeaseEvent& event, bool counted = true) {
    const Binding& b = event.lease.binding;
    const LeaseState before = read_leases();
    Commands commands(files_, log_, log_);
    commands.set_clock(&clock_);
    const int rc = commands.lease(event, options_.static_path);
    if (!log_) log_.clear();
    const LeaseState after = read_leases();
    const Lease* had = before.find(b);
    const Lease* has = after.find(b);
    if (event.action == LeaseEvent::kDel) {
      mine_.erase(b);
      if (had && !has) delay_.changed();
      return Outcome::kNone;
    }
    if (has) {
      mine_.insert(b);
      if (!had && counted) ++status_.bindings_made;
      if (!had || had->expires != has->expires) delay_.changed();
      for (const Lease& l : before.leases)
        if (!after.find(l.binding) && l.binding.mac != b.mac &&
            std::any_of(after.removed.begin(), after.removed.end(),
                        [&](const Lease& r) { return r.binding == l.binding; }))
          ++status_.evictions;
      return Outcome::kBound;
    }
    if (rc != kExitOk && table_full_without(b)) {
      ++status_.refusals;
      say("client " + binding_text(b) + (event.lease.hostname.empty() ? "" : " (" + event.lease.hostname + ")") +
          " is cut off: the table is full, and its ARP is dropped until a binding frees; raise max_bindings, or make "
          "the hosts that must never wait static ('arpfilterctl add')");
      return Outcome::kRefused;
    }
    return Outcome::kNone;
  }

  bool table_full_without(const Binding& b) {
    std::string text, error;
    size_t capacity = kDefaultMaxBindings;
    if (files_.read_max_bindings(&text) == 0) capacity = parse_max_bindings(text).value_or(kDefaultMaxBindings);
    if (files_.read_control(&text) != 0) return false;
    const std::optional<ModuleState> state = parse_listing(text, &error, capacity);
    return state && !state->contains(b) && state->full();
  }

  // The events first: a client refused is said so, never "bound" or
  // "renewed" as though it were.
  void apply(const Effect& e) {
    std::vector<std::string> refused;
    for (const LeaseEvent& event : e.events)
      if (bind(event) == Outcome::kRefused) refused.push_back(binding_text(event.lease.binding));
    for (const std::string& line : e.log) {
      const bool of_refused = std::any_of(refused.begin(), refused.end(), [&](const std::string& b) {
        for (const std::string& start : {"bound " + b, "renewed " + b})
          if (line.compare(0, start.size(), start) == 0 && (line.size() == start.size() || line[start.size()] == ' ' ||
                                                            line[start.size()] == ','))
            return true;
        return false;
      });
      if (!of_refused) say(line);
    }
  }

  void take(const uint8_t* frame, size_t length, const std::string& port, bool trusted) {
    DhcpMessage m;
    if (parse_dhcp_frame(frame, length, &m) != ParseResult::kOk) return;
    status_.last_event = clock_.boot_seconds();
    if (!trusted && is_server_reply(m.type)) ++status_.replies_refused;
    apply(state_.on_message(m, port, trusted, clock_.boot_seconds()));
  }

  std::vector<std::string> exempt_prefixes() {
    const ExemptSource source = find_exempt_ports(files_, options_.modprobe_dirs);
    if (source.from != status_.trust_from && !status_.trust_from.empty())
      say("trusted ports now from " + source.from + ": " + source.value);
    status_.trust_from = source.from;
    std::vector<std::string> prefixes;
    for (const std::string& p : parse_exempt_ports(source.value))
      if (!p.empty()) prefixes.push_back(p);
    return prefixes;
  }

  // The trusted names that are no port of the bridge, or the exempt prefixes
  // if no port has one.
  std::vector<std::string> absent_trusted(const std::vector<std::string>& names, const std::vector<std::string>& prefixes) {
    std::vector<std::string> absent;
    if (!options_.trusted.empty()) {
      for (const std::string& t : options_.trusted)
        if (std::find(names.begin(), names.end(), t) == names.end()) absent.push_back(t);
      return absent;
    }
    // Of the exempt prefixes, a device has one or two: only none at all is amiss.
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return is_trusted(n, {}, prefixes); }))
      for (const std::string& p : prefixes) absent.push_back(p + "*");
    return absent;
  }

  void nag(const std::vector<std::string>& absent, bool there) {
    const int64_t now = clock_.boot_seconds();
    const bool again = now - nagged_ >= kNagSeconds;
    if (!there) {
      if (!waiting_ || again) {
        say("bridge " + options_.bridge + " does not exist" + (waiting_ ? " yet" : "") +
            "; waiting for it (is the name right?)");
        nagged_ = now;
      }
      return;
    }
    if (absent.empty()) {
      if (!status_.absent.empty()) say("every trusted port is a port of bridge " + options_.bridge + " now");
      return;
    }
    if (absent != status_.absent || again) {
      say("warning: " +
          (options_.trusted.empty() ? "no port of bridge " + options_.bridge + " is one the module exempts (" +
                                          joined(absent) + "): no server reply is believed until one joins"
                                    : "trusted port " + joined(absent) + " is no port of bridge " + options_.bridge +
                                          ": no server reply is believed from it until it joins"));
      nagged_ = now;
    }
  }

  // Once a second: the bridge's ports as they are now, the leases that
  // ended, and what the sockets dropped.
  void tick() {
    std::vector<std::string> names;
    const bool there = bridge_ports(options_.sys_net, options_.bridge, &names);
    if (there && waiting_ && ticked_) say("bridge " + options_.bridge + " is there");
    if (options_.trusted.empty()) {
      prefixes_ = exempt_prefixes();
    } else {
      status_.trust_from = "--trusted";
    }
    const std::vector<std::string> absent = absent_trusted(names, prefixes_);
    nag(absent, there);
    waiting_ = !there;
    ticked_ = true;
    status_.bridge_present = there;
    status_.trusted = options_.trusted.empty() ? prefixes_ : options_.trusted;
    status_.absent = absent;
    for (auto it = ports_.begin(); it != ports_.end();) {
      if (std::find(names.begin(), names.end(), it->first) == names.end()) {
        say("port " + it->first + " left the bridge");
        it = ports_.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& name : names) {
      Port& port = ports_[name];
      port.name = name;
      const bool trusted = is_trusted(name, options_.trusted, prefixes_);
      // A port of the same name may be another interface by now.
      const bool fresh = port.socket.fd() < 0 || static_cast<int>(if_nametoindex(name.c_str())) != port.socket.ifindex();
      if (fresh) {
        port.socket.close();
        const long err = port.socket.open(name);
        if (err < 0) {
          if (!port.failed) say("cannot watch port " + name + ": " + std::strerror(static_cast<int>(-err)));
          port.failed = true;
          continue;
        }
        port.failed = false;
        port.trusted = trusted;
        say("watching port " + name + (trusted ? " (trusted)" : ""));
      } else if (port.trusted != trusted) {
        port.trusted = trusted;
        say("port " + name + (trusted ? " is trusted now" : " is no longer trusted"));
      }
      uint64_t dropped = 0;
      if (port.socket.drops_to_tell(clock_.boot_seconds(), &dropped))
        say("port " + name + ": " + std::to_string(dropped) + " DHCP frames dropped by the socket (no room)");
    }
    apply(state_.expire(read_leases(), clock_.boot_seconds()));
    if (delay_.due(clock_.boot_ms())) save();
    write_status();
  }

  void write_status() {
    if (options_.status_dir.empty()) return;
    const std::string text = format_snooper_status(status_);
    if (text == status_written_) return;
    mkdir(options_.status_dir.c_str(), 0755);
    if (replace_file(snooper_status_path(options_.status_dir, options_.bridge), text) == 0) status_written_ = text;
  }

  const SnoopOptions& options_;
  ModuleFiles& files_;
  std::ostream& log_;
  const Clock& clock_;
  const std::string boot_id_ = read_boot_id();
  SnoopState state_;
  std::map<std::string, Port> ports_;
  std::vector<std::string> prefixes_;
  bool waiting_ = false, ticked_ = false;
  int64_t nagged_ = INT64_MIN / 2;
  // The bindings this snooper made: what it saves of the lease state, which
  // the lease script or another bridge's snooper may share.
  std::set<Binding, BindingOrder> mine_;
  WriteDelay delay_;
  bool save_failed_ = false;
  SnooperStatus status_;
  std::string status_written_;
};

}  // namespace

bool is_trusted(const std::string& port, const std::vector<std::string>& trusted,
                const std::vector<std::string>& exempt_prefixes) {
  if (!trusted.empty()) return std::find(trusted.begin(), trusted.end(), port) != trusted.end();
  for (const std::string& p : exempt_prefixes)
    if (!p.empty() && port.compare(0, p.size(), p) == 0) return true;
  return false;
}

std::string check_snoop_options(const SnoopOptions& options) {
  const auto bad = [](const std::string& name) {
    return name.empty() || name.size() >= IFNAMSIZ || name.find_first_of(", \t\n/") != std::string::npos ||
           name == "." || name == "..";
  };
  if (options.bridge.empty()) return "arpfilterctl snoop: a BRIDGE is required (but with --restore-only)";
  if (bad(options.bridge))
    return "arpfilterctl snoop: " + quoted(options.bridge) + " is no interface name (one bridge a snooper)";
  for (const std::string& t : options.trusted)
    if (bad(t))
      return "arpfilterctl snoop: trusted port " + quoted(t) + " is no interface name; name each port with its own "
             "--trusted (in ARP_FILTER_SNOOP_TRUSTED, separated by spaces)";
  if (options.write_delay_seconds < 0) return "arpfilterctl snoop: the write delay is a number of seconds, 0 or more";
  return "";
}

int run_snoop(const SnoopOptions& options, ModuleFiles& files, std::ostream& log, const Clock& clock) {
  if (options.restore_only && options.bridge.empty()) {
    // At boot, before the filter is switched on: every bridge's that has saved leases.
    for (const std::string& bridge : saved_bridges(options.state_dir)) {
      SnoopOptions one = options;
      one.bridge = bridge;
      if (check_snoop_options(one).empty()) Snooper(one, files, log, clock).run();
    }
    return kExitOk;
  }
  const std::string bad = check_snoop_options(options);
  if (!bad.empty()) {
    log << bad << std::endl;
    return kExitUsage;
  }
  return Snooper(options, files, log, clock).run();
}

int run_snoop(const SnoopOptions& options, ModuleFiles& files, std::ostream& log) {
  const SystemClock clock;
  return run_snoop(options, files, log, clock);
}

}  // namespace snoop
}  // namespace ctl
