#include "ctl/snoop/snoop_command.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "ctl/commands/commands.h"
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

int64_t monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Port {
  std::string name;
  PortSocket socket;
  bool trusted = false;
  bool failed = false;  // its socket could not be had (said once)
};

class Snooper {
 public:
  Snooper(const SnoopOptions& options, ModuleFiles& files, std::ostream& log)
      : options_(options), files_(files), log_(log) {}

  int run() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    state_.restore(read_leases());
    say("watching bridge " + options_.bridge + "; trusted ports: " +
        (options_.trusted.empty() ? "those the module exempts" : joined(options_.trusted)));
    tick();
    int64_t next_tick = monotonic_ms() + kTickMs;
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
      const int64_t wait = std::max<int64_t>(0, next_tick - monotonic_ms());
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
        for (int k = 0; k < kFramesPerTurn; ++k) {
          size_t length = 0;
          const long got = polled[i]->socket.receive(&frame, &length);
          if (got <= 0) break;
          if (length > 0) take(frame.data(), length, polled[i]->name, polled[i]->trusted);
        }
      }
      if (monotonic_ms() >= next_tick) {
        tick();
        next_tick = monotonic_ms() + kTickMs;
      }
    }
    say("stopped; the lease bindings stay until their leases end");
    return kExitOk;
  }

 private:
  static std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : ", ") + w;
    return s.empty() ? "none" : s;
  }

  void say(const std::string& line) { log_ << "arpfilterctl snoop: " << line << std::endl; }

  LeaseState read_leases() {
    std::string text;
    return read_whole_file(files_.lease_state_path(), &text, kMaxLeaseStateBytes) == 0 ? parse_lease_state(text) : LeaseState{};
  }

  void apply(const Effect& e) {
    for (const std::string& line : e.log) say(line);
    for (const LeaseEvent& event : e.events) {
      // One command an event, so the writers' lock is held only while it runs.
      Commands commands(files_, log_, log_);
      commands.lease(event, options_.static_path);
    }
  }

  void take(const uint8_t* frame, size_t length, const std::string& port, bool trusted) {
    DhcpMessage m;
    if (parse_dhcp_frame(frame, length, &m) != ParseResult::kOk) return;
    apply(state_.on_message(m, port, trusted, static_cast<int64_t>(time(nullptr))));
  }

  std::vector<std::string> exempt_prefixes() {
    std::string text;
    const long err = files_.read_exempt_ports(&text);
    return parse_exempt_ports(err == 0 ? text : kBuiltInExemptPorts);
  }

  // Once a second: the bridge's ports as they are now, the leases that
  // ended, and what the sockets dropped.
  void tick() {
    std::vector<std::string> names;
    const bool there = bridge_ports(options_.sys_net, options_.bridge, &names);
    if (!there && !waiting_) say("waiting for bridge " + options_.bridge + " to appear");
    if (there && waiting_ && ticked_) say("bridge " + options_.bridge + " is there");
    waiting_ = !there;
    ticked_ = true;
    const std::vector<std::string> prefixes = options_.trusted.empty() ? exempt_prefixes() : std::vector<std::string>{};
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
      const bool trusted = is_trusted(name, options_.trusted, prefixes);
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
      if (port.socket.drops_to_tell(monotonic_ms() / 1000, &dropped))
        say("port " + name + ": " + std::to_string(dropped) + " DHCP frames dropped by the socket (no room)");
    }
    apply(state_.expire(read_leases(), static_cast<int64_t>(time(nullptr))));
  }

  const SnoopOptions& options_;
  ModuleFiles& files_;
  std::ostream& log_;
  SnoopState state_;
  std::map<std::string, Port> ports_;
  bool waiting_ = false, ticked_ = false;
};

}  // namespace

bool is_trusted(const std::string& port, const std::vector<std::string>& trusted,
                const std::vector<std::string>& exempt_prefixes) {
  if (!trusted.empty()) return std::find(trusted.begin(), trusted.end(), port) != trusted.end();
  for (const std::string& p : exempt_prefixes)
    if (!p.empty() && port.compare(0, p.size(), p) == 0) return true;
  return false;
}

int run_snoop(const SnoopOptions& options, ModuleFiles& files, std::ostream& log) {
  return Snooper(options, files, log).run();
}

}  // namespace snoop
}  // namespace ctl
