// arpfilterctl metrics: reads what status reads, writes nothing to the module
// and takes no lock.
#include <errno.h>

#include <cstring>

#include "ctl/commands/commands.h"
#include "ctl/metrics/prometheus_text.h"
#include "ctl/metrics/snooper_metrics.h"
#include "ctl/metrics/textfile.h"
#include "ctl/files/whole_file.h"

namespace ctl {

namespace {

// Why the counters of a loaded module cannot be had: with none the drop alert
// could never fire, so the run fails and the old file stays, which the
// stale-file alert notices.
std::string stats_error(const std::string& path, long err) {
  if (err == -ENOENT)
    return ": " + path + " is not there, though the module is loaded: hidden from this process (a mount namespace, "
                         "InaccessiblePaths=), or not made at the module's load (the kernel log says so)";
  return " in " + path + ": " + read_error_words(path, err);
}

}  // namespace

int Commands::metrics(const std::optional<std::string>& output) {
  MetricsSample sample;
  long absent = 0;
  sample.state = read_state(&absent);
  if (!sample.state && absent != -ENOENT) return kExitError;
  if (sample.state) {
    const LeaseState leases = current_leases(read_leases(), *sample.state, {});
    for (const Binding& b : sample.state->bindings) sample.lease_bindings += leases.find(b) != nullptr;
    std::string text, error;
    const long err = files_.read_stats(&text);
    if (err != 0) {
      err_ << "arpfilterctl: cannot read the counters" << stats_error(files_.stats_path(), err) << "\n";
      return kExitError;
    }
    // The module's file always has its last-drops table, and its counters
    // too outside a container: an empty one is a file put over it.
    if (text.empty()) {
      err_ << "arpfilterctl: cannot read the counters: " << files_.stats_path()
           << " is empty, which the module's file never is: something is mounted over it (InaccessiblePaths=)\n";
      return kExitError;
    }
    sample.counters = parse_counters(text, &error);
    if (!sample.counters) {
      err_ << "arpfilterctl: cannot read the counters in " << files_.stats_path() << ": " << error << "\n";
      return kExitError;
    }
  }
  const std::string text = format_metrics(sample) + format_snooper_metrics(read_snoopers(snooper_status_dir_));
  if (!output) {
    out_ << text;
    return kExitOk;
  }
  const long err = write_textfile(*output, text);
  if (err < 0) {
    err_ << "arpfilterctl: " << *output << ": " << std::strerror(static_cast<int>(-err)) << "\n";
    return kExitError;
  }
  return kExitOk;
}

}  // namespace ctl
