// What load and unload leave behind, seen from outside the module.
#include <gtest/gtest.h>

#include "tests/system/module_host.h"

namespace aftest {
namespace {

constexpr int kBridge = 7, kForward = 2;

const std::vector<uint8_t> kUnboundArp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06,
                                          0,    1,    8,    0,    6,    4,    0,    1, 0x02, 0, 0, 0, 0, 9,
                                          10,   0,    0,    9,    0,    0,    0,    0, 0,    0, 10, 0, 0, 254};

class LifecycleTest : public BridgedHostTest {
 protected:
  static void expect_nothing_left() {
    EXPECT_FALSE(hostk::proc_exists("/proc/arp_security"));
    EXPECT_EQ(hostk::nf_hook_count(kBridge, kForward), 0u);
  }
};

TEST_F(LifecycleTest, LoadCreatesTheFileAndHookUnloadRemovesThem) {
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  EXPECT_EQ(hostk::proc_mode("/proc/arp_security/arpfilter"), 0644);
  EXPECT_EQ(hostk::proc_mode(kStatsFile), 0444);
  EXPECT_EQ(hostk::nf_hook_count(kBridge, kForward), 1u);
  EXPECT_EQ(hostk::module_load(hostk::default_module_path()), -17);
  ASSERT_EQ(hostk::module_unload(), 0);
  expect_nothing_left();
  EXPECT_EQ(hostk::module_unload(), -2);
}

// A failed hook registration undoes set-up: nothing that names the module stays.
TEST_F(LifecycleTest, FailedHookRegistrationLeavesNothing) {
  hostk::fail_next_load(hostk::LoadFault::hook, 12);
  EXPECT_EQ(hostk::module_load(hostk::default_module_path()), -12);
  EXPECT_FALSE(hostk::module_loaded());
  expect_nothing_left();
}

// An exempt_ports value the module cannot use refuses the load before
// anything is set up: one log line, -EINVAL, nothing that names the module.
TEST_F(LifecycleTest, BadExemptPortsRefuseTheLoadAndLeaveNothing) {
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      {"exempt_ports=a,b,c,d,e,f,g,h,i", "arp_filter: exempt_ports: more than 8 prefixes\n"},
      {"exempt_ports=wl,,eth5", "arp_filter: exempt_ports: prefix 2 is empty\n"},
      {"exempt_ports=lan4xxxxxxxxxxxx", "arp_filter: exempt_ports: prefix 1 is longer than 15 bytes\n"},
      {"exempt_ports=\"wl eth5\"", "arp_filter: exempt_ports: prefix 1 holds '/', ':' or white space\n"},
  };
  for (const auto& c : cases) {
    hostk::take_log();
    EXPECT_EQ(hostk::module_load(hostk::default_module_path(), c.args), -22) << c.args;
    EXPECT_FALSE(hostk::module_loaded());
    expect_nothing_left();
    EXPECT_EQ(hostk::take_log(), std::vector<std::string>{c.line}) << c.args;
  }
}

// The parameter shows what the load was given, or the default (mode 0444 on
// a kernel, where the file is the kernel's own).
TEST_F(LifecycleTest, TheParameterShowsTheLoadsValue) {
  const struct {
    const char* args;
    const char* shown;
  } cases[] = {{"", "wl,eth5,eth6\n"}, {"exempt_ports=lan4,up", "lan4,up\n"}, {"exempt_ports=", "\n"},
               {"exempt_ports=\"lan4,up\"", "lan4,up\n"}};
  for (const auto& c : cases) {
    ASSERT_EQ(hostk::module_load(hostk::default_module_path(), c.args), 0) << c.args;
    std::string shown;
    EXPECT_EQ(hostk::module_param_file("exempt_ports", &shown), 0);
    EXPECT_EQ(shown, c.shown) << c.args;
    ASSERT_EQ(hostk::module_unload(), 0);
    EXPECT_EQ(hostk::module_param_file("exempt_ports", &shown), -2);
  }
}

