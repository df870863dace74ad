// The module's files as the host stand-in's procfs serves them, and the
// tool's own files in the test process's scratch directory.
#ifndef ARP_FILTER_TESTS_CTL_HOST_FILES_H
#define ARP_FILTER_TESTS_CTL_HOST_FILES_H

#include <gtest/gtest.h>

#include <string>

#include "ctl/files/module_files.h"
#include "platform/host/kernel/host_kernel.h"
#include "tests/ctl/scratch.h"
#include "tests/system/module_host.h"

namespace aftest {

class HostFiles : public ctl::ModuleFiles {
 public:
  long write_control(const std::string& line) override {
    // Counted before the write is tried, so a failed write counts too.
    ++writes;
    // Without the qualifier the name would find this member, which would call itself without end.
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
    return aftest::scratch("arpfilterctl.modprobe.d");
  }
  std::string control_path() const override { return ctl::kDefaultControlPath; }
  // The path read_stats reads; change both together.
  std::string stats_path() const override { return ctl::kDefaultStatsPath; }
  std::string writer_lock_path() const override {
    return aftest::scratch("arpfilterctl.lock");
  }
  std::string applied_record_path() const override {
    return aftest::scratch("arpfilterctl.applied");
  }
  std::string lease_state_path() const override {
    return aftest::scratch("arpfilterctl.leases");
  }
  // Not reset here: a test reusing the object must compare with an earlier value.
  int writes = 0;
};

}  // namespace aftest

#endif
