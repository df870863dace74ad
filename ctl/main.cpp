// arpfilterctl: shows and changes arp_filter's switch and bindings, saves
// them to a file and applies a file, through the module's control file.
// The command line is read here (command_line.h) and handed to its command.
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
  ctl::CommandLine line;
  CLI::App& app = line.app;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << line.usage_error(e, argc, argv);
    return ctl::kExitUsage;
  }

  if (app.get_subcommands().empty()) {
    std::cerr << "arpfilterctl: a command is required: status, on, off, add, del, flush, save, apply, check, diff, "
                 "metrics, lease, expire-leases or snoop\n"
              << "Run 'arpfilterctl --help' for more information.\n";
    return ctl::kExitUsage;
  }
  CLI::App* command = app.get_subcommands().front();
  if (command == line.save && line.if_unchanged && !line.save->count("FILE")) {
    std::cerr << "arpfilterctl: --if-unchanged needs FILE (the file to leave as it is if it was edited)\n"
              << "Run 'arpfilterctl save --help' for more information.\n";
    return ctl::kExitUsage;
  }
  std::optional<ctl::Binding> binding;
  if (command == line.add || command == line.del) {
    std::string error;
    binding = ctl::parse_binding(line.mac, line.ip, &error);
    if (!binding) {
      std::cerr << "arpfilterctl " << command->get_name() << ": " << error << "\n";
      return ctl::kExitUsage;
    }
  }

  ctl::PathFiles files(line.control, line.stats, line.writer_lock, line.applied_record, line.lease_state);
  ctl::Commands commands(files, std::cout, std::cerr);
  int rc = ctl::kExitError;
  if (command == line.status) rc = commands.status(line.json);
  else if (command->get_name() == "on") rc = commands.set_filter(true);
  else if (command->get_name() == "off") rc = commands.set_filter(false);
  else if (command == line.add) rc = commands.add(*binding, line.replace_oldest);
  else if (command == line.del) rc = commands.remove(*binding);
  else if (command->get_name() == "flush") rc = commands.flush();
  else if (command == line.save)
    rc = commands.save(line.save->count("FILE") ? std::optional<std::string>(line.file) : std::nullopt, line.if_unchanged);
  else if (command == line.apply) rc = commands.apply(line.file);
  else if (command == line.check) rc = commands.check(line.file);
  else if (command == line.diff) rc = commands.diff(line.file);
  else if (command == line.metrics)
    rc = commands.metrics(line.metrics->count("--output") ? std::optional<std::string>(line.metrics_output) : std::nullopt);
  else if (command == line.expire) rc = commands.expire_leases();
  else if (command == line.lease) {
    ctl::LeaseEvent event{};
    std::string error;
    const ctl::LeaseArgs got = ctl::parse_lease_args(
        line.lease->remaining(), [](const char* name) { return std::getenv(name); }, std::time(nullptr), &event, &error);
    if (got == ctl::LeaseArgs::kBad) {
      std::cerr << "arpfilterctl lease: " << error << "\n";
      return ctl::kExitUsage;
    }
    rc = got == ctl::LeaseArgs::kIgnored ? ctl::kExitOk : commands.lease(event, line.static_file);
  } else if (command == line.snoop) {
    line.snoop_options.static_path = line.static_file;
    rc = ctl::snoop::run_snoop(line.snoop_options, files, std::cerr);
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "arpfilterctl: cannot write to standard output\n";
    return ctl::kExitError;
  }
  return rc;
}

