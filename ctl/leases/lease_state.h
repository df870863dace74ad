// Bindings that follow the DHCP server's leases. The tool remembers which of
// the module's bindings came from a lease (under /run: the server tells every
// lease again when it starts); every other binding is static, and a lease
// never pushes one out.
//
// Lease bindings rank by seniority: a lease renewed (its client came back for
// it) outranks one never renewed, and among equals the older binding the
// newer. In a full table a lease takes the place of the lowest-ranked lease
// binding never renewed, the newest of them; when every lease binding has
// renewed, the lease is refused. A client bound before a flood of fake ones,
// and renewing, is so never removed by it: the fakes push out each other.
// A static binding (the admin's add, the static file's apply) outranks every
// lease: it takes the place of the lowest-ranked lease binding, renewed or
// not. A lease whose recorded end has passed is unbound at the next event.
#ifndef ARP_FILTER_CTL_LEASE_STATE_H
#define ARP_FILTER_CTL_LEASE_STATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/model/apply_plan.h"
#include "ctl/model/binding.h"
#include "ctl/model/module_state.h"

namespace ctl {

constexpr const char kDefaultLeaseStatePath[] = "/run/arpfilterctl.leases";

// A lease's expiry, in seconds of the boot clock (files/clock.h): an end the
// server tells in wall clock time is taken to it as it is told.
constexpr int64_t kExpiryUnknown = -1;
constexpr int64_t kExpiryNever = 0;

struct Lease {
  Binding binding;
  std::string hostname;  // empty when unknown
  int64_t expires = kExpiryUnknown;
  // The client came back to the server for it since it was granted (the
  // server told it again with a later expiry): a live client, which a fake
  // one that took a lease and went is not.
  bool renewed = false;
  // The bridge port whose client's request the snooper saw bound it: only
  // that port's release or decline removes it. Empty: not known (the lease
  // script's leases).
  std::string port{};
  bool operator==(const Lease& o) const {
    return binding == o.binding && hostname == o.hostname && expires == o.expires && renewed == o.renewed &&
           port == o.port;
  }
};

struct LeaseState {
  std::vector<Lease> leases;  // bound, oldest first
  // Leases whose bindings were removed to make room, until they end (the
  // server's del): a renewal of one binds it again, as renewed.
  std::vector<Lease> removed;
  // The bound lease of b.
  const Lease* find(const Binding& b) const;
  bool operator==(const LeaseState& o) const { return leases == o.leases && removed == o.removed; }
};

// At most this many removed leases are kept, the oldest forgotten first (dnsmasq
// holds 1000 leases unless dhcp-lease-max says more).
constexpr size_t kMaxRemovedLeases = 1024;
// The most the state file holds: a line of at most 320 bytes (a hostname's
// 253 among them) for each lease of the largest table and each removed one.
constexpr size_t kMaxLeaseStateBytes = (size_t{kMostBindings} + kMaxRemovedLeases) * 320;

// One line a lease, "MAC IPV4 EXPIRES HOSTNAME" ('-' for an unknown expiry or
// host name), the word "renewed" after a renewal and "on PORT" where the port
// is known, oldest first, after one comment line; a removed lease's line
// starts with "removed ". A line without a port (a file of before ports were
// kept) reads as a lease of no known port. EXPIRES is on the boot clock (the
// file goes with the boot), which the comment line says.
std::string format_lease_state(const LeaseState& state);
// Lines that do not read back are skipped: the file is the tool's own, and a
// lease it forgets is told again at the server's next start. A file whose
// comment line does not say the boot clock (written before the ends moved to
// it) has wall clock ends: wall_minus_boot (clock.h) takes them to the boot
// clock.
LeaseState parse_lease_state(const std::string& text, int64_t wall_minus_boot = 0);

// A host name as the server passed it, if it is one (letters, digits, '-',
// '_' and '.'; at most 253 bytes); otherwise none is kept.
std::string checked_hostname(const std::string& name);

struct LeaseEvent {
  // kEnd: the lease state's leases ended by now are unbound, as the lease
  // state has them when the event is applied (a renewal written meanwhile
  // stands); the lease's binding names which end was seen.
  enum Action { kAdd, kOld, kDel, kEnd } action;
  Lease lease;
  // Set when the teller judged whether this is a renewal (lease.renewed):
  // the snooper, which knows when the binding was made and counts only one
  // at half the lease or later. Else a later end is a renewal.
  bool renewal_judged = false;
};

struct LeasePlan {
  std::vector<Step> steps;  // to run in order
  LeaseState next;          // the lease state once they ran
  // The lease binding that went first (lease_state.h's rule), removed to make room in a full table.
  std::optional<Lease> evicted;
  // Set when the lease is refused: every binding is static (next.leases
  // empty), or every lease binding has renewed.
  bool refused = false;
  // The lease bindings unbound because their end had passed, oldest first.
  std::vector<Lease> expired;
};

// No clock: nothing is taken for ended.
constexpr int64_t kNoClock = -1;

// Whether l's recorded end has passed at now (seconds of the boot clock).
bool lease_ended(const Lease& l, int64_t now);

// The leases of state that still name a binding of the module and are not in
// statics (the static file's bindings, which stay static whatever leases say),
// and its removed leases that are neither bound nor in statics.
LeaseState current_leases(const LeaseState& state, const ModuleState& module, const std::vector<Binding>& statics);

// What an event does, from the module's state and the lease state:
// add binds the pair (a lease for a pair bound already keeps its age); old
// does too, and replaces the MAC's other lease bindings; del removes the
// lease binding. add or old of a known lease (bound, or removed to make room)
// with a later expiry is a renewal: it updates the expiry, marks the lease
// renewed, and binds a removed one again. A pair in statics, or bound but not
// by a lease, is never removed.
// With now, the lease bindings ended at now are unbound first (plan.expired),
// and the removed leases ended are forgotten; the event's own lease is taken
// as told. Without, nothing is taken for ended.
LeasePlan plan_lease(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                     const LeaseEvent& event, int64_t now);
LeasePlan plan_lease(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                     const LeaseEvent& event);

// The lease bindings ended at now unbound (plan.expired, the steps), the
// removed leases ended forgotten: what a timer, status, apply and save do.
LeasePlan plan_expiry(const ModuleState& module, const LeaseState& state, const std::vector<Binding>& statics,
                      int64_t now);

// Room for a static binding in a full table: the lease binding of current
// (current_leases) that a static one pushes out by the rule above, moved to
// its removed leases; none when no lease is bound.
std::optional<Lease> give_up_lease_for_static(LeaseState* current);

// What apply of a static file leaves of the leases: the current ones that the
// file does not hold, those that go last (the rule above) where the file and
// they would be more than the table holds.
LeaseState leases_kept_by_apply(const LeaseState& state, const ModuleState& module,
                                const std::vector<Binding>& file_bindings);

}  // namespace ctl

#endif
