// arpfilterctl's commands. Each reads the listing first, writes only what
// changes something, and checks every write against the listing it reads
// back: the module takes a command that did nothing, or that replaced the
// oldest binding, without a word.
#ifndef ARP_FILTER_CTL_COMMANDS_H
#define ARP_FILTER_CTL_COMMANDS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ctl/model/binding.h"
#include "ctl/model/bindings_file.h"
#include "ctl/files/clock.h"
#include "ctl/files/snooper_status.h"
#include "ctl/leases/lease_state.h"
#include "ctl/files/module_files.h"
#include "ctl/model/module_state.h"
#include "ctl/files/writer_lock.h"

namespace ctl {

struct Step;

constexpr int kExitOk = 0, kExitError = 1, kExitUsage = 2;

class Commands {
 public:
  Commands(ModuleFiles& files, std::ostream& out, std::ostream& err,
           std::chrono::milliseconds lock_wait = kDefaultWriterLockWait)
      : files_(files), out_(out), err_(err), lock_wait_(lock_wait), systemd_(systemd_booted()) {}

  // Whether systemd runs this system (/run/systemd/system exists): advice
  // names the unit there and the init script elsewhere. Tests set it.
  static bool systemd_booted();
  void set_systemd(bool runs) { systemd_ = runs; }

  int status(bool json);
  int set_filter(bool on);
  int add(const Binding& b, bool replace_oldest);
  int remove(const Binding& b);
  int flush();
  // With if_unchanged, a file that changed since it was last applied or
  // saved (or was not, since the boot) is left as it is, and that is said:
  // the service's stop must not throw away edits not yet applied.
  int save(const std::optional<std::string>& path, bool if_unchanged = false);
  int apply(const std::string& path);  // "-": standard input
  int check(const std::string& path);
  // What apply would change, one line a step, nothing written: 0 when the
  // module matches the file, 1 when it differs, 2 when either cannot be read.
  int diff(const std::string& path);
  // The module's state in Prometheus' text format, to standard output or
  // written whole to *output (ctl/metrics/).
  int metrics(const std::optional<std::string>& output);
  // One event of the DHCP server's lease script (leases/lease_script.h); static_path
  // is the static bindings file, whose pairs a lease never removes.
  int lease(const LeaseEvent& event, const std::string& static_path);
  // Unbinds the lease bindings whose end has passed (a timer's job), each said.
  int expire_leases();
  // The clocks lease ends are judged by (the boot clock) and shown by (the
  // wall clock); the system's by default.
  void set_clock(const Clock* clock) { clock_ = clock; }
  // Where the DHCP snoopers keep their status files, and where systemd's
  // enabled units are (files/snooper_status.h).
  void set_snooper_dirs(std::string status_dir, std::string systemd_dir) {
    snooper_status_dir_ = std::move(status_dir);
    systemd_dir_ = std::move(systemd_dir);
  }

 private:
  // Every command that writes takes the writers' lock before it reads the
  // state it plans from, and holds it to the end; false (said) if not had.
  bool lock_for_writing(bool for_save = false);
  // With absent given, a module not loaded is not said: -ENOENT in *absent.
  std::optional<ModuleState> read_state(long* absent = nullptr);
  // The loaded module's table size (50 for a module without max_bindings);
  // nothing (said) when it cannot be read.
  std::optional<size_t> module_capacity();
  // The most bindings a file may hold: the loaded module's size, or with no
  // module the size /etc/modprobe.d gives its next load (50 when it gives
  // none); nothing (said) when neither can be told.
  std::optional<BindingsLimit> bindings_limit();
  // Writes the step's command and reads the listing back; false (with the
  // message said) unless the listing is *expected.
  bool run_step(const Step& step, const ModuleState& expected, ModuleState* now);
  void say_file_error(const std::string& path, long err);
  // The module's exempt prefixes, escaped for showing; false (said) when
  // they cannot be read.
  bool exempt_ports(std::vector<std::string>* prefixes);
  bool load_switch(const std::string& name, bool* on);
  // A switch on with no binding drops every forwarded ARP frame: said, as a warning.
  void warn_if_all_dropped(const ModuleState& state);
  void say_write_error(const std::string& line, long result);
  // Records in the applied record that path now holds text (done: "applied"
  // or "saved"); a failure is only warned of.
  void remember(const std::string& path, const std::string& text, const char* done);
  LeaseState read_leases();
  bool write_leases(const LeaseState& state);
  // Under the lock: unbinds the lease bindings ended by now, each said, and
  // *state is what the module holds after; false (said) if a step failed.
  bool expire_ended(ModuleState* state, const std::vector<Binding>& statics);
  void say_expired(const Lease& l);
  int64_t now_seconds() const;  // the boot clock's
  const Clock& clock() const { return clock_ ? *clock_ : system_clock(); }

  ModuleFiles& files_;
  std::ostream& out_;
  std::ostream& err_;
  std::chrono::milliseconds lock_wait_;
  bool systemd_;
  WriterLock lock_;
  const Clock* clock_ = nullptr;
  std::string snooper_status_dir_ = kDefaultStatusDir, systemd_dir_ = "/etc/systemd/system";
};

}  // namespace ctl

#endif
