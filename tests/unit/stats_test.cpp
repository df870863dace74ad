// The stats kept per CPU: summed and merged by time across CPUs (threads of
// the host stand-in), and the ages the stats file prints.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "stats/arp_stats.h"
#include "platform/host/kernel/host_kernel.h"
#include "tests/unit/fixture.h"

namespace aftest {
namespace {

std::vector<uint8_t> arp_from(const Binding& b) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1};
  f.insert(f.end(), b.first.begin(), b.first.end());
  f.insert(f.end(), b.second.begin(), b.second.end());
  f.insert(f.end(), {0, 0, 0, 0, 0, 0, 10, 0, 0, 254});
  return f;
}

unsigned forward(const Binding& b, const char* port) {
  const auto skb = hostk::make_skb(arp_from(b));
  const auto state = hostk::make_hook_state(port);
  return brLocalArpFilter(nullptr, skb.get(), state.get());
}

class StatsTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    write("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
    write(command(binding(0), 1));
  }
  static std::string stats_file() {
    file* f = nullptr;
    EXPECT_EQ(hostk::vfs_open("/proc/arp_security/arpfilter_stats", hostk::kRead, &f), 0);
    if (f == nullptr) return "";
    std::string text;
    char buf[333];
    for (long n; (n = hostk::vfs_read(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    hostk::vfs_close(f);
    return text;
  }
};

// Two CPUs take turns: each drop is newer than the last, whichever CPU made it.
TEST_F(StatsTest, CpusSumAndTheirDropsMergeNewestFirst) {
  const char* const ports[2] = {"eth1", "port-of-15chars"};
  std::mutex m;
  std::condition_variable turn_changed;
  int turn = 0;
  constexpr int kDrops = 21;
  auto cpu = [&](int me) {
    for (int i = me; i < kDrops; i += 2) {
      std::unique_lock<std::mutex> hold(m);
      turn_changed.wait(hold, [&] { return turn == i; });
      EXPECT_EQ(forward(binding(100 + static_cast<uint32_t>(i)), ports[me]), KS_NF_DROP);
      EXPECT_EQ(forward(binding(0), ports[me]), KS_NF_ACCEPT);
      ++turn;
      turn_changed.notify_all();
    }
  };
  std::thread a(cpu, 0), b(cpu, 1);
  a.join();
  b.join();

  af::StatsSnapshot s;
  af_stats_snapshot(&s);
  EXPECT_EQ(s.count[af::kArpUnbound], uint64_t{kDrops});
  EXPECT_EQ(s.count[af::kArpBound], uint64_t{kDrops});
  ASSERT_EQ(s.drops, af::kLastDrops);
  for (int k = 0; k < af::kLastDrops; ++k) {
    const int i = kDrops - 1 - k;
    const Binding want = binding(100 + static_cast<uint32_t>(i));
    EXPECT_STREQ(s.drop[k].port, ports[i % 2]) << k;
    EXPECT_TRUE(std::equal(want.first.begin(), want.first.end(), s.drop[k].mac)) << k;
    EXPECT_TRUE(std::equal(want.second.begin(), want.second.end(), s.drop[k].ip)) << k;
  }
}

TEST_F(StatsTest, AgeCountsMillisecondsOfTheMonotonicClock) {
  EXPECT_EQ(forward(binding(7), "eth3"), KS_NF_DROP);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const std::string text = stats_file();
  const std::string head = "arp_exempt 0\narp_filter_off 0\narp_bound 0\narp_unbound 1\narp_truncated 0\n"
                           "last drops (newest first):\nport\tmac\tip\tage_ms\neth3\t" +
                           mac_text(binding(7).first) + "\t10.0.7.8\t";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  const long age = std::stol(text.substr(head.size()));
  EXPECT_GE(age, 40);
  EXPECT_LT(age, 60000);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace aftest
