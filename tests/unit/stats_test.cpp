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

unsigned forward(const Binding& b, const char* port, unsigned netns = hostk::kInitNetInum) {
  const auto skb = hostk::make_skb(arp_from(b));
  const auto state = hostk::make_hook_state(port, netns);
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
  EXPECT_EQ(s.count[af::kPointForward][af::kArpUnbound], uint64_t{kDrops});
  EXPECT_EQ(s.count[af::kPointForward][af::kArpBound], uint64_t{kDrops});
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
                           "last drops (newest first):\nport\tnetns\tmac\tip\tcount\tage_ms\neth3\t4026531840\t" +
                           mac_text(binding(7).first) + "\t10.0.7.8\t1\t";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  const long age = std::stol(text.substr(head.size()));
  EXPECT_GE(age, 40);
  EXPECT_LT(age, 60000);
  EXPECT_EQ(text.back(), '\n');
}

// The drops' rows of the stats file, ages left out.
std::vector<std::string> drop_rows(const std::string& text) {
  const std::string header = "port\tnetns\tmac\tip\tcount\tage_ms\n";
  std::vector<std::string> rows;
  for (size_t at = text.find(header) + header.size(); at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string row = text.substr(at, end - at);
    rows.push_back(row.substr(0, row.rfind('\t')));
    at = end + 1;
  }
  return rows;
}

// A repeat of a CPU's newest drop within a second is counted in its row;
// another port, namespace or pair, or a second later, takes a row of its own.
TEST_F(StatsTest, RepeatsWithinASecondShareTheNewestRow) {
  const std::string a = "\t" + mac_text(binding(1).first) + "\t10.0.1.2\t";
  const std::string b = "\t" + mac_text(binding(2).first) + "\t10.0.2.3\t";
  for (int i = 0; i < 7; ++i) forward(binding(1), "eth1");  // one broadcast flooded to 8 ports
  forward(binding(1), "eth2");
  forward(binding(1), "eth2", 4026532001u);
  forward(binding(2), "eth2", 4026532001u);
  forward(binding(1), "eth2", 4026532001u);
  forward(binding(1), "eth2", 4026532001u);
  hostk::advance_clock_ns(1000000001ull);
  forward(binding(1), "eth2", 4026532001u);
  EXPECT_EQ(drop_rows(stats_file()),
            (std::vector<std::string>{"eth2\t4026532001" + a + "1", "eth2\t4026532001" + a + "2",
                                      "eth2\t4026532001" + b + "1", "eth2\t4026532001" + a + "1",
                                      "eth2\t4026531840" + a + "1", "eth1\t4026531840" + a + "7"}));
  af::StatsSnapshot s;
  af_stats_snapshot(&s);
  EXPECT_EQ(s.count[af::kPointForward][af::kArpUnbound], 13u);
}

