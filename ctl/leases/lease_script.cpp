#include "ctl/leases/lease_script.h"

#include <errno.h>

#include <cstring>
#include <ctime>

#include "ctl/model/bindings_file.h"
#include "ctl/commands/commands.h"

namespace ctl {
namespace {

std::optional<int64_t> seconds(const char* text) {
  if (!text || !*text || std::strlen(text) > 18 || std::strspn(text, "0123456789") != std::strlen(text))
    return std::nullopt;
  return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

}  // namespace

std::string lease_text(const Lease& l) {
  return binding_text(l.binding) + (l.hostname.empty() ? "" : " (" + l.hostname + ")");
}

LeaseArgs parse_lease_args(const std::vector<std::string>& words,
                           const std::function<const char*(const char*)>& getenv, int64_t now, LeaseEvent* event,
                           std::string* error) {
  if (words.empty()) {
    *error = "an action is required: add, old or del";
    return LeaseArgs::kBad;
  }
  const std::string& action = words[0];
  if (action == "add") event->action = LeaseEvent::kAdd;
  else if (action == "old") event->action = LeaseEvent::kOld;
  else if (action == "del") event->action = LeaseEvent::kDel;
  else return LeaseArgs::kIgnored;
  if (words.size() < 3 || words.size() > 4) {
    *error = "'" + action + "' takes MAC IP [HOSTNAME]";
    return LeaseArgs::kBad;
  }
  // A DHCPv6 lease: the filter judges IPv4 ARP only.
  if (words[2].find(':') != std::string::npos) return LeaseArgs::kIgnored;
  std::optional<Binding> b = parse_binding(words[1], words[2], error);
  if (!b) return LeaseArgs::kBad;
  event->lease = Lease{*b, words.size() == 4 ? checked_hostname(words[3]) : "", kExpiryUnknown};
  if (const auto at = seconds(getenv("DNSMASQ_LEASE_EXPIRES")))
    event->lease.expires = *at;
  else if (const auto left = seconds(getenv("DNSMASQ_TIME_REMAINING")))
    event->lease.expires = now + *left;
  return LeaseArgs::kEvent;
}

LeaseState Commands::read_leases() {
  std::string text;
  const long err = read_whole_file(files_.lease_state_path(), &text, 1 << 20);
  if (err < 0 && err != -ENOENT)
    err_ << "arpfilterctl: warning: " << files_.lease_state_path() << ": " << std::strerror(static_cast<int>(-err))
         << "; every binding taken for static\n";
  return err < 0 ? LeaseState{} : parse_lease_state(text);
}

bool Commands::write_leases(const LeaseState& state) {
  const long err = replace_file(files_.lease_state_path(), format_lease_state(state));
  if (err < 0)
    err_ << "arpfilterctl: " << files_.lease_state_path() << ": " << std::strerror(static_cast<int>(-err)) << "\n";
  return err == 0;
}

int Commands::lease(const LeaseEvent& event, const std::string& static_path) {
  if (!lock_for_writing()) return kExitError;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  std::vector<Binding> statics;
  std::string text;
  const long err = read_whole_file(static_path, &text, 1 << 20);
  FileProblems problems;
  const std::optional<BindingsFile> file = err == 0 ? parse_bindings_file(static_path, text, &problems) : std::nullopt;
  if (file)
    statics = file->bindings;
  else if (err != -ENOENT)
    err_ << "arpfilterctl: warning: cannot read the static bindings in " << static_path << " ("
         << (err < 0 ? std::strerror(static_cast<int>(-err)) : "errors; 'arpfilterctl check' shows them")
         << "); only the module's bindings that are no lease are kept as static\n";

  const LeaseState before = read_leases();
  const LeasePlan plan = plan_lease(*state, before, statics, event, now_seconds());
  for (const Lease& l : plan.expired) say_expired(l);
  if (plan.evicted)
    err_ << "arpfilterctl: lease " << lease_text(event.lease) << ": the table is full; removing the newest lease "
         << "binding never renewed, " << lease_text(*plan.evicted) << "\n";
  ModuleState now = *state;
  bool ok = true;
  for (const Step& step : plan.steps) {
    if (!run_step(step, after_step(now, step), &now)) {
      ok = false;
      break;
    }
  }
  // What the module holds now decides, whether or not every step ran.
  LeaseState next = current_leases(plan.next, now, statics);
  if (!(next == before) && !write_leases(next)) ok = false;
  if (plan.refused) {
    if (plan.next.leases.empty())
      err_ << "arpfilterctl: lease " << lease_text(event.lease) << " refused: all " << kMaxBindings
           << " bindings are static\n";
    else
      err_ << "arpfilterctl: lease " << lease_text(event.lease) << " refused: the table is full, and each of its "
           << plan.next.leases.size() << " lease bindings has renewed (bound before this one, they keep their place)\n";
    return kExitError;
  }
  return ok ? kExitOk : kExitError;
}

void Commands::say_expired(const Lease& l) {
  err_ << "arpfilterctl: the lease of " << lease_text(l) << " ended " << (now_seconds() - l.expires)
       << " s ago; its binding removed\n";
}

bool Commands::expire_ended(ModuleState* state, const std::vector<Binding>& statics) {
  const LeaseState before = read_leases();
  const LeasePlan plan = plan_expiry(*state, before, statics, now_seconds());
  if (plan.expired.empty() && plan.next.removed.size() == current_leases(before, *state, statics).removed.size())
    return true;
  bool ok = true;
  size_t done = 0;
  for (const Step& step : plan.steps) {
    if (!run_step(step, after_step(*state, step), state)) {
      ok = false;
      break;
    }
    say_expired(plan.expired[done++]);
  }
  if (!write_leases(current_leases(plan.next, *state, statics))) ok = false;
  return ok;
}

int Commands::expire_leases() {
  // Once a minute: without an ended lease, not even the lock is taken.
  const LeaseState leases = read_leases();
  const int64_t now = now_seconds();
  bool any = false;
  for (const Lease& l : leases.leases) any = any || lease_ended(l, now);
  for (const Lease& l : leases.removed) any = any || lease_ended(l, now);
  if (!any) return kExitOk;
  if (!lock_for_writing()) return kExitError;
  long absent = 0;
  std::optional<ModuleState> state = read_state(&absent);
  if (absent == -ENOENT) return kExitOk;
  if (!state) return kExitError;
  return expire_ended(&*state, {}) ? kExitOk : kExitError;
}

int64_t Commands::now_seconds() const {
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

}  // namespace ctl
