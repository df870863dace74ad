/*
 * Declares the tool's options and commands with CLI11, parses argv into the CommandLine's fields
 * and settles which command was asked for. read returns an exit code when the process should end
 * there, after help, the version or a usage error, and no value when a command is ready to run.
 * Several commands share a field such as file or mac, which works because one run accepts at most
 * one command. Parser errors pass through usage_error, which puts them in this tool's words.
 */
#include "ctl/command_line.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <utility>

#include "ctl/commands/commands.h"

// CMake sets it; a build by hand may not.
#ifndef ARP_FILTER_VERSION
#define ARP_FILTER_VERSION "(unversioned build)"
#endif

namespace ctl {
namespace {

// Shared by the general help and by the commands that take a bindings file, so a change here shows
// in all of them.
const char kFileFormat[] =
    "Bindings file: one 'MAC IPv4' a line (at most the module's table holds, 50 unless\n"
    "loaded with max_bindings; oldest first), an optional\n"
    "'filter on' or 'filter off' line, blank lines, and comments from '#' to the line's end.";

// The parser's error, as this tool says it, with where to read more.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  // A second capital keeps the first: a message that begins 'The' becomes 'the', while one that
  // begins with an option named 'FILE' stays as it is.
  std::string what = e.what();
  // The parser's messages begin in capitals; this tool's do not.
  if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z' && !(what.size() > 1 && what[1] >= 'A' && what[1] <= 'Z'))
    what[0] = static_cast<char>(what[0] - 'A' + 'a');
  // Stays general unless the command was recognised; the last branch below then points to that
  // command's own help.
  std::string help = "arpfilterctl --help";
  // An option the tool does not know, given before the command, is no
  // option of that command's: the options before it are all in --help.
  std::string unknown_option, unknown_command;
  // Walks the words in the order typed and stops at the first one the parser left over, or at the
  // command's name. remaining(false) leaves out what the command itself could not parse. For
  // '--foo=1 status' the leftover matches the first word, and cutting it at '=' reports '--foo'.
  for (int i = 1; i < argc && unknown_option.empty() && unknown_command.empty(); ++i) {
    const std::string word = argv[i];
    if (!app.get_subcommands().empty() && word == app.get_subcommands().front()->get_name()) break;
    for (const std::string& extra : app.remaining(false)) {
      if (word.size() > 1 && word[0] == '-' &&
          (extra == word || extra.rfind(word + "=", 0) == 0 || word.rfind(extra + "=", 0) == 0))
        unknown_option = word.substr(0, word.find('='));
      else if (app.get_subcommands().empty() && !word.empty() && word[0] != '-' && extra == word)
        unknown_command = word;
    }
  }
  // The order matters: a mistyped option or command is named before the general 'a command is
  // required', which would hide the real mistake. The parser's own message is used when a command
  // was found and no unknown option came before it.
  if (!unknown_option.empty()) {
    what = "unknown option '" + unknown_option + "'";
  } else if (!unknown_command.empty()) {
    what = "unknown command '" + unknown_command + "'";
  } else if (app.get_subcommands().empty()) {
    what = "a command is required: status, on, off, add, del, flush, save, apply, check, diff, metrics, lease, expire-leases or snoop";
  } else {
    help = "arpfilterctl " + app.get_subcommands().front()->get_name() + " --help";
  }
  return "arpfilterctl: " + what + "\n" + "Run '" + help + "' for more information.\n";
}

}  // namespace

