// The module set up on the host stand-in, its core called directly.
#ifndef ARP_FILTER_TEST_FIXTURE_H
#define ARP_FILTER_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel_services.h"

namespace aftest {

using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;
using Binding = std::pair<Mac, Ip>;

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Tear-down and set-up again: empty table, switch off, log cleared.
  static void restart();
  // The same with a table of count bindings, as max_bindings=count loads it.
  static void restart_with_capacity(uint32_t count);
  // One write call of text, as the control file's write operation gets it.
  static long write(const std::string& text);
  // The module's log messages since the last call, exact bytes.
  static std::vector<std::string> log();
  // The control file read in chunks of chunk bytes.
  static std::string listing(size_t chunk = 4096);
  // The bindings newest first, read from the table itself.
  static std::vector<Binding> bindings();
  static int filter_enabled();
  // The forward hook registered as load registers it, and unregistered.
  static int init_hook();
  static void fini_hook();
  // Every structural rule of the table; a failure names the rule broken.
  static void expect_table_invariants();
};

std::string command(const Binding& b, int type);
Binding binding(uint32_t n);  // distinct, deterministic bindings
std::string mac_text(const Mac& mac);
std::string add_line(const Binding& b);
std::string remove_line(const Binding& b);

}  // namespace aftest

#endif
