// The snoopers' status files (snooper_status.h) as Prometheus' text format,
// after the module's families.
#ifndef ARP_FILTER_CTL_METRICS_SNOOPER_METRICS_H
#define ARP_FILTER_CTL_METRICS_SNOOPER_METRICS_H

#include <string>
#include <vector>

#include "ctl/files/snooper_status.h"

namespace ctl {

// Its families in Prometheus' text format, one series a bridge (no MAC or IPv4
// label); nothing without a snooper.
std::string format_snooper_metrics(const std::vector<SnooperSeen>& snoopers);

}  // namespace ctl

#endif