// A max_bindings the module cannot use, or whose memory cannot be had, refuses
// the load as a bad exempt_ports does: its error, one line, nothing left, no
// memory held. A value that is no unsigned number the kernel's own parsing
// refuses, with its line, before the module's init runs.
TEST_F(LifecycleTest, BadMaxBindingsRefuseTheLoadAndLeaveNothing) {
  const struct {
    const char* args;
    long err;
    const char* line;
    bool fail_memory;
  } cases[] = {
      {"max_bindings=0", -22, "arp_filter: max_bindings: 0 is not between 1 and 16384\n", false},
      {"max_bindings=16385", -22, "arp_filter: max_bindings: 16385 is not between 1 and 16384\n", false},
      {"max_bindings=4294967295", -22, "arp_filter: max_bindings: 4294967295 is not between 1 and 16384\n", false},
      {"max_bindings=abc", -22, "arp_filter: `abc' invalid for parameter `max_bindings'\n", false},
      {"max_bindings=-1", -22, "arp_filter: `-1' invalid for parameter `max_bindings'\n", false},
      {"max_bindings=12ab", -22, "arp_filter: `12ab' invalid for parameter `max_bindings'\n", false},
      {"max_bindings=", -22, "arp_filter: `' invalid for parameter `max_bindings'\n", false},
      {"max_bindings", -22, "arp_filter: `' invalid for parameter `max_bindings'\n", false},
      {"max_bindings=4294967296", -34, "arp_filter: `4294967296' invalid for parameter `max_bindings'\n", false},
      {"", -12, "arp_filter: max_bindings: no memory for 50 bindings (5048 bytes)\n", true},
      {"max_bindings=16384", -12, "arp_filter: max_bindings: no memory for 16384 bindings (1507328 bytes)\n", true},
  };
  for (const auto& c : cases) {
    hostk::take_log();
    if (c.fail_memory) hostk::fail_next_load(hostk::LoadFault::vzalloc);
    EXPECT_EQ(hostk::module_load(hostk::default_module_path(), c.args), c.err) << c.args;
    EXPECT_FALSE(hostk::module_loaded());
    expect_nothing_left();
    EXPECT_EQ(hostk::vmalloc_held_bytes(), 0u) << c.args;
    EXPECT_EQ(hostk::take_log(), std::vector<std::string>{c.line}) << c.args;
  }
}

// The table's memory is held from load to unload, and only then; the
// parameter shows the capacity, in any base the kernel reads.
TEST_F(LifecycleTest, MaxBindingsShowsTheCapacityAndHoldsItsMemory) {
  const struct {
    const char* args;
    const char* shown;
    size_t bytes;
  } cases[] = {{"", "50\n", 5048},
               {"max_bindings=1", "1\n", 32 + 48 + 12},
               {"max_bindings=4096", "4096\n", 376832},
               {"max_bindings=0x1000", "4096\n", 376832},
               {"max_bindings=+010", "8\n", 256 + 384 + 96},
               {"max_bindings=16384", "16384\n", 1507328}};
  for (const auto& c : cases) {
    ASSERT_EQ(hostk::module_load(hostk::default_module_path(), c.args), 0) << c.args;
    std::string shown;
    EXPECT_EQ(hostk::module_param_file("max_bindings", &shown), 0);
    EXPECT_EQ(shown, c.shown) << c.args;
    EXPECT_EQ(hostk::vmalloc_held_bytes(), c.bytes) << c.args;
    ASSERT_EQ(hostk::module_unload(), 0);
    EXPECT_EQ(hostk::vmalloc_held_bytes(), 0u) << c.args;
  }
  // A failed hook registration gives the memory back too.
  hostk::fail_next_load(hostk::LoadFault::hook, 12);
  EXPECT_EQ(hostk::module_load(hostk::default_module_path(), "max_bindings=4096"), -12);
  EXPECT_EQ(hostk::vmalloc_held_bytes(), 0u);
}

// Without its control file the module is loaded, hooked, and filters nothing.
TEST_F(LifecycleTest, SetUpFailuresLeaveNoDirectoryAndFilterNothing) {
  for (const auto fault : {hostk::LoadFault::proc_mkdir, hostk::LoadFault::proc_create}) {
    hostk::fail_next_load(fault);
    ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
    EXPECT_FALSE(hostk::proc_exists("/proc/arp_security"));
    EXPECT_EQ(hostk::nf_hook_count(kBridge, kForward), 1u);
    EXPECT_TRUE(hostk::bridge_receive("eth1", kUnboundArp));
    ASSERT_EQ(hostk::module_unload(), 0);
    expect_nothing_left();
  }
}