// A reader sees the last drops of the network namespace it opened the file
// in, and no counters, which count the whole machine's verdicts; a reader in
// the initial namespace sees everything.
TEST_F(StatsTest, AReaderOutsideTheInitialNamespaceSeesOnlyItsOwnDrops) {
  constexpr unsigned kA = 4026532001u, kB = 4026532002u, kEmpty = 4026532003u;
  const auto row = [](const char* port, unsigned netns, uint32_t i) {
    return std::string(port) + "\t" + std::to_string(netns) + "\t" + mac_text(binding(i).first) + "\t10.0." +
           std::to_string(i) + "." + std::to_string(i + 1) + "\t1";
  };
  std::vector<std::string> a, b, all;
  for (uint32_t i = 10; i < 13; ++i) forward(binding(i), "c1", kA), a.insert(a.begin(), row("c1", kA, i));
  for (uint32_t i = 20; i < 30; ++i)
    forward(binding(i), "eth1"), all.insert(all.begin(), row("eth1", hostk::kInitNetInum, i));
  for (uint32_t i = 50; i < 53; ++i) forward(binding(i), "c1", kB), b.insert(b.begin(), row("c1", kB, i));
  all.insert(all.begin(), b.begin(), b.end());
  all.insert(all.end(), a.begin(), a.end());
  const std::string table_head = "last drops (newest first):\nport\tnetns\tmac\tip\tcount\tage_ms\n";

  EXPECT_EQ(drop_rows(stats_file()), all);
  EXPECT_EQ(stats_file().rfind("arp_exempt 0\n", 0), 0u);
  const struct {
    unsigned netns;
    std::vector<std::string> rows;
  } readers[] = {{kA, a}, {kB, b}, {kEmpty, {}}};
  for (const auto& r : readers) {
    hostk::set_current_net(r.netns);
    const std::string text = stats_file();
    hostk::set_current_net(hostk::kInitNetInum);
    EXPECT_EQ(text.rfind(table_head, 0), 0u) << r.netns << ":\n" << text;
    EXPECT_EQ(drop_rows(text), r.rows) << r.netns;
  }

  // Opened in A, read from the initial namespace: still A's view.
  hostk::set_current_net(kA);
  file* f = nullptr;
  ASSERT_EQ(hostk::vfs_open("/proc/arp_security/arpfilter_stats", hostk::kRead, &f), 0);
  hostk::set_current_net(hostk::kInitNetInum);
  std::string text;
  char buf[4096];
  for (long n; (n = hostk::vfs_read(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  hostk::vfs_close(f);
  EXPECT_EQ(drop_rows(text), a);
}

// A namespace's drops outlive it for the initial namespace only, with netns
// 0: the namespace made next gets its number and reads none of them, nor do
// they take its drops into their rows. A descriptor kept from before the end
// reads none either, of the old drops or the new.
TEST_F(StatsTest, AnEndedNamespacesDropsAreNoNewNamespaces) {
  const auto row = [](unsigned netns, uint32_t i) {
    return "c1\t" + std::to_string(netns) + "\t" + mac_text(binding(i).first) + "\t10.0." + std::to_string(i) + "." +
           std::to_string(i + 1) + "\t1";
  };
  const auto read_in = [](unsigned netns) {
    hostk::set_current_net(netns);
    const std::string text = stats_file();
    hostk::set_current_net(hostk::kInitNetInum);
    return drop_rows(text);
  };
  const unsigned old = hostk::net_create();
  const unsigned other = hostk::net_create();
  hostk::bridge_add_port("c1", old);
  hostk::bridge_add_port("eth1");
  for (uint32_t i = 10; i < 13; ++i) forward(binding(i), "c1", old);
  forward(binding(20), "c1", other);
  EXPECT_EQ(read_in(old), (std::vector<std::string>{row(old, 12), row(old, 11), row(old, 10)}));

  hostk::set_current_net(old);
  file* kept = nullptr;
  ASSERT_EQ(hostk::vfs_open("/proc/arp_security/arpfilter_stats", hostk::kRead, &kept), 0);
  hostk::set_current_net(hostk::kInitNetInum);

  hostk::net_destroy(old);
  EXPECT_TRUE(hostk::take_warnings().empty());
  const unsigned reused = hostk::net_create();
  ASSERT_EQ(reused, old);
  EXPECT_EQ(read_in(reused), std::vector<std::string>{});
  EXPECT_EQ(read_in(other), std::vector<std::string>{row(other, 20)});
  EXPECT_EQ(read_in(hostk::kInitNetInum),
            (std::vector<std::string>{row(other, 20), row(0, 12), row(0, 11), row(0, 10)}));

  // The same port and pair again within the second: a row of its own.
  forward(binding(12), "c1", reused);
  EXPECT_EQ(read_in(reused), std::vector<std::string>{row(reused, 12)});
  EXPECT_EQ(read_in(hostk::kInitNetInum)[2], row(0, 12));
  std::string text;
  char buf[4096];
  for (long n; (n = hostk::vfs_read(kept, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  hostk::vfs_close(kept);
  EXPECT_EQ(text, "last drops (newest first):\nport\tnetns\tmac\tip\tcount\tage_ms\n");
}

// A hook mostly runs with bottom halves off already: the drop is kept as
// with them on, and they are as the caller left them afterwards.
TEST_F(StatsTest, ADropKeepsBottomHalvesAsTheHookFoundThem) {
  for (const bool bh_off : {true, false}) {
    restart();
    write("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
    if (bh_off) hostk::local_bh_disable();
    EXPECT_EQ(forward(binding(5), "eth1"), KS_NF_DROP);
    EXPECT_EQ(forward(binding(5), "eth1"), KS_NF_DROP);
    EXPECT_EQ(hostk::in_softirq(), bh_off);
    if (bh_off) hostk::local_bh_enable();
    EXPECT_EQ(drop_rows(stats_file()),
              (std::vector<std::string>{"eth1\t4026531840\t" + mac_text(binding(5).first) + "\t10.0.5.6\t2"}))
        << bh_off;
  }
}

// The merged row keeps being the newest while its pair floods; the older rows
// stay, so a flood of one pair wipes out nothing.
TEST_F(StatsTest, AFloodOfOnePairKeepsTheOtherDrops) {
  for (uint32_t i = 0; i < 15; ++i) forward(binding(100 + i), "eth1");
  for (int i = 0; i < 1000; ++i) forward(binding(1), "eth1");
  const std::vector<std::string> rows = drop_rows(stats_file());
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows[0], "eth1\t4026531840\t" + mac_text(binding(1).first) + "\t10.0.1.2\t1000");
  EXPECT_EQ(rows[15], "eth1\t4026531840\t" + mac_text(binding(100).first) + "\t10.0.100.101\t1");
}

// Whatever a port is called, the file is printable ASCII and each row keeps
// its six fields: other bytes and the backslash as \xHH.
TEST_F(StatsTest, PortNamesAreEscaped) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"e\033[2J\033[31mwl0", "e\\x1b[2J\\x1b[31mwl0"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"a\\b\"c d", "a\\x5cb\"c d"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"\xc3\xa9th\xe2\x82\xac", "\\xc3\\xa9th\\xe2\\x82\\xac"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x0b\x0c\x0d\x0e\x0f\x10",
       "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x0a\\x0b\\x0c\\x0d\\x0e\\x0f\\x10"},
  };
  for (const auto& c : cases) {
    restart();
    write("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
    EXPECT_EQ(forward(binding(3), c.name), KS_NF_DROP) << c.shown;
    const std::string text = stats_file();
    EXPECT_EQ(drop_rows(text), (std::vector<std::string>{std::string(c.shown) + "\t4026531840\t" +
                                                         mac_text(binding(3).first) + "\t10.0.3.4\t1"}));
    for (const char ch : text) EXPECT_TRUE(ch == '\n' || ch == '\t' || (ch >= 0x20 && ch < 0x7f)) << c.shown;
  }
}

}  // namespace
}  // namespace aftest
