// How apply takes the module from what it holds to what a bindings file says,
// one command at a time, and what each command leaves in the listing.
#ifndef ARP_FILTER_CTL_APPLY_PLAN_H
#define ARP_FILTER_CTL_APPLY_PLAN_H

#include <string>
#include <vector>

#include "ctl/model/binding.h"
#include "ctl/model/bindings_file.h"
#include "ctl/model/module_state.h"

namespace ctl {

struct Step {
  enum Kind { kAdd, kRemove, kOn, kOff, kFlush } kind;
  Binding binding;  // for kAdd and kRemove
};

// The command line the module takes for a step, line feed included.
std::string command_line(const Step& step);
// "add 10:22:33:44:55:66 192.168.1.1", "filter on", ...: for messages.
std::string describe(const Step& step);

// Adds come before removals, so that a binding in both states is never gone
// and the file's bindings only grow in number; a removal comes early only
// where the table is full and an add would otherwise replace the oldest
// binding. The switch is set last. Empty when the module matches the file.
std::vector<Step> plan_apply(const ModuleState& current, const BindingsFile& wanted);

// The listing the module shows after the step, as its command rules say.
ModuleState after_step(const ModuleState& state, const Step& step);

}  // namespace ctl

#endif
