// arpfilterctl save [--if-unchanged] [FILE]: the static bindings and the
// switch written as a bindings file, an edited one kept by the service's stop.
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ctl/commands/bindings_input.h"
#include "ctl/commands/commands.h"
#include "ctl/files/applied_record.h"

namespace ctl {
namespace {

// The module's state less its lease bindings: what save writes.
ModuleState static_only(ModuleState state, const LeaseState& leases) {
  auto& list = state.bindings;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Binding& b) { return leases.find(b) != nullptr; }),
             list.end());
  return state;
}

}  // namespace

int Commands::save(const std::optional<std::string>& path, bool if_unchanged) {
  if (!path) {
    const std::optional<ModuleState> state = read_state();
    if (!state) return kExitError;
    out_ << format_bindings_file(static_only(*state, read_leases()));
    return kExitOk;
  }
  std::string target;
  long err = resolve_links(*path, &target);
  if (err < 0) {
    err_ << "arpfilterctl: " << *path << ": " << std::strerror(static_cast<int>(-err)) << "\n";
    return kExitError;
  }
  if (target == files_.control_path() || target == files_.stats_path() || target.rfind("/proc/", 0) == 0) {
    err_ << "arpfilterctl: " << *path << " is one of the module's files; save writes a bindings file (or, "
         << "without FILE, to standard output)\n";
    return kExitError;
  }
  const std::string kind = file_type_words(target);
  if (!kind.empty() && if_unchanged) {
    // Not the file last applied or saved either: left as it is, as an edited one.
    err_ << "arpfilterctl: " << *path << ": " << kind << ", not a bindings file; not saved over\n";
    return kExitOk;
  }
  if (!kind.empty()) {
    err_ << "arpfilterctl: " << *path << ": " << kind << ", not a bindings file; save replaces a regular file (or, "
         << "without FILE, writes to standard output)\n";
    return kExitError;
  }
  // Under the lock: what apply reads back is never a snapshot taken halfway
  // through another writer's commands.
  if (!lock_for_writing(true)) return kExitError;
  long state_err = 0;
  const std::optional<ModuleState> state = read_state(if_unchanged ? &state_err : nullptr);
  if (state_err == -ENOENT) {
    // The service's stop after the module went: there is nothing to save.
    err_ << "arpfilterctl: the arp_filter module is not loaded; nothing to save, " << *path << " left as it is\n";
    return kExitOk;
  }
  if (!state) return kExitError;
  // What is saved is the static bindings; an ended lease's goes first, as its lease did.
  ModuleState held = *state;
  if (!expire_ended(&held, {})) return kExitError;
  std::string now;
  const long read_err = read_whole_file(target, &now, kMaxFileBytes);
  if (read_err != 0 && read_err != -ENOENT) {
    err_ << "arpfilterctl: " << *path << ": " << file_error(target, read_err) << "; not saved over\n";
    return kExitError;
  }
  if (if_unchanged) {
    const Remembered r = compare_with_record(files_.applied_record_path(), target, now);
    if (read_err == -ENOENT && r != Remembered::kNever) {
      // Applied or saved since the boot, then deleted: deleted it stays.
      err_ << "arpfilterctl: " << *path << " was deleted since it was last applied or saved; not saved, so that "
           << "it stays deleted (save without --if-unchanged to write it)\n";
      return kExitOk;
    }
    if (read_err != -ENOENT && r != Remembered::kSame) {
      err_ << "arpfilterctl: " << *path
           << (r == Remembered::kChanged ? " changed since it was last applied or saved"
                                         : " was not applied or saved since the boot")
           << "; not saved over, so that its edits are kept (apply it, or save without --if-unchanged)\n";
      return kExitOk;
    }
  }
  const LeaseState leases = read_leases();
  const ModuleState saved = static_only(held, leases);
  std::vector<std::string> left_out;
  // An existing file keeps its comments and the order of its lines.
  const std::string text =
      read_err == -ENOENT ? format_bindings_file(saved) : update_bindings_file(*path, now, saved, &left_out);
  err = replace_file(target, text);
  if (err < 0) {
    err_ << "arpfilterctl: " << *path << ": " << std::strerror(static_cast<int>(-err)) << "\n";
    return kExitError;
  }
  for (const std::string& line : left_out) err_ << line << "\n";
  // The journal's record of what a stop saved.
  std::vector<std::string> names;
  for (auto it = saved.bindings.rbegin(); it != saved.bindings.rend(); ++it) names.push_back(binding_text(*it));
  const size_t lease_count = held.bindings.size() - saved.bindings.size();
  out_ << *path << ": saved " << saved.bindings.size() << " binding" << (saved.bindings.size() == 1 ? "" : "s")
       << (names.empty() ? "" : " (" + first_few(names) + ")") << ", " << (saved.enabled ? "filter on" : "filter off");
  if (lease_count > 0) out_ << "; " << lease_count << " lease binding" << (lease_count == 1 ? "" : "s") << " left out";
  out_ << "\n";
  remember(target, text, "saved");
  return kExitOk;
}

}  // namespace ctl
