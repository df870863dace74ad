#ifndef ARP_FILTER_SCENARIO_RUNNER_H
#define ARP_FILTER_SCENARIO_RUNNER_H

#include <ostream>
#include <vector>

#include "tools/scenario/script.h"
#include "tools/scenario/target.h"

namespace scenario {

struct RunOptions {
  bool normal_log = false;  // log lines in the normal form of either target
  bool echo = false;        // each step's comments and line ("> step") before its transcript
};

// Runs the steps on target, writing the transcript to out. 0 when the script
// ran, 1 when the target could not be set up or refused a step.
int run_steps(Target& target, const std::vector<Step>& steps, const RunOptions& options, std::ostream& out,
              std::ostream& err);

}  // namespace scenario

#endif
