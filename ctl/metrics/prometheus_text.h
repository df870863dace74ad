// The module's state as the Prometheus text exposition format, for a
// scraper or node_exporter's textfile collector: a family's # HELP and
// # TYPE lines, then its samples. No MAC or IPv4 is ever a label: a label's
// every value is a series of its own.
#ifndef ARP_FILTER_CTL_METRICS_PROMETHEUS_TEXT_H
#define ARP_FILTER_CTL_METRICS_PROMETHEUS_TEXT_H

#include <cstddef>
#include <optional>
#include <string>

#include "ctl/model/module_state.h"

namespace ctl {

struct MetricsSample {
  std::optional<ModuleState> state;  // none: the module's files are not there
  size_t lease_bindings = 0;         // of state's bindings, those from leases
  std::optional<Counters> counters;  // none: the module is not loaded
};

// Only arp_filter_up 0 without a state; the frames' counters only where the
// stats file gives them (a reader in a container is given none); the last
// drops by port where it lists any.
std::string format_metrics(const MetricsSample& sample);

}  // namespace ctl

#endif
