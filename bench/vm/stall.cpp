// stall [--bindings N] LEVEL...: how long a reload of arp_filter's bindings
// stops ARP on a bridge, inside the test VM, with the kernel's console log
// level at each LEVEL in turn. A bridge br0 with ports sp0/sp1 (veths, peers
// sq0/sq1), the module loaded with N bindings (50 unless given; a table that
// holds them) and the filter on. A sender on CPU 1 sends a
// bound host's ARP into sq0 every millisecond; a receiver takes it out of sq1;
// meanwhile a writer on CPU 0 writes a flush and the N adds again, one write
// each, as a reload does. The bridge and the hook run in the sender's own
// softirq (veth hands the frame on at once), so the longest send call is the
// longest a frame waited in the hook. A LEVEL written kL is the control run at
// level L: the writer writes the very lines the reload prints (as many, as
// long, grouped by command as the module prints them) to /dev/kmsg instead,
// so the console is as busy while the module takes no lock and the table
// stays as it is; whatever the sender still waits then is not the module's.
// Prints one line per level:
//   stall: level=L writer=module|kmsg hook_wait_max_ms=.. rx_gap_max_ms=.. reload_ms=.. flush_write_ms=.. add_write_max_ms=..
//     in_flush_ms=.. in_adds_ms=.. waits_over_5ms=N
// the last three: the longest wait while the flush was written, and while
// the adds were, and how many sends waited over 5 ms in all.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/guest/files.h"
#include "tools/guest/rtnetlink.h"

namespace {

using guest::read_file;
using guest::sleep_ms;
using guest::write_file;

constexpr const char* kBridge = "br0";
constexpr const char* kPorts[2][2] = {{"sp0", "sq0"}, {"sp1", "sq1"}};
constexpr const char* kControl = "/proc/arp_security/arpfilter";
int g_bindings = 50;
constexpr int kSenderCpu = 1, kWriterCpu = 0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stall: %s%s%s\n", what.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "");
  std::exit(1);
}

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) < 0) die("sched_setaffinity");
}

void setup_bridge() {
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  guest::Rtnetlink nl;
  if (!nl.open_here()) die("netlink socket");
  if (nl.add_bridge(kBridge) < 0) die("bridge");
  const std::string sys = std::string("/sys/class/net/") + kBridge + "/bridge/";
  write_file(sys + "stp_state", "0");
  write_file(sys + "multicast_snooping", "0");
  const int bridge_index = static_cast<int>(if_nametoindex(kBridge));
  for (const auto& p : kPorts) {
    if (nl.add_veth(p[0], p[1]) < 0 || nl.set_master(p[0], bridge_index) < 0) die(std::string("port ") + p[0]);
    write_file(std::string("/sys/class/net/") + p[0] + "/brport/learning", "0");
    if (nl.set_up(p[0]) < 0 || nl.set_up(p[1]) < 0) die(std::string("up ") + p[0]);
  }
  if (nl.set_up(kBridge) < 0) die("up br0");
  const long long deadline = now_ns() + 10000000000LL;
  for (bool all = false; !all;) {
    all = true;
    for (const auto& p : kPorts)
      if (std::atoi(read_file(std::string("/sys/class/net/") + p[0] + "/brport/state").c_str()) != 3) all = false;
    if (now_ns() > deadline) die("the ports did not reach the forwarding state");
    sleep_ms(10);
  }
}

// Binding i: 02:00:00:00:HH:LL at 10.0.HH.LL, HH 1 + i / 256 and LL i % 256.
int high_of(int i) { return 1 + i / 256; }
int low_of(int i) { return i % 256; }
std::string command(int i, int type) {
  char text[48];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x 10.0.%d.%d %d\n", high_of(i), low_of(i), high_of(i), low_of(i),
                type);
  return text;
}

void write_command(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write " + text);
}

