// The log lines of a command or an unload are printed after garpfilterLock's
// write side is released (on a serial console each line would stop every
// verdict while it is written), whole and in the order the table changed;
// two writers' lines never mix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/module_host.h"

namespace aftest {
namespace {

std::string add(int set, int i) {
  char text[48];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x 10.0.%d.%d 1\n", set, i, set, i);
  return text;
}

std::string parse_line(int set, int i, int type) {
  char text[96];
  std::snprintf(text, sizeof text, "parse the content:02:00:00:00:%02x:%02x, ip = 0x%02x%02x000a, type = %d\n", set, i,
                i, set, type);
  return text;
}
std::string add_line(int set, int i) {
  char text[96];
  std::snprintf(text, sizeof text, "affilter add node: 02:00:00:00:%02x:%02x, ip= %x\n", set, i,
                static_cast<unsigned>(i << 24 | set << 16 | 10));
  return text;
}
std::string remove_line(int set, int i) {
  char text[96];
  std::snprintf(text, sizeof text, "maclimit remove node: 02:00:00:00:%02x:%02x, ip= %x\r\n", set, i,
                static_cast<unsigned>(i << 24 | set << 16 | 10));
  return text;
}

class LogAfterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostk::reboot();
    ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
    hostk::take_log();
  }
  void TearDown() override {
    hostk::reboot();
    EXPECT_TRUE(hostk::take_warnings().empty());
  }
};

