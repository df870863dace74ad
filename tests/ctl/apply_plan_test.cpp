// apply's plan from several starting states: it ends at the file, and on the
// way no binding that both states hold is ever gone, and the number of the
// file's bindings held never falls.
#include <gtest/gtest.h>

#include <algorithm>

#include "ctl/model/apply_plan.h"

namespace ctl {
namespace {

// Both bytes of n go into the MAC and the address, so the bindings differ for n from 0 to 65535:
// nth(258) is 02:00:00:00:01:02 with 10.0.1.2.
Binding nth(int n) {  // distinct bindings
  Binding b;
  b.mac = {0x02, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.ip = {10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return b;
}

std::vector<Binding> range(int from, int to) {  // nth(from) .. nth(to - 1), in that order
  std::vector<Binding> out;
  for (int i = from; i < to; ++i) out.push_back(nth(i));
  return out;
}

// Takes its bindings in the order they were added and reverses them, as a ModuleState holds them
// newest first: listed(true, range(0, 3)) starts with nth(2).
ModuleState listed(bool on, std::vector<Binding> oldest_first) {
  std::reverse(oldest_first.begin(), oldest_first.end());
  return ModuleState{on, oldest_first};
}

size_t held_of(const ModuleState& s, const std::vector<Binding>& wanted) {
  return static_cast<size_t>(std::count_if(wanted.begin(), wanted.end(), [&](const Binding& b) { return s.contains(b); }));
}

struct PlanCase {
  const char* what;
  ModuleState start;
  BindingsFile file;
  // The exact length of the plan, the switch included: {0,1,2} on to {2,3,4} off is two adds, two
  // removals and one switch, so 5.
  size_t writes;
};

TEST(CtlApplyPlan, ConvergesWithoutAGap) {
  const PlanCase cases[] = {
      {"fresh load to three bindings and on", listed(false, {}), {true, range(0, 3)}, 4},
      {"matching already", listed(true, range(0, 3)), {true, range(0, 3)}, 0},
      {"matching, order aside", listed(true, {nth(2), nth(0), nth(1)}), {true, range(0, 3)}, 0},
      {"no filter line leaves the switch", listed(true, range(0, 2)), {std::nullopt, range(0, 2)}, 0},
      {"overlap: one kept, two added, two removed", listed(true, range(0, 3)), {false, range(2, 5)}, 5},
      {"to an empty file", listed(true, range(0, 4)), {false, {}}, 5},
      {"full table, half replaced", listed(true, range(0, 50)), {true, range(25, 75)}, 50},
      {"full table, all replaced", listed(false, range(0, 50)), {true, range(50, 100)}, 101},
      {"full table of others to a small file", listed(true, range(0, 50)), {true, range(100, 103)}, 53},
      {"49 held, two to add, one to go", listed(false, range(0, 49)), {false, range(1, 51)}, 3},
  };
  for (const PlanCase& c : cases) {
    const std::vector<Step> steps = plan_apply(c.start, c.file);
    EXPECT_EQ(steps.size(), c.writes) << c.what;
    ModuleState s = c.start;
    size_t held = held_of(s, c.file.bindings);
    bool switched = false;
    for (const Step& step : steps) {
      EXPECT_FALSE(switched) << c.what << ": the switch is set last";
      const ModuleState next = after_step(s, step);
      for (const Binding& b : s.bindings) {
        if (c.file.bindings.end() != std::find(c.file.bindings.begin(), c.file.bindings.end(), b)) {
          EXPECT_TRUE(next.contains(b)) << c.what << ": " << binding_text(b) << " gone at " << describe(step);
        }
      }
      EXPECT_GE(held_of(next, c.file.bindings), held) << c.what;
      EXPECT_LE(next.bindings.size(), next.capacity) << c.what;
      held = held_of(next, c.file.bindings);
      switched = step.kind == Step::kOn || step.kind == Step::kOff;
      s = next;
    }
    EXPECT_EQ(held, c.file.bindings.size()) << c.what;
    EXPECT_EQ(s.bindings.size(), c.file.bindings.size()) << c.what;
    if (c.file.filter) {
      EXPECT_EQ(s.enabled, *c.file.filter) << c.what;
    }
    EXPECT_TRUE(plan_apply(s, c.file).empty()) << c.what << ": a second apply writes nothing";
  }
}

// From a fresh load the file's order becomes the listing's: newest last in the file.
TEST(CtlApplyPlan, AFreshLoadGetsTheFilesOrder) {
  const BindingsFile file{true, range(0, 5)};
  ModuleState s;
  for (const Step& step : plan_apply(s, file)) s = after_step(s, step);
  // Compares whole states, order included, where the cases above count and look up bindings.
  EXPECT_EQ(s, listed(true, range(0, 5)));
}

TEST(CtlApplyPlan, CommandLines) {
  EXPECT_EQ(command_line(Step{Step::kAdd, nth(1)}), "02:00:00:00:00:01 10.0.0.1 1\n");
  EXPECT_EQ(command_line(Step{Step::kRemove, nth(1)}), "02:00:00:00:00:01 10.0.0.1 0\n");
  // A switch or flush step carries an empty binding, yet its line has the all-ones MAC and
  // address; the last digit alone tells on, off and flush apart.
  EXPECT_EQ(command_line(Step{Step::kOn, {}}), "ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
  EXPECT_EQ(command_line(Step{Step::kOff, {}}), "ff:ff:ff:ff:ff:ff 255.255.255.255 0\n");
  EXPECT_EQ(command_line(Step{Step::kFlush, {}}), "ff:ff:ff:ff:ff:ff 255.255.255.255 2\n");
}

}  // namespace
}  // namespace ctl
