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

}  // namespace

const Lease* LeaseState::find(const Binding& b) const {
  for (const Lease& l : leases)
    if (l.binding == b) return &l;
  return nullptr;
}

std::string format_lease_state(const LeaseState& state) {
  std::string text = "# arpfilterctl's lease bindings, oldest first: MAC IPV4 EXPIRES HOSTNAME [renewed]\n";
  for (const Lease& l : state.leases)
    text += binding_text(l.binding) + " " + (l.expires == kExpiryUnknown ? "-" : std::to_string(l.expires)) + " " +
            (l.hostname.empty() ? "-" : l.hostname) + (l.renewed ? " renewed" : "") + "\n";
  return text;
}

LeaseState parse_lease_state(const std::string& text) {
  LeaseState state;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string mac, ip, expires, host, renewed, extra;
    if (!(words >> mac >> ip >> expires >> host) || (words >> renewed && renewed != "renewed") || (words >> extra))
      continue;
    std::string error;
    const std::optional<Binding> b = parse_binding(mac, ip, &error);
    const std::optional<int64_t> e = parse_expiry(expires);
    if (!b || !e || state.find(*b) || state.leases.size() >= static_cast<size_t>(kMaxBindings)) continue;
    state.leases.push_back(Lease{*b, host == "-" ? "" : checked_hostname(host), *e, !renewed.empty()});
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
  const Binding& b = event.lease.binding;

  if (event.action == LeaseEvent::kDel) {
    const auto it = std::find_if(leases.begin(), leases.end(), [&](const Lease& l) { return l.binding == b; });
    if (it != leases.end()) {
      leases.erase(it);
      run(Step{Step::kRemove, b});
    }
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
  }

  for (Lease& l : leases)
    if (l.binding == b) {
      // Told again: the binding keeps its age, the lease its news.
      if (!event.lease.hostname.empty()) l.hostname = event.lease.hostname;
      l.expires = event.lease.expires;
      if (event.lease.renewed) l.renewed = true;
      return plan;
    }
  // Bound, but not by a lease: a static binding, which a lease never takes over.
  if (now.contains(b)) return plan;

  if (now.bindings.size() >= static_cast<size_t>(kMaxBindings)) {
    if (leases.empty()) {
      plan.refused = true;
      return plan;
    }
    // A renewal of a pair removed to make room comes here too, and binds it
    // again: renewed, it goes after every lease never renewed.
    const auto first = first_to_go(leases);
    plan.evicted = *first;
    run(Step{Step::kRemove, first->binding});
    leases.erase(first);
  }
  run(Step{Step::kAdd, b});
  // A pair of the static file stays static, whoever bound it.
  if (!contains(statics, b)) leases.push_back(event.lease);
  return plan;
}

LeaseState leases_kept_by_apply(const LeaseState& state, const ModuleState& module,
                                const std::vector<Binding>& file_bindings) {
  LeaseState kept = current_leases(state, module, file_bindings);
  const size_t room = static_cast<size_t>(kMaxBindings) - std::min(file_bindings.size(), size_t{kMaxBindings});
  while (kept.leases.size() > room) kept.leases.erase(first_to_go(kept.leases));
  return kept;
}

}  // namespace ctl
