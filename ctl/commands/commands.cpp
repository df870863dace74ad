// What every command shares: the writers' lock, the listing read and each
// step written and checked against it, the lease state, and the messages
// for what went wrong.
#include "ctl/commands/commands.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "ctl/files/applied_record.h"
#include "ctl/files/whole_file.h"
#include "ctl/model/apply_plan.h"

namespace ctl {
namespace {

// What differs between the listing expected and the one shown, in words.
std::string difference(const ModuleState& expected, const ModuleState& shown) {
  // Starts with what the listing shows, then adds a note for each mismatch: the switch, bindings
  // that are missing, and bindings that should not be there.
  std::string text = "the listing shows the switch " + std::string(shown.enabled ? "on" : "off") + " and " +
                     std::to_string(shown.bindings.size()) + " binding" + (shown.bindings.size() == 1 ? "" : "s");
  std::vector<std::string> notes;
  if (shown.enabled != expected.enabled) notes.push_back(std::string("expected the switch ") + (expected.enabled ? "on" : "off"));
  for (const Binding& b : expected.bindings)
    if (!shown.contains(b)) notes.push_back("without " + binding_text(b));
  for (const Binding& b : shown.bindings)
    if (!expected.contains(b)) notes.push_back("with " + binding_text(b) + ", not expected");
  // With no note so far, each binding of one list is in the other, so unequal lists are put down
  // to order: expected A, B and shown B, A. Order matters because the last binding listed is the
  // oldest, the one a full table gives up.
  if (notes.empty() && shown.bindings != expected.bindings) notes.push_back("in another order than expected");
  for (const std::string& n : notes) text += "; " + n;
  return text;
}

}  // namespace

bool Commands::systemd_booted() { return access("/run/systemd/system", F_OK) == 0; }

void Commands::say_file_error(const std::string& path, long err) {
  // Only for the control file does a missing path mean that the module is not loaded; for other
  // paths the plain error is said further down.
  if (err == -ENOENT && path == files_.control_path()) {
    err_ << "arpfilterctl: the arp_filter module is not loaded (" << path << " does not exist); load it with "
         << (systemd_ ? "'modprobe arp_filter', or with 'systemctl restart arp-filter', which also applies "
                        "/etc/arp_filter/bindings\n"
                      : "'modprobe arp_filter', or with '/etc/init.d/arp-filter restart', which also applies its "
                        "bindings file\n");
  } else if ((err == -EACCES || err == -EPERM) && path == files_.control_path()) {
    // The file's mode refuses an open (EACCES); the module refuses a write by
    // an opener without the capability (EPERM), root in a container included.
    err_ << "arpfilterctl: " << path << ": " << std::strerror(static_cast<int>(-err))
         << (err == -EPERM ? " (changing the filter needs CAP_NET_ADMIN)\n" : " (changing the filter needs root)\n");
  } else {
    err_ << "arpfilterctl: " << path << ": " << read_error_words(path, err) << "\n";
  }
}

void Commands::warn_if_all_dropped(const ModuleState& state) {
  // An empty table is not warned of where a DHCP snooper is configured. That lookup comes last, so
  // it is made only when the switch is on and the table empty.
  if (state.enabled && state.bindings.empty() && !snooper_configured(snooper_status_dir_, systemd_dir_))
    err_ << "arpfilterctl: warning: the filter is on with no bindings: every ARP frame the bridge forwards is "
            "dropped\n";
}

void Commands::say_write_error(const std::string& line, long result) {
  // The last character is cut off before quoting, so line has to be the whole command as it was
  // written, ending included.
  const std::string command = quoted(line.substr(0, line.size() - 1));
  // These two codes are taken as the module's answer to the command itself. Other negative results
  // are said as errors of the control file, and a count from zero up means that only part of the
  // line was taken.
  if (result == -EFAULT || result == -ENOSPC) {
    err_ << "arpfilterctl: the module refused " << command << " (" << std::strerror(static_cast<int>(-result))
         << ")\n";
  } else if (result < 0) {
    say_file_error(files_.control_path(), result);
  } else {
    err_ << "arpfilterctl: the module took " << result << " of the " << line.size() << " bytes of " << command
         << "\n";
  }
}

bool Commands::lock_for_writing(bool for_save) {
  const std::string path = files_.writer_lock_path();
  // The lock is kept in the member lock_, not in a local, so it stays held after this returns and
  // covers the caller's read, plan and writes.
  const long err = lock_.acquire(path, lock_wait_);
  if (err < 0) err_ << "arpfilterctl: " << writer_lock_error(path, err, lock_wait_, for_save) << "\n";
  return err == 0;
}

// Two reads make one state: the listing, and the table size the parser needs beside it. Callers
// get a complete state or nothing, with the reason already said, except for a missing module when
// absent is given.
std::optional<ModuleState> Commands::read_state(long* absent) {
  std::string text, error;
  const long err = files_.read_control(&text);
  // Only a missing control file is passed back in silence; other errors are said even when absent
  // is given.
  if (err == -ENOENT && absent) {
    *absent = err;
    return std::nullopt;
  }
  if (err < 0) {
    say_file_error(files_.control_path(), err);
    return std::nullopt;
  }
  const std::optional<size_t> capacity = module_capacity();
  if (!capacity) return std::nullopt;
  std::optional<ModuleState> state = parse_listing(text, &error, *capacity);
  if (!state) err_ << "arpfilterctl: " << files_.control_path() << " is not a listing this tool knows: " << error << "\n";
  return state;
}

std::optional<size_t> Commands::module_capacity() {
  std::string text;
  const long err = files_.read_max_bindings(&text);
  // The module runs without this parameter file, so its absence is an answer, not an error.
  if (err == -ENOENT) return size_t{kDefaultMaxBindings};
  if (err < 0) {
    say_file_error(kDefaultMaxBindingsPath, err);
    return std::nullopt;
  }
  const std::optional<size_t> capacity = parse_max_bindings(text);
  if (!capacity)
    err_ << "arpfilterctl: " << kDefaultMaxBindingsPath << " is not a table size this tool knows (1 to " << kMostBindings
         << ")\n";
  return capacity;
}

std::optional<BindingsLimit> Commands::bindings_limit() {
  std::string text;
  // The listing's text is not used: that it can be read shows a module is loaded, and then its
  // real size counts, whatever the modprobe settings say.
  if (files_.read_control(&text) == 0) {
    const std::optional<size_t> capacity = module_capacity();
    if (!capacity) return std::nullopt;
    // The words beside the number tell where the limit comes from, for a message about a file that
    // exceeds it.
    return BindingsLimit{*capacity, "the module holds at most " + std::to_string(*capacity)};
  }
  // No module: the size its next load will be given.
  const std::string dir = files_.modprobe_dir();
  const std::optional<ConfiguredOption> configured = configured_max_bindings(dir);
  if (!configured)
    return BindingsLimit{kDefaultMaxBindings, "the module, not loaded, will hold at most " +
                                                  std::to_string(kDefaultMaxBindings) + " (no max_bindings in " + dir +
                                                  ")"};
  // The configured value is checked against the range the module accepts. With max_bindings=0,
  // below the lowest size of 1, no limit is returned, so no file is judged by a size the module
  // would refuse to load with.
  const std::optional<size_t> capacity = parse_max_bindings(configured->value);
  if (!capacity) {
    err_ << "arpfilterctl: " << configured->file << " loads the module with max_bindings=" << configured->value
         << ", which it refuses (1 to " << kMostBindings << ")\n";
    return std::nullopt;
  }
  return BindingsLimit{*capacity, "the module, not loaded, will hold at most " + std::to_string(*capacity) +
                                      " (max_bindings in " + configured->file + ")"};
}

// The single way a step reaches the module. It passes two tests: the write must take the whole
// line, and the listing read back must equal expected. The second is needed because a write can be
// taken in full and still change nothing, or push out a binding.
bool Commands::run_step(const Step& step, const ModuleState& expected, ModuleState* now) {
  const std::string line = command_line(step);
  const long result = files_.write_control(line);
  if (result != static_cast<long>(line.size())) {
    say_write_error(line, result);
    return false;
  }
  // *now takes this listing before it is compared, so after a mismatch the caller knows what the
  // module really holds; after a failed write or read it keeps its old value. Hence expected must
  // not be the same object as *now, or the comparison would hold every time.
  std::optional<ModuleState> shown = read_state();
  if (!shown) return false;
  *now = *shown;
  if (*shown == expected) return true;
  err_ << "arpfilterctl: after '" << describe(step) << "', " << difference(expected, *shown) << "\n";
  return false;
}

void Commands::remember(const std::string& path, const std::string& text, const char* done) {
  const long err = remember_file(files_.applied_record_path(), path, text);
  if (err < 0)
    err_ << "arpfilterctl: warning: cannot remember what was " << done << " in " << files_.applied_record_path()
         << ": " << std::strerror(static_cast<int>(-err)) << "\n";
}

LeaseState Commands::read_leases() {
  std::string text;
  const long err = read_whole_file(files_.lease_state_path(), &text, kMaxLeaseStateBytes);
  // A missing file is the ordinary case of no leases yet and stays silent. Other failures are
  // warned of but also give an empty state, so callers cannot tell the two apart and carry on.
  if (err < 0 && err != -ENOENT)
    err_ << "arpfilterctl: warning: " << files_.lease_state_path() << ": " << std::strerror(static_cast<int>(-err))
         << "; every binding taken for static\n";
  return err < 0 ? LeaseState{} : parse_lease_state(text, wall_minus_boot(clock()));
}

// The failure is said here, so callers add no message and only decide whether it changes their
// exit status.
bool Commands::write_leases(const LeaseState& state) {
  const long err = replace_file(files_.lease_state_path(), format_lease_state(state));
  if (err < 0)
    err_ << "arpfilterctl: " << files_.lease_state_path() << ": " << std::strerror(static_cast<int>(-err)) << "\n";
  return err == 0;
}

// Boot time does not jump when the wall clock is set, so a lease neither ends early nor lives on
// because of such a change.
int64_t Commands::now_seconds() const { return clock().boot_seconds(); }

}  // namespace ctl
