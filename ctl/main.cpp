// arpfilterctl: shows and changes arp_filter's switch and bindings, saves
// them to a file and applies a file, through the module's control file.
// The command line is read by command_line.h; here it is handed to its command.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "ctl/command_line.h"
#include "ctl/commands/commands.h"
#include "ctl/leases/lease_script.h"
#include "ctl/model/binding.h"
#include "ctl/snoop/snoop_command.h"

int main(int argc, char** argv) {
  using Line = ctl::CommandLine;
  Line line;
  // A value means the run ends here with that exit code; without one, line holds the command for
  // the switch below.
  if (const std::optional<int> done = line.read(argc, argv)) return *done;

  // Read before any command runs, so a bad pair ends with the usage code. The kAdd and kDel cases
  // dereference it unchecked and rely on this block covering both.
  std::optional<ctl::Binding> binding;
  if (line.command == Line::kAdd || line.command == Line::kDel) {
    std::string error;
    binding = ctl::parse_binding(line.mac, line.ip, &error);
    if (!binding) {
      std::cerr << "arpfilterctl " << (line.command == Line::kAdd ? "add" : "del") << ": " << error << "\n";
      return ctl::kExitUsage;
    }
  }

  ctl::PathFiles files(line.control, line.stats, line.writer_lock, line.applied_record, line.lease_state);
  ctl::Commands commands(files, std::cout, std::cerr);
  // Stays an error unless a case sets it, so a command without a case does not report success.
  int rc = ctl::kExitError;
  switch (line.command) {
    case Line::kStatus: rc = commands.status(line.json); break;
    case Line::kOn: rc = commands.set_filter(true); break;
    case Line::kOff: rc = commands.set_filter(false); break;
    case Line::kAdd: rc = commands.add(*binding, line.replace_oldest); break;
    case Line::kDel: rc = commands.remove(*binding); break;
    case Line::kFlush: rc = commands.flush(); break;
    case Line::kSave:
      // No file given is passed on as no value, not as whatever line.file holds.
      rc = commands.save(line.file_given ? std::optional<std::string>(line.file) : std::nullopt, line.if_unchanged);
      break;
    case Line::kApply: rc = commands.apply(line.file); break;
    case Line::kCheck: rc = commands.check(line.file); break;
    case Line::kDiff: rc = commands.diff(line.file); break;
    case Line::kMetrics:
      rc = commands.metrics(line.output_given ? std::optional<std::string>(line.metrics_output) : std::nullopt);
      break;
    case Line::kExpireLeases: rc = commands.expire_leases(); break;
    case Line::kLease: {
      ctl::LeaseEvent event{};
      std::string error;
      // The end comes back in wall clock time and is converted next: with the clocks 1700000000
      // apart, 1700000500 becomes 500. An end before the boot would come out at 0 or below, which
      // mean never and unknown, so it is raised to 1. Those two values themselves are left alone.
      const ctl::LeaseArgs got = ctl::parse_lease_args(
          line.lease_words, [](const char* name) { return std::getenv(name); }, std::time(nullptr), &event, &error);
      // The server tells ends by the wall clock; they are kept on the boot clock.
      if (event.lease.expires > ctl::kExpiryNever)
        event.lease.expires = std::max<int64_t>(1, event.lease.expires - ctl::wall_minus_boot(ctl::system_clock()));
      if (got == ctl::LeaseArgs::kBad) {
        std::cerr << "arpfilterctl lease: " << error << "\n";
        return ctl::kExitUsage;
      }
      // An ignored event counts as success and never reaches the lease command.
      rc = got == ctl::LeaseArgs::kIgnored ? ctl::kExitOk : commands.lease(event, line.static_file);
      break;
    }
    case Line::kSnoop:
      line.snoop_options.static_path = line.static_file;
      rc = ctl::snoop::run_snoop(line.snoop_options, files, std::cerr);
      break;
  }
  // Flushed here so that a failed write, such as to a full disk, shows in the stream's state while
  // the exit code can still change; it then replaces the command's own result.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "arpfilterctl: cannot write to standard output\n";
    return ctl::kExitError;
  }
  return rc;
}
