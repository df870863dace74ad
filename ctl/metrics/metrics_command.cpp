// arpfilterctl metrics: reads what status reads, writes nothing to the module
// and takes no lock.
#include <errno.h>

#include <cstring>

#include "ctl/commands/commands.h"
#include "ctl/metrics/prometheus_text.h"
#include "ctl/metrics/textfile.h"

namespace ctl {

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
    if (err == 0) {
      sample.counters = parse_counters(text, &error);
      if (!sample.counters) {
        err_ << "arpfilterctl: cannot read the counters in " << files_.stats_path() << ": " << error << "\n";
        return kExitError;
      }
    } else if (err != -ENOENT) {
      err_ << "arpfilterctl: cannot read the counters in " << files_.stats_path() << ": "
           << std::strerror(static_cast<int>(-err)) << "\n";
      return kExitError;
    }
  }
  const std::string text = format_metrics(sample);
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
