/*
 * Sends command lines to the module's control write and checks what comes of them: the return
 * value, the exact log text, the bindings in the table and the filter switch. Most tests go
 * through the fixture's write(), which passes the string's own bytes and length; two call
 * proc_arpfilter_write directly to choose the pointer or the count themselves. Since log() empties
 * the log as it reads it, tests call it after their set-up writes, so that the next call returns
 * only the messages of the write under test.
 */
#include <cstdio>

#include "platform/host/kernel/host_kernel.h"
#include "tests/unit/fixture.h"

namespace aftest {
namespace {

// The leading \001 and 6 are the kernel's log level prefix for KERN_INFO; the log is compared byte
// for byte, so they belong to the expected text.
const std::string kUsage =
    "\001" "6please write like:xx-xx-xx-xx-xx-xx a.b.c.d. xxx, eg:11:22:33:44:55:66 192.168.1.1 1\n";
// Differs from kUsage only by a second space before eg, which lets a test tell an overlong write
// from one that did not parse.
const std::string kTooLong =
    "\001" "6please write like:xx-xx-xx-xx-xx-xx a.b.c.d. xxx,  eg:11:22:33:44:55:66 192.168.1.1 1\n";

const Binding kA{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {192, 168, 1, 1}};
const Binding kB{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {10, 0, 0, 1}};
// With this pair the type acts on the filter as a whole: 1 switches it on, 0 switches it off, 2
// flushes the table.
const Binding kControl{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {255, 255, 255, 255}};
// One address byte away from kControl, so it shows that a broadcast MAC alone does not make a
// control command.
const Binding kFfOtherIp{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {255, 255, 255, 254}};

std::string parse_line(const Binding& b, int type) {
  char text[96];
  std::snprintf(text, sizeof text, "parse the content:%s, ip = 0x%02x%02x%02x%02x, type = %d\n",
                mac_text(b.first).c_str(), b.second[3], b.second[2], b.second[1], b.second[0], type);
  return text;
}

using CommandTest = ModuleTest;

TEST_F(CommandTest, CanonicalAddReturnsCountAndLogs) {
  EXPECT_EQ(write("11:22:33:44:55:66 192.168.1.1 1\n"), 32);
  EXPECT_EQ(log(), (std::vector<std::string>{"parse the content:11:22:33:44:55:66, ip = 0x0101a8c0, type = 1\n",
                                             "affilter add node: 11:22:33:44:55:66, ip= 101a8c0\n"}));
  // Repeating the add still returns the full count, but logs no add line and leaves a single
  // entry.
  EXPECT_EQ(write("11:22:33:44:55:66 192.168.1.1 1\n"), 32);
  EXPECT_EQ(log(), std::vector<std::string>{parse_line(kA, 1)});
  EXPECT_EQ(bindings(), std::vector<Binding>{kA});
}

// Every row of the command summary, from a table holding kA (newest) and kB,
// with the switch off.
struct SummaryRow {
  const char* what;
  Binding key;
  int type;
  std::vector<std::string> lines_under_lock;
  std::vector<Binding> after;
  int enabled_after;
};

TEST_F(CommandTest, CommandSummary) {
  const SummaryRow rows[] = {
      {"control 1: filter on", kControl, 1, {"arp filter: enable\n"}, {kA, kB}, 1},
      {"control 0: filter off", kControl, 0, {"arp filter: disable\n"}, {kA, kB}, 0},
      {"control 2: flush, newest first",
       kControl,
       2,
       {"arp filter:remove all nodes\n", remove_line(kA), remove_line(kB)},
       {},
       0},
      {"control, other type", kControl, 3, {}, {kA, kB}, 0},
      {"add absent", kFfOtherIp, 1, {add_line(kFfOtherIp)}, {kFfOtherIp, kA, kB}, 0},
      {"add present", kB, 1, {}, {kA, kB}, 0},
      {"remove present", kB, 0, {remove_line(kB)}, {kA}, 0},
      {"remove absent", kFfOtherIp, 0, {}, {kA, kB}, 0},
      {"binding, type 2", kA, 2, {}, {kA, kB}, 0},
      {"binding, negative type", kA, -1, {}, {kA, kB}, 0},
  };
  for (const SummaryRow& row : rows) {
    // Each row needs a fresh table and the switch off, since the row before may have flushed,
    // added or enabled.
    restart();
    // kB is written before kA because the newest binding comes first, which gives the starting
    // order kA, kB.
    ASSERT_EQ(write(command(kB, 1)), static_cast<long>(command(kB, 1).size()));
    ASSERT_EQ(write(command(kA, 1)), static_cast<long>(command(kA, 1).size()));
    log();
    const std::string line = command(row.key, row.type);
    EXPECT_EQ(write(line), static_cast<long>(line.size())) << row.what;
    // The parse line is expected for every row, even those whose type changes nothing; the row's
    // own lines follow it.
    std::vector<std::string> expected{parse_line(row.key, row.type)};
    expected.insert(expected.end(), row.lines_under_lock.begin(), row.lines_under_lock.end());
    EXPECT_EQ(log(), expected) << row.what;
    EXPECT_EQ(bindings(), row.after) << row.what;
    EXPECT_EQ(filter_enabled(), row.enabled_after) << row.what;
  }
}

TEST_F(CommandTest, SwitchAndTableAreIndependent) {
  write(command(kA, 1));
  write(command(kControl, 1));
  EXPECT_EQ(bindings(), std::vector<Binding>{kA});
  write(command(kControl, 2));
  // The flush emptied the table but must leave the switch on; the summary rows start with it off
  // and cannot show this.
  EXPECT_EQ(filter_enabled(), 1);
  write(command(kControl, 0));
  EXPECT_EQ(filter_enabled(), 0);
}

// Lines that do not parse, too long or unreadable: the return code, the one
// message, and nothing else changed.
struct RejectCase {
  const char* what;
  std::string bytes;
  bool unreadable;
  long result;
  std::vector<std::string> lines;
};

TEST_F(CommandTest, RejectedWrites) {
  // The command takes 31 characters, so nine spaces bring it to 40, the longest write accepted;
  // one more byte gives -28.
  const std::string line40 = "11:22:33:44:55:66 192.168.1.1 1" + std::string(9, ' ');
  const RejectCase cases[] = {
      {"count 0", "", false, -14, {kUsage}},
      {"count 41", line40 + " ", false, -28, {kTooLong}},
      {"count 41, unreadable too", std::string(41, 'x'), true, -28, {kTooLong}},
      {"unreadable buffer", "", true, -14, {}},
      {"dash separators, as the usage text shows", "11-22-33-44-55-66 192.168.1.1 1\n", false, -14, {kUsage}},
      {"missing type", "11:22:33:44:55:66 192.168.1.1\n", false, -14, {kUsage}},
      {"first half of a split line", "11:22:33:44:55:66 192", false, -14, {kUsage}},
      {"second half of a split line", ".168.1.1 1\n", false, -14, {kUsage}},
      {"binary bytes", std::string("\x00\x01\xff", 3), false, -14, {kUsage}},
  };
  write(command(kB, 1));
  log();
  for (const RejectCase& c : cases) {
    // An unreadable case passes a bad pointer and uses its bytes only for the count: 32 when
    // empty, else their size. With 41 the result is -28 rather than -14, so the length must be
    // checked before the copy.
    const char* from = c.unreadable ? hostk::unreadable_user_memory() : c.bytes.data();
    const size_t count = c.unreadable ? (c.bytes.empty() ? 32 : c.bytes.size()) : c.bytes.size();
    EXPECT_EQ(proc_arpfilter_write(nullptr, from, count, nullptr), c.result) << c.what;
    EXPECT_EQ(log(), c.lines) << c.what;
    // kB was added before the loop and has to survive every rejected write.
    EXPECT_EQ(bindings(), std::vector<Binding>{kB}) << c.what;
    EXPECT_EQ(filter_enabled(), 0) << c.what;
  }
}

TEST_F(CommandTest, FortyBytesAreParsed) {
  const std::string line40 = "11:22:33:44:55:66 192.168.1.1 1" + std::string(9, ' ');
  ASSERT_EQ(line40.size(), 40u);
  EXPECT_EQ(write(line40), 40);
  EXPECT_EQ(bindings(), std::vector<Binding>{kA});
}

// The buffer is terminated behind the copied bytes, whatever follows them.
TEST_F(CommandTest, ScanStopsAtTheCopiedBytes) {
  // Leaving off the last two bytes passes 29 and cuts " 1", though both still follow in memory. A
  // scan running past the count would find the type and add the binding instead of returning -14.
  const std::string text = "11:22:33:44:55:66 192.168.1.1 1";
  EXPECT_EQ(proc_arpfilter_write(nullptr, text.data(), text.size() - 2, nullptr), -14);
  EXPECT_EQ(log(), std::vector<std::string>{kUsage});
}

TEST_F(CommandTest, AddressNumberAbove255KeepsLowBits) {
  EXPECT_EQ(write("11:22:33:44:55:66 300.168.1.1 1\n"), 32);
  // 300 - 256 = 44, so the stored address is 44.168.1.1.
  const Binding stored{kA.first, {44, 168, 1, 1}};
  EXPECT_EQ(bindings(), std::vector<Binding>{stored});
}

TEST_F(CommandTest, FullTableAddReplacesOldestWithOnlyTheAddLine) {
  // Bindings 0 to 49 fill the table, so adding number 50 pushes out number 0 and leaves number 1
  // as the oldest, at the back. The eviction logs no remove line.
  for (uint32_t i = 0; i < 50; ++i) write(command(binding(i), 1));
  log();
  write(command(binding(50), 1));
  EXPECT_EQ(log(), (std::vector<std::string>{parse_line(binding(50), 1), add_line(binding(50))}));
  EXPECT_EQ(bindings().size(), 50u);
  EXPECT_EQ(bindings().back(), binding(1));
}

}  // namespace
}  // namespace aftest
