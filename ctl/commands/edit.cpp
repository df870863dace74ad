// arpfilterctl on, off, add, del and flush: one change each, under the lock.
#include <algorithm>

#include "ctl/commands/commands.h"
#include "ctl/leases/lease_script.h"
#include "ctl/model/apply_plan.h"

namespace ctl {

int Commands::set_filter(bool on) {
  if (!lock_for_writing()) return kExitError;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  // The switch stands as asked already: no write and no message, so the command can be repeated
  // freely.
  if (state->enabled == on) return kExitOk;
  const Step step{on ? Step::kOn : Step::kOff, {}};
  // Starts out empty and is filled by run_step, so it may be read only after that returned true.
  ModuleState now;
  if (!run_step(step, after_step(*state, step), &now)) return kExitError;
  warn_if_all_dropped(now);
  return kExitOk;
}

int Commands::add(const Binding& b, bool replace_oldest) {
  if (!lock_for_writing()) return kExitError;
  std::optional<ModuleState> state = read_state();
  // Ended leases go first: they may free the place this binding needs, and a pair held only by an
  // ended lease is then added anew below instead of being found bound.
  if (!state || !expire_ended(&*state, {})) return kExitError;
  const LeaseState leases_before = current_leases(read_leases(), *state, {});
  LeaseState leases = leases_before;
  if (state->contains(b)) {
    const auto it = std::find_if(leases.leases.begin(), leases.leases.end(), [&](const Lease& l) { return l.binding == b; });
    // Bound but in no lease means the pair is static already, which is what was asked, hence exit
    // 0.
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
  // Taken before any step and kept, since the messages at the end need to know how the table stood
  // at the start.
  const bool full = state->full();
  // A static binding outranks every lease: in a full table a lease binding makes room (lease_state.h).
  const std::optional<Lease> given_up = full ? give_up_lease_for_static(&leases) : std::nullopt;
  // A full table has three ways on: a lease gives up its place, --replace-oldest lets the module
  // push out its last listed binding, or the add is refused before anything is written. The lease
  // is tried first, so the option costs no static binding while a lease can make room.
  if (full && !given_up && !replace_oldest) {
    err_ << "arpfilterctl: the module holds " << state->capacity << " bindings, its limit, all static; remove one "
         << "first, or give --replace-oldest to replace the oldest, " << binding_text(state->bindings.back()) << "\n";
    return kExitError;
  }
  const std::string warning = mac_warning(b.mac);
  if (!warning.empty()) err_ << "arpfilterctl: warning: " << warning << "\n";
  ModuleState now = *state;
  // With 50 places all taken, the removal leaves 49 and the add makes 50 again, so no other
  // binding is pushed out.
  if (given_up) {
    const Step make_room{Step::kRemove, given_up->binding};
    if (!run_step(make_room, after_step(now, make_room), &now)) {
      // The lease may still be bound when its removal failed, so the list from before it was given
      // up is matched against the table.
      write_leases(current_leases(leases_before, now, {}));
      return kExitError;
    }
  }
  const Step step{Step::kAdd, b};
  // When --replace-oldest is in use, this add goes to a full table, so after_step must foresee the
  // binding that drops out or run_step will report a mismatch.
  const bool ok = run_step(step, after_step(now, step), &now);
  // Done even when the add failed: the lease's binding is gone by then, and both the lease state
  // and the user have to learn of it.
  if (given_up) {
    write_leases(current_leases(leases, now, {}));
    out_ << "the table was full; removed the newest " << (given_up->renewed ? "lease binding (every one renewed), " :
                                                                               "lease binding never renewed, ")
         << lease_text(*given_up) << "\n";
  }
  if (!ok) return kExitError;
  // state is still the listing from before the add, so its last entry names the binding that was
  // replaced; now no longer holds it.
  if (full && !given_up) out_ << "replaced the oldest binding, " << binding_text(state->bindings.back()) << "\n";
  return kExitOk;
}

int Commands::remove(const Binding& b) {
  if (!lock_for_writing()) return kExitError;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitError;
  // Removing a pair that is not bound is told but exits 0, since the table is already as wanted.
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
  // One command empties the table, so a single listing is checked afterwards, however many
  // bindings there were.
  const Step step{Step::kFlush, {}};
  ModuleState now;
  if (!run_step(step, after_step(*state, step), &now)) return kExitError;
  // Emptying the table leaves the switch alone, so a filter that is on may now drop everything.
  warn_if_all_dropped(now);
  return kExitOk;
}

}  // namespace ctl