// Every command that logs under the lock, a full flush and an unload of 50:
// the same lines as ever, none printed while the write side was held.
TEST_F(LogAfterLockTest, NoLineIsPrintedUnderTheWriteSide) {
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    ASSERT_GT(write_control(add(1, i)), 0);
    want.push_back(parse_line(1, i, 1));
    want.push_back(add_line(1, i));
  }
  ASSERT_GT(write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n"), 0);
  ASSERT_GT(write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 0\n"), 0);
  ASSERT_GT(write_control("02:00:00:00:01:31 10.0.1.49 0\n"), 0);
  ASSERT_GT(write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 2\n"), 0);
  want.push_back("parse the content:ff:ff:ff:ff:ff:ff, ip = 0xffffffff, type = 1\n");
  want.push_back("arp filter: enable\n");
  want.push_back("parse the content:ff:ff:ff:ff:ff:ff, ip = 0xffffffff, type = 0\n");
  want.push_back("arp filter: disable\n");
  want.push_back(parse_line(1, 49, 0));
  want.push_back(remove_line(1, 49));
  want.push_back("parse the content:ff:ff:ff:ff:ff:ff, ip = 0xffffffff, type = 2\n");
  want.push_back("arp filter:remove all nodes\n");
  for (int i = 48; i >= 0; --i) want.push_back(remove_line(1, i));
  EXPECT_EQ(hostk::take_log(), want);
  for (int i = 0; i < 50; ++i) ASSERT_GT(write_control(add(2, i)), 0);
  hostk::take_log();
  EXPECT_EQ(hostk::printk_under_write_lock(), 0);
  ASSERT_EQ(hostk::module_unload(), 0);
  const std::vector<std::string> unload = hostk::take_log();
  // The stop line and the banner, then the removals, newest first.
  ASSERT_EQ(unload.size(), 5u + 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(unload[5 + i], remove_line(2, 49 - i));
  EXPECT_EQ(hostk::printk_under_write_lock(), 0);
}

// Two writers at once, each a flush and adds of its own: each command's lines
// come together, its parse line first, and the removals a flush prints are
// the bindings the lines before it left in the table.
TEST_F(LogAfterLockTest, TwoWritersLinesNeverMix) {
  std::vector<std::string> lines;
  hostk::set_log_listener([&](const std::string& text) { lines.push_back(text); });
  auto writer = [](int set) {
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 10; ++i) write_control(add(set, i));
      write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 2\n");
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  hostk::set_log_listener(nullptr);

  std::vector<std::string> table;  // the model, newest first
  for (size_t at = 0; at < lines.size();) {
    const std::string& parse = lines[at++];
    ASSERT_EQ(parse.rfind("parse the content:", 0), 0u) << "line " << at << ": " << parse;
    if (parse.find("type = 2") != std::string::npos) {
      ASSERT_LT(at, lines.size());
      ASSERT_EQ(lines[at++], "arp filter:remove all nodes\n");
      for (const std::string& removed : table) {
        ASSERT_LT(at, lines.size());
        ASSERT_EQ(lines[at++], removed) << "line " << at;
      }
      table.clear();
    } else if (at < lines.size() && lines[at].rfind("affilter add node: ", 0) == 0) {
      int set = 0, i = 0;
      ASSERT_EQ(std::sscanf(parse.c_str(), "parse the content:02:00:00:00:%x:%x", &set, &i), 2);
      ASSERT_EQ(lines[at++], add_line(set, i));
      table.insert(table.begin(), remove_line(set, i));
    }
  }
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(hostk::printk_under_write_lock(), 0);
}

// A flush of a full table while another writer's lines are refused: the
// usage lines come between commands, never inside a flush's 51 lines.
TEST_F(LogAfterLockTest, UsageLinesNeverSplitAFlush) {
  std::vector<std::string> lines;
  hostk::set_log_listener([&](const std::string& text) { lines.push_back(text); });
  std::atomic<bool> done{false};
  std::thread refused([&] {
    while (!done) {
      EXPECT_EQ(write_control("not a command\n"), -hostk::kEFAULT);
      EXPECT_EQ(write_control(std::string(41, '1')), -hostk::kENOSPC);
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) write_control(add(3, i));
    write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 2\n");
  }
  done = true;
  refused.join();
  hostk::set_log_listener(nullptr);

  int flushes = 0;
  for (size_t at = 0; at < lines.size(); ++at) {
    if (lines[at] != "arp filter:remove all nodes\n") continue;
    ++flushes;
    ASSERT_GT(at, 0u);
    EXPECT_EQ(lines[at - 1], "parse the content:ff:ff:ff:ff:ff:ff, ip = 0xffffffff, type = 2\n");
    ASSERT_LE(at + 50, lines.size() - 1);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(lines[at + 1 + i], remove_line(3, 49 - i)) << "flush " << flushes;
  }
  EXPECT_EQ(flushes, 20);
}

// Four writers adding while the module unloads, five times: each write ran
// before the table was cleared or failed, and after the unload's stop line
// only its own lines follow: the banner, then its removals.
TEST_F(LogAfterLockTest, NoCommandRunsOnceTheUnloadHasBegun) {
  for (int run = 0; run < 5; ++run) {
    if (!hostk::module_loaded()) {
      ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
    }
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    hostk::set_log_listener([&](const std::string& text) {
      std::lock_guard<std::mutex> hold(lines_mutex);
      lines.push_back(text);
    });
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        bool failed = false;
        for (int i = 0;; i = (i + 1) % 60) {
          const long ret = write_control(add(10 + w, i));
          if (i == 0) ++started;
          if (ret < 0) {
            // The door closed (ENODEV) or the file is gone.
            EXPECT_TRUE(ret == -19 || ret == -hostk::kENOENT || ret == -hostk::kEIO) << ret;
            failed = true;
          } else {
            EXPECT_FALSE(failed) << "a write after a failed one succeeded";
          }
          if (failed && !hostk::proc_exists(kControlFile)) return;
        }
      });
    }
    while (started < 8) std::this_thread::yield();
    ASSERT_EQ(hostk::module_unload(), 0);
    for (std::thread& t : writers) t.join();
    hostk::set_log_listener(nullptr);

    size_t stop = 0;
    while (stop < lines.size() && lines[stop] != "arp_filter: stoped.\n") ++stop;
    ASSERT_LT(stop + 5, lines.size() + 1) << "run " << run;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + stop + 1, lines.begin() + stop + 5),
              (std::vector<std::string>{"\r\n", "****************************************************\r\n",
                                        "\t\t\t\t  arpfilter deinit\t\t\t\t\t\r\n",
                                        "****************************************************\r\n"}));
    for (size_t at = stop + 5; at < lines.size(); ++at)
      ASSERT_EQ(lines[at].rfind("maclimit remove node: ", 0), 0u) << "run " << run << ": " << lines[at];
    EXPECT_GT(lines.size(), stop + 5) << "the table was not empty";
  }
}

// The stand-in's mutex is a sleeping lock: taking it where the kernel may not
// sleep is a bug it reports.
TEST(HostMutex, RefusedUnderASpinLockAndTwice) {
  EXPECT_DEATH(
      {
        hostk::rwlock_t spin;
        hostk::mutex m;
        spin.write_lock();
        m.lock();
      },
      "mutex_lock while holding a spin lock");
  EXPECT_DEATH(
      {
        hostk::mutex m;
        m.lock();
        m.lock();
      },
      "mutex_lock of a mutex this task holds");
}

}  // namespace
}  // namespace aftest
