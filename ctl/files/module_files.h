// The module's files as arpfilterctl uses them: the control file (one command
// a write call, the listing on read) and the counters file. The tool runs on
// /proc; its tests put the host stand-in of the kernel behind the same calls.
#ifndef ARP_FILTER_CTL_MODULE_FILES_H
#define ARP_FILTER_CTL_MODULE_FILES_H

#include <optional>
#include <string>
#include <vector>

#include "ctl/files/applied_record.h"
#include "ctl/files/whole_file.h"
#include "ctl/leases/lease_state.h"

namespace ctl {

constexpr const char kDefaultControlPath[] = "/proc/arp_security/arpfilter";
constexpr const char kDefaultStatsPath[] = "/proc/arp_security/arpfilter_stats";
// The module parameter that names the ports whose ARP the filter leaves alone.
constexpr const char kDefaultExemptPortsPath[] = "/sys/module/arp_filter/parameters/exempt_ports";
// What a module without the parameter exempts.
constexpr const char kBuiltInExemptPorts[] = "wl,eth5,eth6";
// Where the module shows its load switches, filter_local and allow_probes.
constexpr const char kModuleParametersDir[] = "/sys/module/arp_filter/parameters/";
// The module parameter that says how many bindings its table holds.
constexpr const char kDefaultMaxBindingsPath[] = "/sys/module/arp_filter/parameters/max_bindings";
// Where modprobe finds the options a load is given (ARPFILTERCTL_MODPROBE_DIR
// in the environment names another).
constexpr const char kDefaultModprobeDir[] = "/etc/modprobe.d";

class ModuleFiles {
 public:
  virtual ~ModuleFiles() = default;
  // One write call of line: the bytes taken, or -errno (of the open or the write).
  virtual long write_control(const std::string& line) = 0;
  // The whole listing into *text: 0, or -errno.
  virtual long read_control(std::string* text) = 0;
  // The whole counters file into *text: 0, or -errno (-ENOENT: the module has none).
  virtual long read_stats(std::string* text) = 0;
  // The exempt_ports parameter as the module shows it into *text: 0, or
  // -errno (-ENOENT: not loaded, or a module without the parameter).
  virtual long read_exempt_ports(std::string* text) = 0;
  // The load switch name ("filter_local", "allow_probes") as the module
  // shows it ("0\n" or "1\n") into *text: 0, or -errno (-ENOENT: not
  // loaded, or a module without the switch).
  virtual long read_load_switch(const std::string& name, std::string* text) = 0;
  // The max_bindings parameter likewise (-ENOENT: not loaded, or a module
  // without the parameter, whose table holds 50).
  virtual long read_max_bindings(std::string* text) = 0;
  // The folder of modprobe's configuration files, for the capacity a load
  // will be given when no module is loaded.
  virtual std::string modprobe_dir() const = 0;
  virtual std::string control_path() const = 0;
  virtual std::string stats_path() const = 0;
  // The lock file that writers take one at a time (see writer_lock.h).
  virtual std::string writer_lock_path() const = 0;
  // Where apply and save remember what they put in each file (applied_record.h).
  virtual std::string applied_record_path() const = 0;
  // Which bindings came from DHCP leases (lease_state.h).
  virtual std::string lease_state_path() const = 0;
};

// The files at these paths, with open(2), read(2) and write(2).
class PathFiles : public ModuleFiles {
 public:
  PathFiles(std::string control, std::string stats, std::string writer_lock,
            std::string applied_record = kDefaultAppliedRecordPath,
            std::string lease_state = kDefaultLeaseStatePath)
      : control_(std::move(control)),
        stats_(std::move(stats)),
        writer_lock_(std::move(writer_lock)),
        applied_record_(std::move(applied_record)),
        lease_state_(std::move(lease_state)) {}
  long write_control(const std::string& line) override;
  long read_control(std::string* text) override;
  long read_stats(std::string* text) override;
  long read_exempt_ports(std::string* text) override;
  long read_load_switch(const std::string& name, std::string* text) override;
  long read_max_bindings(std::string* text) override;
  std::string modprobe_dir() const override;
  std::string control_path() const override { return control_; }
  std::string stats_path() const override { return stats_; }
  std::string writer_lock_path() const override { return writer_lock_; }
  std::string applied_record_path() const override { return applied_record_; }
  std::string lease_state_path() const override { return lease_state_; }

 private:
  std::string control_, stats_, writer_lock_, applied_record_, lease_state_;
};

// The max_bindings a load of arp_filter is given by the configuration files
// in dir (its *.conf, in name order, as modprobe reads them): the value of
// the last "options arp_filter ... max_bindings=VALUE" that sets one, and
// the file it is in; nothing when none does.
struct ConfiguredOption {
  std::string value, file;
};
std::optional<ConfiguredOption> configured_max_bindings(const std::string& dir);

// The prefixes of an exempt_ports value ("wl,eth5,eth6\n"), in order; an
// empty value exempts none.
std::vector<std::string> parse_exempt_ports(const std::string& text);

}  // namespace ctl

#endif
