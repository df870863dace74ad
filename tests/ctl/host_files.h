// The module's files as the host stand-in's procfs serves them, and the
// tool's own files one a test process (ctest runs several at once).
#ifndef ARP_FILTER_TESTS_CTL_HOST_FILES_H
#define ARP_FILTER_TESTS_CTL_HOST_FILES_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ctl/files/module_files.h"
#include "platform/host/kernel/host_kernel.h"
#include "tests/system/module_host.h"

namespace aftest {

class HostFiles : public ctl::ModuleFiles {
 public:
  long write_control(const std::string& line) override {
    ++writes;
    return aftest::write_control(line);
  }
  long read_control(std::string* text) override { return aftest::read_control(text); }
  long read_stats(std::string* text) override { return aftest::read_proc_file(ctl::kDefaultStatsPath, text); }
  long read_exempt_ports(std::string* text) override { return hostk::module_param_file("exempt_ports", text); }
  long read_load_switch(const std::string& name, std::string* text) override {
    return hostk::module_param_file(name, text);
  }
  long read_max_bindings(std::string* text) override { return hostk::module_param_file("max_bindings", text); }
  std::string modprobe_dir() const override {
    return ::testing::TempDir() + "arpfilterctl.modprobe.d." + std::to_string(getpid());
  }
  std::string control_path() const override { return ctl::kDefaultControlPath; }
  std::string stats_path() const override { return ctl::kDefaultStatsPath; }
  // One a test process: ctest runs several at once.
  std::string writer_lock_path() const override {
    return ::testing::TempDir() + "arpfilterctl.lock." + std::to_string(getpid());
  }
  std::string applied_record_path() const override {
    return ::testing::TempDir() + "arpfilterctl.applied." + std::to_string(getpid());
  }
  std::string lease_state_path() const override {
    return ::testing::TempDir() + "arpfilterctl.leases." + std::to_string(getpid());
  }
  int writes = 0;
};

}  // namespace aftest

#endif
