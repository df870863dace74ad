// arpfilterctl's command line: its options and commands, with the help each
// shows, read into plain values that main.cpp hands to the command.
#ifndef ARP_FILTER_CTL_COMMAND_LINE_H
#define ARP_FILTER_CTL_COMMAND_LINE_H

#include <optional>
#include <string>
#include <vector>

#include "ctl/files/applied_record.h"
#include "ctl/files/module_files.h"
#include "ctl/files/writer_lock.h"
#include "ctl/leases/lease_script.h"
#include "ctl/leases/lease_state.h"
#include "ctl/snoop/snoop_command.h"

namespace ctl {

struct CommandLine {
  enum Command { kStatus, kOn, kOff, kAdd, kDel, kFlush, kSave, kApply, kCheck, kDiff, kMetrics, kLease,
                 kExpireLeases, kSnoop };

  // Reads the words given: none when a command is to run; otherwise the exit
  // status, with the help or version shown, or the usage error said.
  std::optional<int> read(int argc, char** argv);

  Command command = kStatus;
  std::string control = kDefaultControlPath, stats = kDefaultStatsPath;
  std::string writer_lock = kDefaultWriterLockPath;
  std::string applied_record = kDefaultAppliedRecordPath;
  std::string lease_state = kDefaultLeaseStatePath;
  bool json = false;
  std::string mac, ip;
  bool replace_oldest = false;
  std::string file;
  bool file_given = false;  // save's FILE
  bool if_unchanged = false;
  std::string metrics_output;
  bool output_given = false;  // metrics --output
  std::string static_file = kDefaultStaticPath;
  std::vector<std::string> lease_words;  // the lease script's words, as the server gave them
  snoop::SnoopOptions snoop_options;
};

}  // namespace ctl

#endif
