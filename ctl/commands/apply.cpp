// arpfilterctl check, diff and apply: a bindings file read and checked, the
// plan it makes shown, or run.
#include <vector>

#include "ctl/commands/bindings_input.h"
#include "ctl/commands/commands.h"

namespace ctl {
namespace {

// An absent file.filter is a third answer beside on and off: the file says nothing of the switch.
std::string filter_words(const BindingsFile& file) {
  if (!file.filter) return "switch left as it is";
  return *file.filter ? "filter on" : "filter off";
}

}  // namespace

// Takes no lock, since nothing is written; the module is asked only for the size the file is held
// to. A warning leaves the exit status at 0.
int Commands::check(const std::string& path) {
  std::string text;
  const std::optional<BindingsLimit> limit = bindings_limit();
  if (!limit) return kExitError;
  const std::optional<BindingsFile> file = load_bindings_file(path, false, err_, &text, *limit);
  if (!file) return kExitError;
  out_ << file_name(path) << ": " << file->bindings.size() << " binding" << (file->bindings.size() == 1 ? "" : "s")
       << ", " << filter_words(*file) << "\n";
  // The first test asks whether the file names the switch at all, the second what it says, so the
  // optional is not read while empty.
  if (file->filter && *file->filter && file->bindings.empty())
    err_ << "arpfilterctl: warning: " << file_name(path)
         << " switches the filter on with no bindings: every ARP frame the bridge forwards would be dropped\n";
  return kExitOk;
}

int Commands::diff(const std::string& path) {
  // Exit 1 is "differs", so what cannot be read is 2, as diff(1) has it.
  std::string text;
  // No lock and no unbinding of ended leases here, unlike apply: the answer is a snapshot, and
  // another command may change the table right after it.
  const std::optional<BindingsLimit> limit = bindings_limit();
  if (!limit) return kExitUsage;
  const std::optional<BindingsFile> file = load_bindings_file(path, false, err_, &text, *limit);
  if (!file) return kExitUsage;
  const std::optional<ModuleState> state = read_state();
  if (!state) return kExitUsage;
  LeaseState kept;
  // The lease bindings that stay are part of what is wanted, so they do not count as differences.
  // The lease state in kept is needed only by apply and is dropped here.
  const std::vector<Step> steps = plan_file(*state, read_leases(), *file, &kept);
  for (const Step& step : steps) out_ << describe(step) << "\n";
  return steps.empty() ? kExitOk : kExitError;
}

int Commands::apply(const std::string& path) {
  std::string text;
  const std::optional<BindingsLimit> limit = bindings_limit();
  if (!limit) return kExitError;
  // The file is read and checked before the lock is taken, so a bad file holds up no other writer
  // and leaves the module untouched.
  const std::optional<BindingsFile> file = load_bindings_file(path, true, err_, &text, *limit);
  if (!file || !lock_for_writing()) return kExitError;
  std::optional<ModuleState> state = read_state();
  // Unbinds ended leases first and brings *state up to date, so the plan below starts from the
  // table as it then stands.
  if (!state || !expire_ended(&*state, file->bindings)) return kExitError;
  const std::string name = file_name(path);
  // Read after expire_ended, which may have rewritten the lease state file.
  const LeaseState leases_before = read_leases();
  LeaseState leases;
  const std::vector<Step> steps = plan_file(*state, leases_before, *file, &leases);
  int added = 0, removed = 0;
  std::vector<std::string> removed_names;
  // Follows the module through the steps: run_step replaces it with each listing read back, and
  // the next step's expected listing is worked out from it.
  ModuleState now = *state;
  for (const Step& step : steps) {
    // An add to a full table would replace the oldest binding, which may be one to keep.
    const bool full = step.kind == Step::kAdd && now.full();
    if (full) err_ << "arpfilterctl: the module holds " << now.capacity << " bindings before '" << describe(step) << "'\n";
    // A full table stops the run before the step is written. Nothing is rolled back: if A is
    // removed, B added and the add of C fails, the message counts 1 added and 1 removed, and the
    // lease state is matched to what the module holds at that point.
    if (full || !run_step(step, after_step(now, step), &now)) {
      err_ << "arpfilterctl: " << name << ": stopped after " << added << " added and " << removed << " removed\n";
      write_leases(current_leases(leases_before, now, file->bindings));
      return kExitError;
    }
    // A true comparison adds 1. Steps that turn the switch count as neither, so a plan of only
    // such a step reports 0 added, 0 removed.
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
  // Leases that did not change are not written again; a failed write ends the command before the
  // file is recorded as applied.
  if (!(leases_after.leases == leases_before.leases) && !write_leases(leases_after)) return kExitError;
  warn_if_all_dropped(now);
  // Standard input has no path that a later save could compare with, so it is not recorded.
  if (path != "-") remember(path, text, "applied");
  return kExitOk;
}

}  // namespace ctl