// A handle still open when the file goes away fails with -EIO from then on.
TEST_F(LifecycleTest, OpenHandleOutlivesTheFile) {
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  file* reader = nullptr;
  file* writer = nullptr;
  ASSERT_EQ(hostk::vfs_open(kControlFile, hostk::kRead, &reader), 0);
  ASSERT_EQ(hostk::vfs_open(kControlFile, hostk::kWrite, &writer), 0);
  char buf[8];
  EXPECT_EQ(hostk::vfs_read(reader, buf, sizeof buf), 8);
  ASSERT_EQ(hostk::module_unload(), 0);
  EXPECT_EQ(hostk::vfs_read(reader, buf, sizeof buf), -5);
  EXPECT_EQ(hostk::vfs_write(writer, "x\n", 2), -5);
  hostk::vfs_close(reader);
  hostk::vfs_close(writer);
  EXPECT_EQ(write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n"), -2);
}

TEST_F(LifecycleTest, OnlyRootOpensForWriting) {
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  hostk::set_current_uid(1000);
  file* f = nullptr;
  EXPECT_EQ(hostk::vfs_open(kControlFile, hostk::kWrite, &f), -13);
  EXPECT_EQ(hostk::vfs_open(kControlFile, hostk::kReadWrite, &f), -13);
  std::string text;
  EXPECT_EQ(read_control(&text), 0);
  EXPECT_EQ(text, "arp filter enable = 0\nMAC\t\t\t\tip\n");
  EXPECT_EQ(hostk::vfs_open(kStatsFile, hostk::kWrite, &f), -13);
  ASSERT_EQ(hostk::vfs_open(kStatsFile, hostk::kRead, &f), 0);
  hostk::vfs_close(f);
  hostk::set_current_uid(0);
  // Not even root writes it: it has no write operation.
  ASSERT_EQ(hostk::vfs_open(kStatsFile, hostk::kWrite, &f), 0);
  EXPECT_EQ(hostk::vfs_write(f, "x\n", 2), -5);
  hostk::vfs_close(f);
}

// CAP_NET_ADMIN is judged on whoever opened the file: a descriptor root
// opened works in any hands, one opened without the capability never does,
// and a refusal changes nothing and logs nothing.
TEST_F(LifecycleTest, WritingNeedsNetAdminOfTheOpener) {
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  hostk::take_log();
  const std::string on = "ff:ff:ff:ff:ff:ff 255.255.255.255 1\n";
  file* without = nullptr;
  file* with = nullptr;
  hostk::set_current_net_admin(false);
  ASSERT_EQ(hostk::vfs_open(kControlFile, hostk::kWrite, &without), 0);
  EXPECT_EQ(hostk::vfs_write(without, on.data(), on.size()), -1);
  const std::string too_long(41, 'x');
  EXPECT_EQ(hostk::vfs_write(without, too_long.data(), too_long.size()), -1);  // before the length is looked at
  hostk::set_current_net_admin(true);
  EXPECT_EQ(hostk::vfs_write(without, on.data(), on.size()), -1);
  std::string text;
  EXPECT_EQ(read_control(&text), 0);
  EXPECT_EQ(text, "arp filter enable = 0\nMAC\t\t\t\tip\n");
  EXPECT_TRUE(hostk::take_log().empty());

  ASSERT_EQ(hostk::vfs_open(kControlFile, hostk::kWrite, &with), 0);
  hostk::set_current_uid(65534);
  EXPECT_EQ(hostk::vfs_write(with, on.data(), on.size()), static_cast<long>(on.size()));
  hostk::set_current_uid(0);
  EXPECT_EQ(read_control(&text), 0);
  EXPECT_EQ(text, "arp filter enable = 1\nMAC\t\t\t\tip\n");
  hostk::vfs_close(without);
  hostk::vfs_close(with);
}

}  // namespace
}  // namespace aftest
