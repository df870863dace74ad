/*
 * Works out the steps that take the module from its present listing to what a bindings file asks
 * for, gives each step its command text and its wording for messages, and computes the listing a
 * step leaves behind. A ModuleState lists its bindings newest first and a BindingsFile oldest
 * first; plan_apply and after_step both rely on this.
 */
#include "ctl/model/apply_plan.h"

#include <algorithm>
#include <deque>

namespace ctl {

std::string command_line(const Step& step) {
  switch (step.kind) {
    case Step::kAdd: return binding_text(step.binding) + " 1\n";
    case Step::kRemove: return binding_text(step.binding) + " 0\n";
    case Step::kOn: return "ff:ff:ff:ff:ff:ff 255.255.255.255 1\n";
    case Step::kOff: return "ff:ff:ff:ff:ff:ff 255.255.255.255 0\n";
    case Step::kFlush: return "ff:ff:ff:ff:ff:ff 255.255.255.255 2\n";
  }
  return "";
}

std::string describe(const Step& step) {
  switch (step.kind) {
    case Step::kAdd: return "add " + binding_text(step.binding);
    case Step::kRemove: return "del " + binding_text(step.binding);
    case Step::kOn: return "filter on";
    case Step::kOff: return "filter off";
    case Step::kFlush: return "flush";
  }
  return "";
}

std::vector<Step> plan_apply(const ModuleState& current, const BindingsFile& wanted) {
  std::vector<Step> steps;
  std::deque<Binding> removals;  // oldest first: the first to go when room is needed
  for (auto it = current.bindings.rbegin(); it != current.bindings.rend(); ++it)
    if (std::find(wanted.bindings.begin(), wanted.bindings.end(), *it) == wanted.bindings.end())
      removals.push_back(*it);
  // held follows the table's fill as the planned steps would change it. With capacity 2, A
  // (newest) and B held and a file of A and C, held is 2 on reaching C, so B is removed first,
  // then C is added and held is 2 again.
  size_t held = current.bindings.size();
  for (const Binding& b : wanted.bindings) {
    if (current.contains(b)) continue;
    // The file holds at most the table's size, so a full table here still
    // holds a binding the file does not.
    if (held >= current.capacity && !removals.empty()) {
      steps.push_back(Step{Step::kRemove, removals.front()});
      removals.pop_front();
      --held;
    }
    steps.push_back(Step{Step::kAdd, b});
    ++held;
  }
  for (const Binding& b : removals) steps.push_back(Step{Step::kRemove, b});
  if (wanted.filter && *wanted.filter != current.enabled) steps.push_back(Step{*wanted.filter ? Step::kOn : Step::kOff, {}});
  return steps;
}

ModuleState after_step(const ModuleState& state, const Step& step) {
  ModuleState next = state;
  auto& list = next.bindings;
  switch (step.kind) {
    case Step::kAdd:
      if (next.contains(step.binding)) break;
      // The back of the list is the oldest binding, the one a full table gives up.
      if (next.full()) list.pop_back();
      list.insert(list.begin(), step.binding);
      break;
    case Step::kRemove: list.erase(std::remove(list.begin(), list.end(), step.binding), list.end()); break;
    case Step::kOn: next.enabled = true; break;
    case Step::kOff: next.enabled = false; break;
    case Step::kFlush: list.clear(); break;
  }
  return next;
}

}  // namespace ctl
