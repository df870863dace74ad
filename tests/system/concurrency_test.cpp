// Frames forwarded on several threads while two writers change the table and
// a reader lists it, then an unload with all of them still running. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "tests/system/module_host.h"

namespace aftest {
namespace {

// One sender binding, its bytes in the order they have in a frame.
struct Pair {
  uint8_t mac[6];
  uint8_t ip[4];
};

// The set is the second byte of both MAC and address and n the last, so different sets never share
// a pair: pair(2, 7) is 02:02:00:00:00:07 with 10.2.0.7.
Pair pair(uint8_t set, uint8_t n) { return Pair{{0x02, set, 0, 0, 0, n}, {10, set, 0, n}}; }

// Type 1 adds the pair and 0 removes it. The longest line with a one-digit type is 36 characters,
// so it fits the buffer.
std::string command(const Pair& p, int type) {
  char text[48];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x %u.%u.%u.%u %d\n", p.mac[0], p.mac[1], p.mac[2],
                p.mac[3], p.mac[4], p.mac[5], p.ip[0], p.ip[1], p.ip[2], p.ip[3], type);
  return text;
}

// Must equal the module's listing byte for byte, tab and space included, because whole lines are
// compared as strings.
std::string listing_line(const Pair& p) {
  char text[48];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x\t %u.%u.%u.%u\n", p.mac[0], p.mac[1], p.mac[2],
                p.mac[3], p.mac[4], p.mac[5], p.ip[0], p.ip[1], p.ip[2], p.ip[3]);
  return text;
}

// A broadcast ARP reply of 42 bytes. The pair goes in at offset 22, the ARP sender fields (14
// bytes of Ethernet header, 8 of ARP); the Ethernet source stays the same for every pair, so only
// the ARP sender tells frames apart.
std::vector<uint8_t> arp(const Pair& p) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 2};
  f.insert(f.end(), p.mac, p.mac + 6);
  f.insert(f.end(), p.ip, p.ip + 4);
  f.insert(f.end(), {0, 0, 0, 0, 0, 0, 10, 0, 0, 254});
  return f;
}

// Stable pairs are bound before traffic starts and stay bound, spoofed pairs are never bound, and
// each writer has a churn set to itself. That fixes the right verdict for every frame sent,
// whatever the writers are doing.
constexpr uint8_t kStableSet = 1, kSpoofSet = 2, kChurnSets[2] = {3, 4};
// At most 10 + 2 * 15 = 40 bindings exist at once, below the 50 lines the listing pattern allows.
constexpr int kStable = 10, kSpoofed = 10, kChurn = 15, kWriterOps = 300;

