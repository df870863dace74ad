// arpfilterctl lease and expire-leases: the lease script's events and the
// timer's unbinding of ended leases, under the seniority rule of lease_state.h.
#include <errno.h>

#include <cstring>

#include "ctl/commands/commands.h"
#include "ctl/leases/lease_script.h"
#include "ctl/model/apply_plan.h"
#include "ctl/model/bindings_file.h"

namespace ctl {

// Handles one event under the lock: gather the static bindings, plan against the listing and the
// lease state, run the steps, then save the leases that hold.
int Commands::lease(const LeaseEvent& event, const std::string& static_path) {
  if (!lock_for_writing()) return kExitError;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  std::vector<Binding> statics;
  std::string text;
  const long err = read_whole_file(static_path, &text, 1 << 20);
  FileProblems problems;
  // An empty result with err at 0 means the file was read but has errors, which is how the warning
  // below picks its words. A missing file just means no static bindings, and in no case does the
  // event stop here.
  const std::optional<BindingsFile> file = err == 0 ? parse_bindings_file(static_path, text, &problems) : std::nullopt;
  if (file)
    statics = file->bindings;
  else if (err != -ENOENT)
    err_ << "arpfilterctl: warning: cannot read the static bindings in " << static_path << " ("
         << (err < 0 ? std::strerror(static_cast<int>(-err)) : "errors; 'arpfilterctl check' shows them")
         << "); only the module's bindings that are no lease are kept as static\n";

  // Kept unchanged to the end, so that the lease state file is rewritten only if the event altered
  // something.
  const LeaseState before = read_leases();
  const LeasePlan plan = plan_lease(*state, before, statics, event, now_seconds());
  for (const Lease& l : plan.expired) say_expired(l);
  if (plan.evicted)
    err_ << "arpfilterctl: lease " << lease_text(event.lease) << ": the table is full; removing the newest lease "
         << "binding never renewed, " << lease_text(*plan.evicted) << "\n";
  ModuleState now = *state;
  bool ok = true;
  // The first failed step ends the run, since later ones were planned on its result; now still
  // tells what the module last showed.
  for (const Step& step : plan.steps) {
    if (!run_step(step, after_step(now, step), &now)) {
      ok = false;
      break;
    }
  }
  // What the module holds now decides, whether or not every step ran.
  LeaseState next = current_leases(plan.next, now, statics);
  if (!(next == before) && !write_leases(next)) ok = false;
  // Tested after the steps and the lease state are done, so whatever the plan cleared away stays
  // cleared even when the new lease gets no place.
  if (plan.refused) {
    if (plan.next.leases.empty())
      err_ << "arpfilterctl: lease " << lease_text(event.lease) << " refused: all " << state->capacity
           << " bindings are static\n";
    else
      err_ << "arpfilterctl: lease " << lease_text(event.lease) << " refused: the table is full, and each of its "
           << plan.next.leases.size() << " lease bindings has renewed (bound before this one, they keep their place)\n";
    return kExitError;
  }
  return ok ? kExitOk : kExitError;
}

void Commands::say_expired(const Lease& l) {
  // Both values are boot clock seconds: an end at 940 seen at 1000 reads "60 s ago".
  err_ << "arpfilterctl: the lease of " << lease_text(l) << " ended " << (now_seconds() - l.expires)
       << " s ago; its binding removed\n";
}

// *state is both the table planned from and, after each step, the listing read back, so callers go
// on with what is left.
bool Commands::expire_ended(ModuleState* state, const std::vector<Binding>& statics) {
  const LeaseState before = read_leases();
  const LeasePlan plan = plan_expiry(*state, before, statics, now_seconds());
  // Nothing to do needs two proofs: no lease has ended, and expiry takes no entry off the removed
  // list. If matching to the table leaves 3 entries there and expiry leaves 2, the file is still
  // written, though no lease ended.
  if (plan.expired.empty() && plan.next.removed.size() == current_leases(before, *state, statics).removed.size())
    return true;
  bool ok = true;
  size_t done = 0;
  for (const Step& step : plan.steps) {
    if (!run_step(step, after_step(*state, step), state)) {
      ok = false;
      break;
    }
    // Relies on the plan giving one step for each expired lease, in the same order; each is
    // announced only once its binding is gone.
    say_expired(plan.expired[done++]);
  }
  // Also runs after a failed step: matching against *state keeps the leases whose bindings are
  // still there for a later try.
  if (!write_leases(current_leases(plan.next, *state, statics))) ok = false;
  return ok;
}

int Commands::expire_leases() {
  // Once a minute: without an ended lease, not even the lock is taken.
  const LeaseState leases = read_leases();
  const int64_t now = now_seconds();
  bool any = false;
  for (const Lease& l : leases.leases) any = any || lease_ended(l, now);
  // Entries on the removed list run out as well, and clearing them is reason enough to go on.
  for (const Lease& l : leases.removed) any = any || lease_ended(l, now);
  if (!any) return kExitOk;
  if (!lock_for_writing()) return kExitError;
  long absent = 0;
  std::optional<ModuleState> state = read_state(&absent);
  // Without the module there is no binding to take away, so the timer's run counts as a success
  // and says nothing.
  if (absent == -ENOENT) return kExitOk;
  if (!state) return kExitError;
  return expire_ended(&*state, {}) ? kExitOk : kExitError;
}

}  // namespace ctl
