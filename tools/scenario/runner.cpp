#include "tools/scenario/runner.h"

#include "tools/scenario/transcript.h"

namespace scenario {
namespace {

// take_log hands over the messages since its last call, so each one is printed once, under the
// step that drained it.
void print_log(Target& target, bool normal_log, std::ostream& out) {
  for (const LogMessage& m : target.take_log()) out << log_line(m, normal_log) << '\n';
}

}  // namespace

int run_steps(Target& target, const std::vector<Step>& steps, const RunOptions& options, std::ostream& out,
              std::ostream& err) {
  const bool normal_log = options.normal_log;
  std::string error;
  if (!target.prepare(ports_of(steps), &error)) {
    err << "arpfilter-scenario: " << error << '\n';
    return 1;
  }
  for (const Step& step : steps) {
    if (options.echo) {
      for (const std::string& c : step.comments) out << c << '\n';
      out << "> " << step.source << '\n';
    }
    std::string result;
    switch (step.kind) {
      case StepKind::load:
        result = "load = " + std::to_string(target.load(step.text));
        break;
      case StepKind::unload: {
        const int r = target.unload();
        result = r == 0 ? "unload" : "unload = " + std::to_string(r);
        break;
      }
      case StepKind::write:
      case StepKind::write_raw:
        result = "write = " + std::to_string(target.write(step.text, 0));
        break;
      case StepKind::write_as:
        result = "write = " + std::to_string(target.write(step.text, step.uid));
        break;
      case StepKind::write_nocap:
        result = "write = " + std::to_string(target.write(step.text, 0, false));
        break;
      case StepKind::write_fault:
        result = "write = " + std::to_string(target.write_fault(step.count));
        break;
      case StepKind::read: {
        const ReadResult r = target.read();
        result = r.result < 0 ? "read = " + std::to_string(r.result) : "read " + quote(r.text);
        break;
      }
      case StepKind::stats: {
        const ReadResult r = target.read_stats();
        result = r.result < 0 ? "stats = " + std::to_string(r.result) : "stats " + quote(stats_for_transcript(r.text));
        break;
      }
      case StepKind::arp:
        if (step.to_device) {
          result = "arp " + step.port + " to-device = " + (target.deliver(step.port, step.frame) ? "accept" : "drop");
          break;
        }
        [[fallthrough]];
      case StepKind::frame: {
        const ForwardResult r = target.forward(step.port, step.frame);
        result = std::string(step.kind == StepKind::arp ? "arp " : "frame ") + step.port + " = " +
                 (r.came_out ? "accept" : "drop");
        if (r.came_out && !r.left_as.empty()) result += ", left as " + hex(r.left_as);
        break;
      }
      case StepKind::fail:
        if (!target.fail(step.fail_what, step.fail_err, &error)) {
          err << "arpfilter-scenario: line " << step.line << ": " << error << '\n';
          return 1;
        }
        break;
    }
    print_log(target, normal_log, out);
    if (!result.empty()) out << result << '\n';
    out.flush();
  }
  print_log(target, normal_log, out);
  return 0;
}

}  // namespace scenario