std::vector<uint8_t> bound_arp() {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 1, 0, 0x08, 0x06,
                            0,    1,    8,    0,    6,    4,    0,    1, 2, 0, 0, 0, 1, 0, 10, 0, 1, 0};
  f.insert(f.end(), {0, 0, 0, 0, 0, 0, 10, 0, 1, 254});
  return f;
}

int packet_socket(const char* dev, sockaddr_ll* addr) {
  const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
  if (fd < 0) die("packet socket");
  *addr = sockaddr_ll{};
  addr->sll_family = AF_PACKET;
  addr->sll_protocol = htons(ETH_P_ARP);
  addr->sll_ifindex = static_cast<int>(if_nametoindex(dev));
  if (bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) < 0) die(std::string("bind ") + dev);
  return fd;
}

// The lines one command of the reload prints (binding i; -1 the flush), as
// the module formats them.
std::vector<std::string> printed_lines(int i) {
  auto format = [](const char* fmt, auto... args) {
    char text[128];
    std::snprintf(text, sizeof text, fmt, args...);
    return std::string(text);
  };
  // The address as the module logs it: its bytes in network order, the first the low one.
  auto ip_value = [](int b) {
    return 10u | 0u << 8 | static_cast<unsigned>(high_of(b)) << 16 | static_cast<unsigned>(low_of(b)) << 24;
  };
  std::vector<std::string> lines;
  if (i < 0) {
    lines.push_back(format("parse the content:%02x:%02x:%02x:%02x:%02x:%02x, ip = 0x%08x, type = %d\n", 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xffffffffu, 2));
    lines.push_back("arp filter:remove all nodes\n");
    for (int b = g_bindings; b-- > 0;)
      lines.push_back(format("maclimit remove node: %02x:%02x:%02x:%02x:%02x:%02x, ip= %x\r\n", 2, 0, 0, 0, high_of(b),
                             low_of(b), ip_value(b)));
  } else {
    lines.push_back(format("parse the content:%02x:%02x:%02x:%02x:%02x:%02x, ip = 0x%08x, type = %d\n", 2, 0, 0, 0,
                           high_of(i), low_of(i), ip_value(i), 1));
    lines.push_back(format("affilter add node: %02x:%02x:%02x:%02x:%02x:%02x, ip= %x\n", 2, 0, 0, 0, high_of(i),
                           low_of(i), ip_value(i)));
  }
  return lines;
}

// One command of the reload: to the control file, or (the control run) its
// printed lines to /dev/kmsg, one record each at the module's level, 4.
void reload_step(int fd, bool kmsg, int i) {
  if (!kmsg) {
    write_command(fd, i < 0 ? std::string("ff:ff:ff:ff:ff:ff 255.255.255.255 2\n") : command(i, 1));
    return;
  }
  for (const std::string& line : printed_lines(i)) write_command(fd, "<4>" + line);
}

struct Result {
  long long hook_wait_max = 0, rx_gap_max = 0, reload = 0, flush_write = 0, add_write_max = 0;
  long long in_flush = 0, in_adds = 0, over_5ms = 0;
};

