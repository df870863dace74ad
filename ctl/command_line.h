// arpfilterctl's command line: its options and commands, with the help each
// shows, and the words a usage error is said in. main.cpp reads what was
// given from here and runs the command.
#ifndef ARP_FILTER_CTL_COMMAND_LINE_H
#define ARP_FILTER_CTL_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <string>

#include "ctl/files/applied_record.h"
#include "ctl/files/module_files.h"
#include "ctl/files/writer_lock.h"
#include "ctl/leases/lease_script.h"
#include "ctl/leases/lease_state.h"
#include "ctl/snoop/snoop_command.h"

namespace ctl {

struct CommandLine {
  // Defines every option and command; the values below take what is given.
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The parser's error, as this tool says it, with where to read more.
  std::string usage_error(const CLI::ParseError& e, int argc, char** argv);

  CLI::App app;
  std::string control = kDefaultControlPath, stats = kDefaultStatsPath;
  std::string writer_lock = kDefaultWriterLockPath;
  std::string applied_record = kDefaultAppliedRecordPath;
  std::string lease_state = kDefaultLeaseStatePath;
  bool json = false;
  std::string mac, ip;
  bool replace_oldest = false;
  std::string file;
  bool if_unchanged = false;
  std::string metrics_output;
  std::string static_file = kDefaultStaticPath;
  snoop::SnoopOptions snoop_options;
  CLI::App *status = nullptr, *add = nullptr, *del = nullptr, *save = nullptr, *apply = nullptr, *check = nullptr,
           *diff = nullptr, *metrics = nullptr, *lease = nullptr, *expire = nullptr, *snoop = nullptr;
};

}  // namespace ctl

#endif
