// The module loaded through the host stand-in's loader, reached only through
// procfs and the bridge, as a user reaches it.
#ifndef ARP_FILTER_TEST_MODULE_HOST_H
#define ARP_FILTER_TEST_MODULE_HOST_H

#include <gtest/gtest.h>

#include <string>

#include "platform/host/kernel/host_kernel.h"

namespace aftest {

constexpr char kControlFile[] = "/proc/arp_security/arpfilter";
constexpr char kStatsFile[] = "/proc/arp_security/arpfilter_stats";

// The stand-in booted fresh with a bridge of two ports, eth1 and eth2, and no
// kernel warning left by the end.
class BridgedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostk::reboot();
    hostk::bridge_add_port("eth1");
    hostk::bridge_add_port("eth2");
  }
  void TearDown() override {
    hostk::reboot();
    EXPECT_TRUE(hostk::take_warnings().empty());
  }
};

// One open, one write call, close: the write's result or the open's error.
inline long write_control(const std::string& text) {
  file* f = nullptr;
  const int err = hostk::vfs_open(kControlFile, hostk::kWrite, &f);
  if (err < 0) return err;
  const long ret = hostk::vfs_write(f, text.data(), text.size());
  hostk::vfs_close(f);
  return ret;
}

// The whole of a proc file, or the error of the open or a read.
inline long read_proc_file(const std::string& path, std::string* text) {
  file* f = nullptr;
  const int err = hostk::vfs_open(path, hostk::kRead, &f);
  if (err < 0) return err;
  text->clear();
  char buf[97];
  long n;
  while ((n = hostk::vfs_read(f, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  hostk::vfs_close(f);
  return n;
}

// The whole listing, or the error of the open or a read.
inline long read_control(std::string* text) { return read_proc_file(kControlFile, text); }

}  // namespace aftest

#endif