TEST(Concurrency, TrafficCommandsListingAndUnload) {
  hostk::reboot();
  const std::vector<std::string> ordinary = {"eth1", "eth2", "eth3"};
  for (const auto& p : ordinary) hostk::bridge_add_port(p);
  hostk::bridge_add_port("wl0");
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  ASSERT_GT(write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n"), 0);
  for (uint8_t i = 0; i < kStable; ++i) ASSERT_GT(write_control(command(pair(kStableSet, i), 1)), 0);

  // counting is true only while the module is sure to be loaded and filtering; stop ends the
  // threads later, so that the unload happens under traffic.
  std::atomic<bool> stop{false}, counting{true};
  std::atomic<long> frames{0}, spoofed_passed{0}, bound_dropped{0}, exempt_dropped{0}, bad_listings{0};

  std::vector<std::thread> forwarders;
  for (int t = 0; t < 4; ++t) {
    forwarders.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!stop.load()) {
        const bool spoof = rng() % 2 == 0;
        const Pair p = pair(spoof ? kSpoofSet : kStableSet, static_cast<uint8_t>(rng() % (spoof ? kSpoofed : kStable)));
        const bool exempt = rng() % 4 == 0;
        // The conditional yields a temporary string for either choice, and the const reference
        // keeps it alive to the end of the iteration.
        const std::string& port = exempt ? std::string("wl0") : ordinary[rng() % ordinary.size()];
        const bool counted_before = counting.load();
        const bool passed = hostk::bridge_receive(port, arp(p));
        // counting is cleared before the unload begins and never set again, so a frame that still
        // finds it true here had its verdict from a loaded module. Later frames may pass
        // unfiltered and must not count.
        if (!counted_before || !counting.load()) continue;
        ++frames;
        if (exempt && !passed) ++exempt_dropped;
        // A spoofed frame on the exempt port is meant to pass, so only ordinary ports count here.
        if (!exempt && spoof && passed) ++spoofed_passed;
        if (!spoof && !passed) ++bound_dropped;
      }
    });
  }

  const std::regex well_formed(
      "arp filter enable = [01]\nMAC\t\t\t\tip\n([0-9a-f]{2}(:[0-9a-f]{2}){5}\t [0-9]{1,3}(\\.[0-9]{1,3}){3}\n){0,50}");
  std::thread lister([&] {
    std::string text;
    while (!stop.load()) {
      const long r = read_control(&text);
      if (r == 0 && !std::regex_match(text, well_formed)) ++bad_listings;
      // Once the unload begins, -2 (the file is gone) and -5 (it went away under an open handle)
      // are expected answers.
      if (r != 0 && r != -2 && r != -5) ++bad_listings;
    }
  });

  std::set<std::string> final_lines;
  for (uint8_t i = 0; i < kStable; ++i) final_lines.insert(listing_line(pair(kStableSet, i)));
  std::mutex final_mutex;
  std::vector<std::thread> writers;
  for (const uint8_t set : kChurnSets) {
    writers.emplace_back([&, set] {
      std::mt19937 rng(set);
      // A model of this writer's set. No other thread touches these pairs, so the last operation
      // on each n decides whether it is listed at the end.
      std::set<int> present;
      for (int op = 0; op < kWriterOps; ++op) {
        const int n = static_cast<int>(rng() % kChurn);
        const bool add = rng() % 2 == 0;
        const std::string line = command(pair(set, static_cast<uint8_t>(n)), add ? 1 : 0);
        // Adding a pair already bound or removing an absent one must also be taken in full.
        EXPECT_EQ(write_control(line), static_cast<long>(line.size()));
        if (add)
          present.insert(n);
        else
          present.erase(n);
      }
      std::lock_guard<std::mutex> hold(final_mutex);
      for (int n : present) final_lines.insert(listing_line(pair(set, static_cast<uint8_t>(n))));
    });
  }
  // Only the writers are joined. The table is now at rest and can be compared exactly, while
  // forwarders and lister keep running for the unload.
  for (auto& w : writers) w.join();

  std::string text;
  ASSERT_EQ(read_control(&text), 0);
  const std::string header = "arp filter enable = 1\nMAC\t\t\t\tip\n";
  ASSERT_EQ(text.compare(0, header.size(), header), 0);
  std::set<std::string> listed;
  for (size_t at = header.size(); at < text.size();) {
    const size_t end = text.find('\n', at) + 1;
    listed.insert(text.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(listed, final_lines);

  // The order matters: stop counting, unload under load, and only then stop the threads.
  counting.store(false);
  EXPECT_EQ(hostk::module_unload(), 0);
  stop.store(true);
  for (auto& f : forwarders) f.join();
  lister.join();

  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(spoofed_passed.load(), 0);
  EXPECT_EQ(bound_dropped.load(), 0);
  EXPECT_EQ(exempt_dropped.load(), 0);
  EXPECT_EQ(bad_listings.load(), 0);
  EXPECT_FALSE(hostk::proc_exists("/proc/arp_security"));
  EXPECT_TRUE(hostk::take_warnings().empty());
  hostk::reboot();
}

// The stats read while three CPUs forward: never a torn drop (each spoofed
// pair has its number in both its MAC and its address), counters that only
// grow, and in the end exactly one count per verdict.
TEST(Concurrency, StatsWhileForwarding) {
  hostk::reboot();
  const char* const in_ports[] = {"eth1", "eth2", "wl0"};
  for (const char* p : in_ports) hostk::bridge_add_port(p);
  hostk::bridge_add_port("out0");
  constexpr uint64_t kFanOut = 3;  // every other port
  constexpr int kFramesEach = 3000;
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  ASSERT_GT(write_control("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n"), 0);
  for (uint8_t i = 0; i < kStable; ++i) ASSERT_GT(write_control(command(pair(kStableSet, i), 1)), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> bad_reads{0}, reads{0};
  std::string last_bad;
  std::thread reader([&] {
    // The two fixed zeros hold because the filter is switched on before any traffic and every
    // frame is complete.
    const std::regex counters(
        "arp_exempt ([0-9]+)\narp_filter_off 0\narp_bound ([0-9]+)\narp_unbound ([0-9]+)\narp_truncated 0\n"
        "last drops \\(newest first\\):\nport\tnetns\tmac\tip\tcount\tage_ms\n");
    const std::regex drop(
        "(eth1|eth2)\t4026531840\t02:02:00:00:00:([0-9a-f]{2})\t10\\.2\\.0\\.([0-9]+)\t[1-9][0-9]*\t[0-9]+\n");
    unsigned long long before[3] = {};
    for (bool last = false; !last;) {
      // Read before the file is, so the turn that sees stop still does one whole read after the
      // last frame.
      last = stop.load();
      file* f = nullptr;
      if (hostk::vfs_open(kStatsFile, hostk::kRead, &f) != 0) {
        ++bad_reads;
        break;
      }
      std::string text;
      char buf[4096];
      for (long n; (n = hostk::vfs_read(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
      hostk::vfs_close(f);
      ++reads;
      std::smatch m;
      // match_continuous ties the match to the start of the text, and whatever follows it is
      // parsed as drop lines.
      bool ok = std::regex_search(text, m, counters, std::regex_constants::match_continuous);
      for (int i = 0; ok && i < 3; ++i) {
        const unsigned long long v = std::stoull(m[i + 1].str());
        ok = v >= before[i];
        before[i] = v;
      }
      int drops = 0;
      for (size_t at = ok ? static_cast<size_t>(m.length(0)) : text.size(); ok && at < text.size(); ++drops) {
        const size_t end = text.find('\n', at);
        std::smatch d;
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        // The MAC byte is hexadecimal and the address byte decimal; a line mixing two drops would
        // show different numbers.
        ok = std::regex_match(line, d, drop) && std::stoul(d[2].str(), nullptr, 16) == std::stoul(d[3].str());
        at += line.size();
      }
      if (!ok || drops > 16) {
        ++bad_reads;
        last_bad = text;
      }
    }
  });

  std::vector<std::thread> forwarders;
  for (const char* port : in_ports) {
    forwarders.emplace_back([port] {
      for (int i = 0; i < kFramesEach; ++i) {
        // Odd frames are spoofed. kStable is even, so i % kStable keeps the parity: bound pairs
        // have even numbers, spoofed ones odd.
        const bool spoof = i % 2 == 1;
        hostk::bridge_receive(port, arp(pair(spoof ? kSpoofSet : kStableSet, static_cast<uint8_t>(i % kStable))));
      }
    });
  }
  // Forwarders are joined before stop is set, so the reader's last pass sees the final counters.
  for (auto& f : forwarders) f.join();
  stop.store(true);
  reader.join();

  std::string text;
  file* f = nullptr;
  ASSERT_EQ(hostk::vfs_open(kStatsFile, hostk::kRead, &f), 0);
  char buf[4096];
  for (long n; (n = hostk::vfs_read(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  hostk::vfs_close(f);
  // 3000 / 2 * 3 = 4500 verdicts per port and kind of frame. eth1 and eth2 give 9000 bound and
  // 9000 unbound; wl0 sends both kinds and both count as exempt, again 9000.
  const uint64_t each = kFramesEach / 2 * kFanOut;
  const std::string want = "arp_exempt " + std::to_string(2 * each) + "\narp_filter_off 0\narp_bound " +
                           std::to_string(2 * each) + "\narp_unbound " + std::to_string(2 * each) + "\n";
  EXPECT_EQ(text.compare(0, want.size(), want), 0) << text;
  EXPECT_GT(reads.load(), 1);
  EXPECT_EQ(bad_reads.load(), 0) << last_bad;
  EXPECT_EQ(hostk::module_unload(), 0);
  EXPECT_TRUE(hostk::take_warnings().empty());
  hostk::reboot();
}

// The lock per CPU: readers on three CPUs hold it together, and a writer gets
// it only when the last of them, whichever CPU it is on, has let go.
TEST(Concurrency, WriterWaitsForTheReadersOfEveryCpu) {
  hostk::rwlock_t lock;
  lock.init();
  constexpr int kReaders = 3;
  std::atomic<int> holding{0};
  std::atomic<int> release{0};
  std::atomic<bool> written{false};
  std::set<int> cpus;
  std::mutex cpus_mutex;
  std::vector<std::thread> readers;
  // Reader r lets go once release exceeds r, so they leave one at a time in order.
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      lock.read_lock();
      {
        std::lock_guard<std::mutex> hold(cpus_mutex);
        cpus.insert(hostk::smp_processor_id());
      }
      // Raised after the CPU is recorded, so when the main thread sees all three it can read cpus
      // without the mutex.
      ++holding;
      while (release.load() <= r) std::this_thread::yield();
      EXPECT_FALSE(written.load()) << "a writer got in while reader " << r << " held the lock";
      lock.read_unlock();
    });
  while (holding.load() != kReaders) std::this_thread::yield();
  EXPECT_EQ(cpus.size(), static_cast<size_t>(kReaders));
  // Started only when every reader holds the lock, so it has to wait.
  std::thread writer([&] {
    lock.write_lock();
    written = true;
    lock.write_unlock();
  });
  for (int r = 0; r < kReaders; ++r) {
    // Gives the writer time to get in wrongly with three, two and then one reader left. A slow
    // writer can only hide an error, not cause a failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written.load());
    release = r + 1;
    // The join makes sure this reader has unlocked before the next round checks the writer.
    readers[static_cast<size_t>(r)].join();
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace aftest