Result measure(bool kmsg) {
  sockaddr_ll out_addr, in_addr;
  const int tx = packet_socket(kPorts[0][1], &out_addr);
  const int rx = packet_socket(kPorts[1][1], &in_addr);
  timeval tv = {0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop_rx{false}, stop_tx{false};
  Result r;
  std::atomic<long long> hook_wait_max{0}, rx_gap_max{0}, in_phase[3] = {}, over_5ms{0};
  std::atomic<int> phase{0};  // 1 while the flush is written, 2 the adds

  std::thread receiver([&] {
    long long last = 0;
    uint8_t buf[128];
    while (!stop_rx.load()) {
      const ssize_t n = recv(rx, buf, sizeof buf, 0);
      if (n < 28 || buf[6] != 0x02 || buf[10] != 1) continue;
      const long long t = now_ns();
      if (last != 0 && t - last > rx_gap_max.load()) rx_gap_max.store(t - last);
      last = t;
    }
  });
  std::thread sender([&] {
    pin_to(kSenderCpu);
    const std::vector<uint8_t> frame = bound_arp();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop_tx.load()) {
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      const int at = phase.load();
      const long long t0 = now_ns();
      if (sendto(tx, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&out_addr), sizeof out_addr) < 0 &&
          errno != ENOBUFS)
        die("sendto");
      const long long took = now_ns() - t0;
      if (took > hook_wait_max.load()) hook_wait_max.store(took);
      if (took > in_phase[at].load()) in_phase[at].store(took);
      if (took > 5000000) over_5ms.fetch_add(1);
      // Sends that fell behind are not made up for: one a millisecond from now on.
      if (now_ns() > (next.tv_sec * 1000000000LL + next.tv_nsec)) clock_gettime(CLOCK_MONOTONIC, &next);
    }
  });

  pin_to(kWriterCpu);
  const char* path = kmsg ? "/dev/kmsg" : kControl;
  const int ctl = open(path, O_WRONLY);
  if (ctl < 0) die(path);
  sleep_ms(300);
  hook_wait_max.store(0);
  rx_gap_max.store(0);
  over_5ms.store(0);
  const long long start = now_ns();
  phase.store(1);
  reload_step(ctl, kmsg, -1);
  r.flush_write = now_ns() - start;
  phase.store(2);
  for (int i = 0; i < g_bindings; ++i) {
    const long long t0 = now_ns();
    reload_step(ctl, kmsg, i);
    r.add_write_max = std::max(r.add_write_max, now_ns() - t0);
  }
  r.reload = now_ns() - start;
  phase.store(0);
  sleep_ms(300);
  stop_tx.store(true);
  sender.join();
  sleep_ms(50);
  stop_rx.store(true);
  receiver.join();
  close(ctl);
  close(tx);
  close(rx);
  r.hook_wait_max = hook_wait_max.load();
  r.in_flush = in_phase[1].load();
  r.in_adds = in_phase[2].load();
  r.over_5ms = over_5ms.load();
  r.rx_gap_max = rx_gap_max.load();
  return r;
}

double ms(long long ns) { return ns / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--bindings") {
    g_bindings = std::atoi(argv[2]);
    first = 3;
  }
  if (argc <= first || g_bindings < 1 || g_bindings > 16384) {
    std::fprintf(stderr, "usage: stall [--bindings N] [k]LEVEL... (console log levels, each measured in turn; k: the "
                         "control run)\n");
    return 2;
  }
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) die("two CPUs wanted");
  setup_bridge();
  const int ctl = open(kControl, O_WRONLY);
  if (ctl < 0) die(kControl);
  for (int i = 0; i < g_bindings; ++i) write_command(ctl, command(i, 1));
  write_command(ctl, "ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
  close(ctl);
  // Newer kernels limit the rate of lines written to /dev/kmsg by default; 4.1 has no such limit nor file.
  write_file("/proc/sys/kernel/printk_devkmsg", "on\n");  // the newline is wanted
  for (int a = first; a < argc; ++a) {
    const bool kmsg = argv[a][0] == 'k';
    const int level = std::atoi(argv[a] + (kmsg ? 1 : 0));
    if (!write_file("/proc/sys/kernel/printk", std::to_string(level))) die("/proc/sys/kernel/printk");
    const Result r = measure(kmsg);
    std::printf("stall: level=%d writer=%s hook_wait_max_ms=%.1f rx_gap_max_ms=%.1f reload_ms=%.1f "
                "flush_write_ms=%.1f add_write_max_ms=%.1f in_flush_ms=%.1f in_adds_ms=%.1f waits_over_5ms=%lld\n",
                level, kmsg ? "kmsg" : "module", ms(r.hook_wait_max), ms(r.rx_gap_max), ms(r.reload),
                ms(r.flush_write), ms(r.add_write_max), ms(r.in_flush), ms(r.in_adds), r.over_5ms);
    std::fflush(stdout);
  }
  write_file("/proc/sys/kernel/printk", "7");
  return 0;
}
