// A table loaded with max_bindings at the sizes a network needs: filled through
// the control file, its oldest replaced, the verdict on its first and last
// bindings, and the listing read whole through partial reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/module_host.h"

namespace aftest {
namespace {

// Binding n: MAC 02:00:00:00:HH:LL, address 10.1.HH.LL.
std::string mac_of(uint32_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
  return text;
}
std::string ip_of(uint32_t n) { return "10.1." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff); }
std::string listing_line(uint32_t n) { return mac_of(n) + "\t " + ip_of(n) + "\n"; }

// The listing of bindings first..last, newest (last) first, with the switch on.
std::string listing_of(uint32_t first, uint32_t last) {
  std::string text = "arp filter enable = 1\nMAC\t\t\t\tip\n";
  for (uint32_t n = last + 1; n-- > first;) text += listing_line(n);
  return text;
}

std::vector<uint8_t> arp_from(uint32_t n) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0x08, 0x06,
                            0,    1,    8,    0,    6,    4,    0,    1, 0x02, 0, 0, 0, uint8_t(n >> 8), uint8_t(n),
                            10,   1,    uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0, 0, 0, 10, 0, 0, 254};
  return f;
}

// Reads the open file to its end in reads of chunk bytes.
std::string read_rest(file* f, size_t chunk) {
  std::string text;
  std::vector<char> buf(chunk);
  for (long n; (n = hostk::vfs_read(f, buf.data(), chunk)) > 0;) text.append(buf.data(), static_cast<size_t>(n));
  return text;
}

class CapacityTest : public BridgedHostTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  static void add(uint32_t n) { ASSERT_GT(write_control(mac_of(n) + " " + ip_of(n) + " 1\n"), 0) << n; }
};

TEST_P(CapacityTest, FullTableListsWholeAndReplacesItsOldest) {
  const uint32_t cap = GetParam();
  ASSERT_EQ(hostk::module_load(hostk::default_module_path(), "max_bindings=" + std::to_string(cap)), 0);
  ASSERT_GT(write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n"), 0);
  for (uint32_t n = 0; n < cap; ++n) add(n);
  hostk::take_log();
  const std::string full = listing_of(0, cap - 1);
  // Whole through reads of any size: the record is made once, at the first.
  for (size_t chunk : {size_t{1000}, size_t{4093}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    file* f = nullptr;
    ASSERT_EQ(hostk::vfs_open(kControlFile, hostk::kRead, &f), 0);
    EXPECT_TRUE(read_rest(f, chunk) == full) << "reads of " << chunk;
    hostk::vfs_close(f);
  }
  EXPECT_TRUE(hostk::bridge_receive("eth1", arp_from(0)));
  EXPECT_TRUE(hostk::bridge_receive("eth1", arp_from(cap - 1)));
  EXPECT_FALSE(hostk::bridge_receive("eth1", arp_from(cap)));

  // A binding added between two reads is not in the listing being read, nor
  // any line twice or cut: the reader gets the table as the first read found it.
  file* reader = nullptr;
  ASSERT_EQ(hostk::vfs_open(kControlFile, hostk::kRead, &reader), 0);
  std::vector<char> first(4096);
  ASSERT_EQ(hostk::vfs_read(reader, first.data(), first.size()), 4096);
  add(cap);
  EXPECT_TRUE(std::string(first.data(), first.size()) + read_rest(reader, 4096) == full);
  hostk::vfs_close(reader);
  // The next reader sees it, newest, and the oldest gone without a line.
  std::string text;
  EXPECT_EQ(read_control(&text), 0);
  EXPECT_TRUE(text == listing_of(1, cap));
  const std::vector<std::string> lines = hostk::take_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("affilter add node: " + mac_of(cap) + ",", 0), 0u) << lines[1];
  EXPECT_FALSE(hostk::bridge_receive("eth1", arp_from(0)));
  EXPECT_TRUE(hostk::bridge_receive("eth1", arp_from(cap)));
  ASSERT_EQ(hostk::module_unload(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CapacityTest, ::testing::Values(4096u, 16384u));

}  // namespace
}  // namespace aftest
