#include "ctl/lease_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace ctl {
namespace {

bool contains(const std::vector<Binding>& list, const Binding& b) {
  return std::find(list.begin(), list.end(), b) != list.end();
}

std::optional<int64_t> parse_expiry(const std::string& s) {
  if (s == "-") return kExpiryUnknown;
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
}

// A lease never renewed goes before one renewed: a flood of fake clients that
// take a lease and never come back then pushes out only its own, however many
// more than the table holds, while a client that renews stays bound. Among
// equals the lease that ends first goes first, so the order does not hang on
// the order the server told them in (it tells its whole file at its start).
// An unknown end counts as the earliest, a lease that never ends as the
// latest; ties go by age.
int64_t end_rank(const Lease& l) {
  if (l.expires == kExpiryUnknown) return INT64_MIN;
  if (l.expires == kExpiryNever) return INT64_MAX;
  return l.expires;
}

bool goes_before(const Lease& a, const Lease& b) {
  if (a.renewed != b.renewed) return !a.renewed;
  return end_rank(a) < end_rank(b);
}

std::vector<Lease>::iterator first_to_go(std::vector<Lease>& leases) {
  return std::min_element(leases.begin(), leases.end(), goes_before);
}

// A known lease told again with a later end: the client renewed it. The
// server's start tells every lease with the end its file has.
bool renews(const Lease& known, const Lease& told) {
  return known.expires > kExpiryNever && told.expires > known.expires;
}

void remember_removed(std::vector<Lease>& removed, const Lease& l) {
  removed.push_back(l);
  if (removed.size() > kMaxRemovedLeases) removed.erase(removed.begin());
}

std::vector<Lease>::iterator find_in(std::vector<Lease>& list, const Binding& b) {
  return std::find_if(list.begin(), list.end(), [&](const Lease& l) { return l.binding == b; });
}

}  // namespace

const Lease* LeaseState::find(const Binding& b) const {
  for (const Lease& l : leases)
    if (l.binding == b) return &l;
  return nullptr;
}

std::string format_lease_state(const LeaseState& state) {
  std::string text =
      "# arpfilterctl's lease bindings, oldest first: [removed] MAC IPV4 EXPIRES HOSTNAME [renewed]\n";
  auto line = [](const Lease& l) {
    return binding_text(l.binding) + " " + (l.expires == kExpiryUnknown ? "-" : std::to_string(l.expires)) + " " +
           (l.hostname.empty() ? "-" : l.hostname) + (l.renewed ? " renewed" : "") + "\n";
  };
  for (const Lease& l : state.leases) text += line(l);
  for (const Lease& l : state.removed) text += "removed " + line(l);
  return text;
}

LeaseState parse_lease_state(const std::string& text) {
  LeaseState state;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const bool removed = line.compare(0, 8, "removed ") == 0;
    std::istringstream words(removed ? line.substr(8) : line);
    std::string mac, ip, expires, host, renewed, extra;
    if (!(words >> mac >> ip >> expires >> host) || (words >> renewed && renewed != "renewed") || (words >> extra))
      continue;
    std::string error;
    const std::optional<Binding> b = parse_binding(mac, ip, &error);
    const std::optional<int64_t> e = parse_expiry(expires);
    if (!b || !e) continue;
    const Lease l{*b, host == "-" ? "" : checked_hostname(host), *e, !renewed.empty()};
    if (removed) {
      if (find_in(state.removed, *b) == state.removed.end() && state.removed.size() < kMaxRemovedLeases)
        state.removed.push_back(l);
    } else if (!state.find(*b) && state.leases.size() < static_cast<size_t>(kMaxBindings)) {
      state.leases.push_back(l);
    }
  }
  return state;
}

std::string checked_hostname(const std::string& name) {
  if (name.size() > 253) return "";
  for (unsigned char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return "";
  return name;
}

LeaseState current_leases(const LeaseState& state, const ModuleState& module, const std::vector<Binding>& statics) {
  LeaseState kept;
  for (const Lease& l : state.leases)
    if (module.contains(l.binding) && !contains(statics, l.binding)) kept.leases.push_back(l);
  for (const Lease& l : state.removed)
    if (!module.contains(l.binding) && !contains(statics, l.binding)) kept.removed.push_back(l);
  return kept;
}

LeasePlan plan_lease(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                     const LeaseEvent& event) {
  LeasePlan plan;
  plan.next = current_leases(state, module, statics);
  std::vector<Lease>& leases = plan.next.leases;
  ModuleState now = module;
  auto run = [&](const Step& step) {
    plan.steps.push_back(step);
    now = after_step(now, step);
  };
  std::vector<Lease>& removed = plan.next.removed;
  const Binding& b = event.lease.binding;

  if (event.action == LeaseEvent::kDel) {
    const auto it = find_in(leases, b);
    if (it != leases.end()) {
      leases.erase(it);
      run(Step{Step::kRemove, b});
    }
    const auto gone = find_in(removed, b);
    if (gone != removed.end()) removed.erase(gone);
    return plan;
  }

  if (event.action == LeaseEvent::kOld) {
    // The server tells a lease's new address with "old": the MAC's earlier one is gone.
    for (auto it = leases.begin(); it != leases.end();) {
      if (it->binding.mac == b.mac && it->binding.ip != b.ip) {
        run(Step{Step::kRemove, it->binding});
        it = leases.erase(it);
      } else {
        ++it;
      }
    }
    removed.erase(std::remove_if(removed.begin(), removed.end(),
                                 [&](const Lease& l) { return l.binding.mac == b.mac && l.binding.ip != b.ip; }),
                  removed.end());
  }

  for (Lease& l : leases)
    if (l.binding == b) {
      // Told again: the binding keeps its age, the lease its news.
      if (!event.lease.hostname.empty()) l.hostname = event.lease.hostname;
      if (renews(l, event.lease)) l.renewed = true;
      l.expires = event.lease.expires;
      return plan;
    }
  // Bound, but not by a lease: a static binding, which a lease never takes over.
  if (now.contains(b)) return plan;

  Lease lease = event.lease;
  const auto was = find_in(removed, b);
  const bool was_removed = was != removed.end();
  if (was_removed) {
    // Removed to make room: a renewal binds it again, renewed, so that it goes
    // after every lease never renewed.
    lease.renewed = was->renewed || renews(*was, lease);
    if (lease.hostname.empty()) lease.hostname = was->hostname;
    removed.erase(was);
  }
  if (now.bindings.size() >= static_cast<size_t>(kMaxBindings)) {
    if (leases.empty()) {
      plan.refused = true;
      if (was_removed) remember_removed(removed, lease);
      return plan;
    }
    const auto first = first_to_go(leases);
    plan.evicted = *first;
    remember_removed(removed, *first);
    run(Step{Step::kRemove, first->binding});
    leases.erase(first);
  }
  run(Step{Step::kAdd, b});
  // A pair of the static file stays static, whoever bound it.
  if (!contains(statics, b)) leases.push_back(lease);
  return plan;
}

LeaseState leases_kept_by_apply(const LeaseState& state, const ModuleState& module,
                                const std::vector<Binding>& file_bindings) {
  LeaseState kept = current_leases(state, module, file_bindings);
  const size_t room = static_cast<size_t>(kMaxBindings) - std::min(file_bindings.size(), size_t{kMaxBindings});
  while (kept.leases.size() > room) {
    const auto first = first_to_go(kept.leases);
    remember_removed(kept.removed, *first);
    kept.leases.erase(first);
  }
  return kept;
}

}  // namespace ctl
