#include "ctl/leases/lease_state.h"

#include <algorithm>
#include <cstdint>

namespace ctl {
namespace {

bool contains(const std::vector<Binding>& list, const Binding& b) {
  return std::find(list.begin(), list.end(), b) != list.end();
}

// The lowest-ranked lease binding (lease_state.h): the newest never renewed,
// else, where renewed ones may go too (room for a static binding), the newest.
// Newest first, not oldest: against a flood of fake clients the fakes push out
// each other, and a client bound before it stays, renewed yet or not. A real
// newcomer in the flood is bound again, renewed, at its first renewal.
std::vector<Lease>::iterator lowest_ranked(std::vector<Lease>& leases, bool renewed_too) {
  for (auto it = leases.end(); it != leases.begin();)
    if (!(--it)->renewed) return it;
  return renewed_too && !leases.empty() ? leases.end() - 1 : leases.end();
}

// A known lease told again with a later end: the client renewed it (the
// server's start tells every lease with the end its file has), unless the
// teller judged that itself.
bool renews(const Lease& known, const LeaseEvent& told) {
  if (told.renewal_judged) return told.lease.renewed;
  return known.expires > kExpiryNever && told.lease.expires > known.expires;
}

void remember_removed(std::vector<Lease>& removed, const Lease& l) {
  removed.push_back(l);
  if (removed.size() > kMaxRemovedLeases) removed.erase(removed.begin());
}

std::vector<Lease>::iterator find_in(std::vector<Lease>& list, const Binding& b) {
  return std::find_if(list.begin(), list.end(), [&](const Lease& l) { return l.binding == b; });
}

}  // namespace

bool lease_ended(const Lease& l, int64_t now) { return now != kNoClock && l.expires > kExpiryNever && l.expires < now; }

const Lease* LeaseState::find(const Binding& b) const {
  for (const Lease& l : leases)
    if (l.binding == b) return &l;
  return nullptr;
}


LeaseState current_leases(const LeaseState& state, const ModuleState& module, const std::vector<Binding>& statics) {
  LeaseState kept;
  for (const Lease& l : state.leases)
    if (module.contains(l.binding) && !contains(statics, l.binding)) kept.leases.push_back(l);
  for (const Lease& l : state.removed)
    if (!module.contains(l.binding) && !contains(statics, l.binding)) kept.removed.push_back(l);
  return kept;
}

namespace {

// plan_expiry, but for the lease of keep (an event's own, which is its news).
LeasePlan expire_all_but(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                         int64_t now, const Binding* keep) {
  auto ends = [&](const Lease& l) { return lease_ended(l, now) && !(keep && l.binding == *keep); };
  LeasePlan plan;
  plan.next = current_leases(state, module, statics);
  std::vector<Lease>& leases = plan.next.leases;
  for (auto it = leases.begin(); it != leases.end();) {
    if (ends(*it)) {
      plan.expired.push_back(*it);
      plan.steps.push_back(Step{Step::kRemove, it->binding});
      it = leases.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<Lease>& removed = plan.next.removed;
  removed.erase(std::remove_if(removed.begin(), removed.end(), ends), removed.end());
  return plan;
}

}  // namespace

LeasePlan plan_expiry(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                      int64_t now) {
  return expire_all_but(module, state, statics, now, nullptr);
}

LeasePlan plan_lease(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                     const LeaseEvent& event) {
  return plan_lease(module, state, statics, event, kNoClock);
}

LeasePlan plan_lease(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                     const LeaseEvent& event, int64_t clock) {
  const Binding& b = event.lease.binding;
  LeasePlan plan = expire_all_but(module, state, statics, clock, event.action == LeaseEvent::kEnd ? nullptr : &b);
  if (event.action == LeaseEvent::kEnd) return plan;
  ModuleState now = module;
  for (const Step& step : plan.steps) now = after_step(now, step);
  std::vector<Lease>& leases = plan.next.leases;
  auto run = [&](const Step& step) {
    plan.steps.push_back(step);
    now = after_step(now, step);
  };
  std::vector<Lease>& removed = plan.next.removed;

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
      if (!event.lease.port.empty()) l.port = event.lease.port;
      if (renews(l, event)) l.renewed = true;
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
    lease.renewed = was->renewed || renews(*was, event);
    if (lease.hostname.empty()) lease.hostname = was->hostname;
    removed.erase(was);
  }
  if (now.full()) {
    const auto first = lowest_ranked(leases, false);
    if (first == leases.end()) {
      plan.refused = true;
      // Every lease binding renewed: its renewal, later, is a renewal still.
      if (was_removed || !leases.empty()) remember_removed(removed, lease);
      return plan;
    }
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
  const size_t room = module.capacity - std::min(file_bindings.size(), module.capacity);
  while (kept.leases.size() > room) give_up_lease_for_static(&kept);
  return kept;
}

std::optional<Lease> give_up_lease_for_static(LeaseState* current) {
  const auto first = lowest_ranked(current->leases, true);
  if (first == current->leases.end()) return std::nullopt;
  const Lease given_up = *first;
  remember_removed(current->removed, given_up);
  current->leases.erase(first);
  return given_up;
}

}  // namespace ctl
