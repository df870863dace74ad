// arpfilter-scenario [--target sim|kernel] [--receive-path 6.1|4.1] [--normal-log]
// [--echo] [FILE]: runs a script against the module and prints its transcript.
// --receive-path: the kernel whose receive path the sim target follows.
#include <fstream>
#include <iostream>
#include <string>

#include "tools/scenario/runner.h"
#include "tools/scenario/script.h"

namespace {

constexpr const char kUsage[] =
    "usage: arpfilter-scenario [--target sim|kernel] [--receive-path 6.1|4.1] [--normal-log] [--echo] [FILE]\n";

constexpr const char kSteps[] =
    "Runs a script (FILE or standard input), one step a line, and prints its transcript:\n"
    "  load [ARGS], unload           the module's load and unload entries (insmod, rmmod); ARGS the\n"
    "                                module's parameters as insmod takes them (exempt_ports=wl,eth5)\n"
    "  write TEXT, write-raw TEXT    one write call of TEXT and a line feed, or of TEXT alone\n"
    "  write-fault N                 one write call of N bytes that cannot be read\n"
    "  write-as UID TEXT             the write as that user id\n"
    "  write-nocap TEXT              the write as root without CAP_NET_ADMIN\n"
    "  read, stats                   the control file, the stats file (netns and age_ms as -)\n"
    "  arp PORT MAC IP [request|reply] [vlan=ID] [to-device]\n"
    "  frame PORT HEX                a frame forwarded from PORT\n"
    "  fail proc_mkdir|proc_create|proc_create_stats|alloc_percpu|vzalloc|hook ERRNO   (sim only)\n"
    "TEXT takes the escapes \\n \\r \\t \\\\ \\xHH.\n";

// The value 2 also covers a script that cannot be opened or parsed and an unknown target name. A
// target that is not available, or that fails during the run, gives 1.
int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

// Works in three stages: arguments, the whole script, then the target. A syntax error on the last
// script line therefore ends the program before a target is made and before any step has run.
int main(int argc, char** argv) {
#ifdef AF_SCENARIO_NO_SIM
  std::string target_name = "kernel";
#else
  std::string target_name = "sim";
#endif
  scenario::RunOptions options;
  std::string path;
  [[maybe_unused]] bool receive_path_4_1 = false;  // the sim target's only
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value has to follow as an argument of its own. When --target comes last, i + 1 < argc is
    // false, no later option matches, and the leading '-' check ends in usage().
    if (arg == "--target" && i + 1 < argc) {
      target_name = argv[++i];
    } else if (arg.compare(0, 9, "--target=") == 0) {
      // Skips the nine characters of "--target=", so "--target=kernel" gives "kernel". The name is
      // not checked until the target is made below.
      target_name = arg.substr(9);
    } else if (arg == "--receive-path" && i + 1 < argc) {
      const std::string kernel = argv[++i];
      if (kernel != "6.1" && kernel != "4.1") return usage();
      receive_path_4_1 = kernel == "4.1";
    } else if (arg == "--normal-log") {
      options.normal_log = true;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--help") {
      std::cout << kUsage << kSteps;
      return 0;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      // A lone "-" gets past this test and becomes the path, which stands for standard input.
      return usage();
    } else if (path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }

  std::vector<scenario::Step> steps;
  std::string error;
  bool parsed;
  // With no FILE the path stays empty, which reads standard input just as "-" does; the error
  // message below prints "-" for both.
  if (path.empty() || path == "-") {
    parsed = scenario::parse_script(std::cin, &steps, &error);
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "arpfilter-scenario: cannot open " << path << '\n';
      return 2;
    }
    parsed = scenario::parse_script(in, &steps, &error);
  }
  if (!parsed) {
    std::cerr << "arpfilter-scenario: " << (path.empty() ? "-" : path) << ": " << error << '\n';
    return 2;
  }

  std::unique_ptr<scenario::Target> target;
  // The kernel test comes first so that the preprocessor can drop the sim branch and still leave a
  // complete if/else chain. In such a build "sim" ends up as an unknown target.
  if (target_name == "kernel") {
    target = scenario::make_kernel_target();
#ifndef AF_SCENARIO_NO_SIM
  } else if (target_name == "sim") {
    target = scenario::make_sim_target(receive_path_4_1);
#endif
  } else {
    std::cerr << "arpfilter-scenario: unknown target " << target_name << '\n';
    return 2;
  }
  // A null pointer means the name was valid but no target could be had, hence 1 here and not the 2
  // of a usage error.
  if (!target) {
    std::cerr << "arpfilter-scenario: target " << target_name << " is not available here\n";
    return 1;
  }
  return scenario::run_steps(*target, steps, options, std::cout, std::cerr);
}
