#ifndef ARP_FILTER_SCENARIO_RUNNER_H
#define ARP_FILTER_SCENARIO_RUNNER_H

#include <ostream>
#include <vector>

#include "tools/scenario/script.h"
#include "tools/scenario/target.h"

namespace scenario {

// Runs the steps on target, writing the transcript to out. 0 when the script
// ran, 1 when the target could not be set up or refused a step.
int run_steps(Target& target, const std::vector<Step>& steps, bool normal_log, std::ostream& out,
              std::ostream& err);

}  // namespace scenario

#endif