// The fields must hold their defaults before the call, since the help text shows them and an
// option that is not given leaves its field alone. A failed parse can leave some fields already
// changed.
std::optional<int> CommandLine::read(int argc, char** argv) {
  CLI::App app{"Shows and changes the bridge ARP filter arp_filter: its switch and its bindings of\n"
               "MAC and IPv4 address, saved to a file and applied from one.",
               "arpfilterctl"};
  // Zero commands are let through here so that the check after the parse can answer with the
  // tool's own list of commands.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "arpfilterctl " ARP_FILTER_VERSION);
  // For this option and those like it below, the command line wins over the environment variable,
  // and the variable over the field's default. They belong to the main parser and the commands do
  // not fall through to it, so they go before the command's name.
  app.add_option("--control", control, "The module's control file")
      ->envname("ARPFILTERCTL_CONTROL")
      ->capture_default_str();
  app.add_option("--stats", stats, "The module's counters file")->envname("ARPFILTERCTL_STATS")->capture_default_str();
  app.add_option("--lock", writer_lock, "The lock file that commands which write take one at a time")
      ->envname("ARPFILTERCTL_LOCK")
      ->capture_default_str();
  app.add_option("--applied-record", applied_record, "Where apply and save remember what they put in each file")
      ->envname("ARPFILTERCTL_APPLIED_RECORD")
      ->capture_default_str();
  app.add_option("--lease-state", lease_state, "Where the lease script keeps which bindings came from leases")
      ->envname("ARPFILTERCTL_LEASE_STATE")
      ->capture_default_str();

  // The pointer is kept to recognise the command after the parse. on, off and flush keep none and
  // are told apart by name.
  CLI::App* status = app.add_subcommand("status", "Show the switch, the bindings (newest first) and the counters");
  status->add_flag("--json", json, "As one JSON object");

  app.add_subcommand("on", "Switch the filter on: forwarded ARP passes only from bound MAC and IPv4 pairs");
  app.add_subcommand("off", "Switch the filter off: all ARP passes; the bindings are kept");

  CLI::App* add = app.add_subcommand("add", "Bind a MAC address to an IPv4 address");
  // Stored as typed: the parser asks that the word be there, not that it be a well-formed address.
  add->add_option("MAC", mac, "Six hex groups of one or two digits joined by ':'")->required();
  add->add_option("IP", ip, "Four decimal numbers 0 to 255 joined by '.'")->required();
  add->add_flag("--replace-oldest", replace_oldest,
                "When the table is full and all its bindings static, replace the oldest one (refused otherwise); while a lease "
                "binding is held, one of those makes room instead");
  CLI::App* del = app.add_subcommand("del", "Remove a binding");
  del->add_option("MAC", mac, "Six hex groups of one or two digits joined by ':'")->required();
  del->add_option("IP", ip, "Four decimal numbers 0 to 255 joined by '.'")->required();

  app.add_subcommand("flush", "Remove every binding; the switch is kept");

  CLI::App* save = app.add_subcommand("save", "Write the switch and the bindings as a bindings file");
  // Optional, unlike FILE of apply, check and diff: without it the output goes to standard output.
  save->add_option("FILE", file,
                   "Replaced whole (through a symbolic link, keeping its mode, owner, comments and order); standard "
                   "output without it");
  // Its need for FILE is checked after the parse, not declared to the parser.
  save->add_flag("--if-unchanged", if_unchanged,
                 "Leave FILE as it is if it changed since it was last applied or saved, or if the module is "
                 "not loaded (the service's stop)");
  save->footer(kFileFormat);
  CLI::App* apply = app.add_subcommand(
      "apply", "Make the module hold exactly the file's bindings and switch: adds first, then removals, the switch last");
  apply->add_option("FILE", file, "A bindings file (a regular file); '-' for standard input")->required();
  apply->footer(kFileFormat);
  CLI::App* check = app.add_subcommand("check", "Check a bindings file; nothing is written");
  check->add_option("FILE", file, "A bindings file (a regular file); '-' for standard input")->required();
  check->footer(kFileFormat);

  CLI::App* diff =
      app.add_subcommand("diff", "Show what 'apply FILE' would change, one line a command; nothing is written");
  diff->add_option("FILE", file, "A bindings file (a regular file); '-' for standard input")->required();
  diff->footer(kFileFormat +
               std::string("\nExit status: 0 the module matches FILE, 1 it differs, 2 a usage error, an error in FILE "
                           "or a module that cannot be read."));
  CLI::App* metrics =
      app.add_subcommand("metrics", "Show the switch, the bindings and the counters as Prometheus metrics");
  metrics->add_option("--output", metrics_output,
                      "Write them to this file, whole (a temporary file beside it renamed over it), as node_exporter's "
                      "textfile collector reads them");

  CLI::App* lease = app.add_subcommand(
      "lease", "The DHCP server's lease script: ACTION MAC IP [HOSTNAME], as dnsmasq's dhcp-script is called");
  // Has to come before ACTION, because prefix_command stops option parsing at the first word it
  // does not know: in 'lease --static F add MAC IP -h1', the words from 'add' on, '-h1' included,
  // are left for lease_words.
  lease->add_option("--static", static_file, "The static bindings file, whose pairs a lease never removes")
      ->envname("ARPFILTERCTL_STATIC")
      ->capture_default_str();
  // The server's words as they come, a host name starting with '-' too.
  lease->prefix_command();
  lease->footer(
      "add binds the pair, old binds it too and replaces the MAC's other lease binding, del removes the lease\n"
      "binding; other actions (init, tftp, arp, arp-old) and IPv6 leases are ignored. A lease never pushes a\n"
      "static binding out: in a full table it takes the place of the newest lease binding never renewed, and\n"
      "when every lease binding has renewed, or all are static, it is refused (exit 1). A renewal (a lease told\n"
      "again with a later expiry) updates the expiry and binds again a pair removed to make room. Lease\n"
      "bindings whose expiry has passed are removed first.");

  CLI::App* expire = app.add_subcommand(
      "expire-leases", "Unbind the lease bindings whose lease has ended (arp-filter-leases.timer runs it each minute)");
  expire->footer(
      "A DHCP server that forgot a lease (its lease file gone) never tells its end: this does, by the expiry it\n"
      "told. Each binding removed is said on standard error; with none ended, nothing is written.");

  CLI::App* snoop = app.add_subcommand(
      "snoop", "Bind the clients of BRIDGE from the DHCP server's replies as they cross its ports (runs until stopped)");
  // Not marked as required, because --restore-only may go without it. read does not refuse a
  // missing BRIDGE in the other case either, so that is left to the command.
  snoop->add_option("BRIDGE", snoop_options.bridge,
                    "The bridge whose ports are watched (waited for if not there); with --restore-only, every "
                    "bridge's when left out");
  // An option that collects a list would otherwise take the words after it too: in '--trusted eth1
  // br0', br0 would become a second port instead of BRIDGE.
  snoop->add_option("--trusted", snoop_options.trusted,
                    "A port whose DHCP server is believed (repeat for more); default: the ports the module exempts")
      ->allow_extra_args(false);
  // Fills the same field as the main option of this name, so it can be given on either side of the
  // word snoop.
  snoop->add_option("--lease-state", lease_state, "Where the leases are kept (shared with the lease script)")
      ->envname("ARPFILTERCTL_LEASE_STATE")
      ->capture_default_str();
  snoop->add_option("--static", static_file, "The static bindings file, whose pairs a lease never removes")
      ->envname("ARPFILTERCTL_STATIC")
      ->capture_default_str();
  // From the environment too: the unit's EnvironmentFile gives them to any
  // ExecStart, a drop-in's included.
  snoop->add_option("--state-dir", snoop_options.state_dir,
                    "Where the leases are saved, to outlive a reboot or a power cut ('' for nowhere)")
      ->envname("ARP_FILTER_STATE_DIR")
      ->capture_default_str();
  // A negative number fails the check and ends as a usage error.
  snoop->add_option("--write-delay", snoop_options.write_delay_seconds,
                    "Seconds at least between two saves of the leases (flash wears with each)")
      ->envname("ARP_FILTER_SNOOP_WRITE_DELAY")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  snoop->add_flag("--restore-only", snoop_options.restore_only,
                  "Bind the saved leases that still run, and exit (at boot, before the filter is on)");
  snoop->footer(
      "A DHCPACK that arrives on a trusted port binds the client's MAC to the address it was given for the\n"
      "lease's time; a later one extends it. The server's DHCPNAK removes the binding, as do the client's\n"
      "DHCPRELEASE or DHCPDECLINE from the port it was bound on and the lease's end. Replies that arrive on any\n"
      "other port never bind, and are logged once a minute a server. Leases are kept in --lease-state, under\n"
      "the lease script's rules, their ends on the boot clock, which never steps. They are saved in\n"
      "--state-dir at most once per --write-delay and at the stop, and bound again at the next start. Logs to\n"
      "standard error; what it does is in /run/arp_filter/snoop-BRIDGE.status, which status shows.");

  // Set after the commands, which would otherwise take it over.
  app.footer(std::string(kFileFormat) +
             "\nExit status: 0 success, 1 error, 2 usage error. 'arpfilterctl COMMAND --help' tells more.");

  // CLI11 reports help and version requests as exceptions derived from ParseError, so they must be
  // caught before it, or --help would end as a usage error. app.exit prints the text and returns
  // the code for them.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << usage_error(app, e, argc, argv);
    return kExitUsage;
  }

  // Reached when the parse succeeds without a command, as with no arguments at all. It also makes
  // front() below valid, which needs a list that is not empty.
  if (app.get_subcommands().empty()) {
    std::cerr << "arpfilterctl: a command is required: status, on, off, add, del, flush, save, apply, check, diff, "
                 "metrics, lease, expire-leases or snoop\n"
              << "Run 'arpfilterctl --help' for more information.\n";
    return kExitUsage;
  }
  const CLI::App* given = app.get_subcommands().front();
  // Asks the parser whether FILE was given rather than looking at the string.
  if (given == save && if_unchanged && !save->count("FILE")) {
    std::cerr << "arpfilterctl: --if-unchanged needs FILE (the file to leave as it is if it was edited)\n"
              << "Run 'arpfilterctl save --help' for more information.\n";
    return kExitUsage;
  }
  // Pairs each kept pointer with its command. A new command that keeps a pointer needs an entry
  // here.
  const std::pair<const CLI::App*, Command> named[] = {
      {status, kStatus}, {add, kAdd},   {del, kDel},         {save, kSave},   {apply, kApply},         {check, kCheck},
      {diff, kDiff},     {metrics, kMetrics}, {lease, kLease}, {expire, kExpireLeases}, {snoop, kSnoop}};
  const std::string& name = given->get_name();
  // Any name but on and off gives kFlush at first, and the loop then corrects it for the commands
  // in the table. A new command left out of both would run as flush and remove the bindings.
  command = name == "on" ? kOn : name == "off" ? kOff : kFlush;
  for (const auto& n : named)
    if (n.first == given) command = n.second;
  // Speaks for save alone: apply, check and diff fill file too but leave this false.
  file_given = save->count("FILE") > 0;
  output_given = metrics->count("--output") > 0;
  // The words lease left unparsed, in the order typed, with ACTION first.
  if (command == kLease) lease_words = lease->remaining();
  return std::nullopt;
}

}  // namespace ctl
