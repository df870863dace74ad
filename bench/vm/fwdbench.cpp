// fwdbench: the traffic generator and counter of the VM forwarding benchmark.
// Runs as root in the guest, built static.
//
//   fwdbench setup                       bridge br0, ports port0/port1 (veths whose
//                                        peers peer0/peer1 are the tester's ends)
//   fwdbench pairs                       the 50 bound (MAC, IPv4) pairs, "MAC IP" a line
//   fwdbench search TRAFFIC EXPECT [--trial-ms N] [--resolution F] [--probe-rate R]
//                                        RFC 2544 throughput search; prints one line:
//                                        frames_per_s passed dropped status probe detail
//                                        (probe: CPU 1's busy share at R frames/s)
//   fwdbench trial TRAFFIC EXPECT RATE [--trial-ms N]
//                                        one trial at RATE frames/s (0: as fast as it can)
//   fwdbench cost TRAFFIC EXPECT [--frames N] [--burst B] [--warmup W]
//                                        closed loop: bursts of B frames, each waited for at
//                                        the far port; prints one line:
//                                        frames guest_ns passed dropped status detail
//                                        (the measured frames lie between the two marks that
//                                        bench/vm/tb_count_plugin.c watches for)
//
// TRAFFIC: arp-bound | arp-unbound | arp-mixed | ipv4. EXPECT: pass (every frame
// should come out) or filter (ARP from an unbound pair should not).
//
// The rate search steers frames entering port0 to CPU 1 (RPS), so the bridge,
// the filter and the second veth hop run there and nowhere else: CPU 1 is the
// device under test. The cost measurement runs on one CPU, with no steering. The counter runs on CPU 0, the senders on CPUs 2 and up (with two CPUs,
// the counter's thread sends too). Frames lost on the way show as drops in
// /proc/net/softnet_stat and the veths' counters.
#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/guest/files.h"
#include "tools/guest/net_counters.h"
#include "tools/guest/rtnetlink.h"

namespace {

constexpr const char* kBridge = "br0";
constexpr const char* kInPort = "port0";
constexpr const char* kOutPort = "port1";
constexpr const char* kInPeer = "peer0";
constexpr const char* kOutPeer = "peer1";
constexpr int kTesterCpu = 0;
constexpr int kBridgeCpu = 1;
constexpr const char* kBridgeCpuMask = "2";  // CPU 1
constexpr int kPairs = 50;
constexpr size_t kFrameLen = 60;  // the shortest Ethernet frame, FCS not counted
// The marker sits where both the ARP padding and the UDP payload begin.
constexpr size_t kMarkerAt = 42;
constexpr uint8_t kMagic[4] = {'A', 'F', 'W', 'B'};
constexpr uint8_t kKindHit = 1;   // bound ARP, or not ARP: passes every configuration
constexpr uint8_t kKindMiss = 2;  // unbound ARP: a filter drops it
// Unknown unicast: the bridge (learning off) floods it to the other port and
// delivers nothing to its own stack.
constexpr uint8_t kDestMac[6] = {0x02, 0xaf, 0xff, 0x00, 0x00, 0x02};

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The marks around a measured cell: instructions that do nothing, recognised by
// their bytes in bench/vm/tb_count_plugin.c.
#if defined(__x86_64__)
inline void cell_mark_start() { asm volatile(".byte 0x0f, 0x1f, 0x80, 0x01, 0x00, 0x46, 0x41" ::: "memory"); }
inline void cell_mark_end() { asm volatile(".byte 0x0f, 0x1f, 0x80, 0x02, 0x00, 0x46, 0x41" ::: "memory"); }
#elif defined(__aarch64__)
inline void cell_mark_start() { asm volatile(".inst 0xd2800000 | (0xaf01 << 5) | 31" ::: "memory"); }
inline void cell_mark_end() { asm volatile(".inst 0xd2800000 | (0xaf02 << 5) | 31" ::: "memory"); }
#else
#error "no cell marks for this architecture"
#endif

using guest::read_file;
using guest::write_file;
using guest::sleep_ms;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fwdbench: %s\n", what.c_str());
  std::exit(1);
}

void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) < 0) die_errno("sched_setaffinity");
}

void check(int r, const std::string& what) {
  if (r < 0) die(what + ": " + std::strerror(-r));
}

void setup() {
  // Nothing but the test frames: no IPv6 (router solicitations, MLD) on any link.
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  guest::Rtnetlink nl;
  if (!nl.open_here()) die_errno("netlink socket");
  nl.remove(kBridge);
  nl.remove(kInPort);
  nl.remove(kOutPort);
  check(nl.add_bridge(kBridge), "bridge");
  const std::string sys = std::string("/sys/class/net/") + kBridge + "/bridge/";
  write_file(sys + "stp_state", "0");
  write_file(sys + "multicast_snooping", "0");
  const int bridge_index = static_cast<int>(if_nametoindex(kBridge));
  const char* ports[2][2] = {{kInPort, kInPeer}, {kOutPort, kOutPeer}};
  for (const auto& p : ports) {
    check(nl.add_veth(p[0], p[1]), std::string("veth ") + p[0]);
    check(nl.set_master(p[0], bridge_index), std::string("master of ") + p[0]);
    // No learning: every test frame is unknown unicast, flooded to the other port.
    write_file(std::string("/sys/class/net/") + p[0] + "/brport/learning", "0");
    check(nl.set_up(p[0]), std::string("up ") + p[0]);
    check(nl.set_up(p[1]), std::string("up ") + p[1]);
  }
  check(nl.set_up(kBridge), "up br0");
  if (sysconf(_SC_NPROCESSORS_ONLN) > 1 &&
      !write_file(std::string("/sys/class/net/") + kInPort + "/queues/rx-0/rps_cpus", kBridgeCpuMask))
    die("cannot steer port0's receive queue to CPU 1 (rps_cpus)");
  const long long deadline = now_ns() + 10000000000LL;
  for (;;) {
    bool all = true;
    for (const auto& p : ports)
      if (std::atoi(read_file(std::string("/sys/class/net/") + p[0] + "/brport/state").c_str()) != 3) all = false;
    if (all) break;
    if (now_ns() > deadline) die("bridge ports did not reach the forwarding state");
    sleep_ms(10);
  }
}

// ---- The frames ----

struct Pair {
  uint8_t mac[6];
  uint8_t ip[4];
};

// Benchmark addresses (198.18.0.0/15) and locally administered MACs.
Pair bound_pair(int i) {
  return Pair{{0x02, 0xaf, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)}, {198, 18, 0, static_cast<uint8_t>(i + 1)}};
}

// Half share a bound pair's MAC with another address, half a bound address
// with another MAC: no table or set can tell them apart by one field alone.
Pair unbound_pair(int i) {
  Pair p = bound_pair(i);
  if (i % 2 == 0)
    p.ip[2] = 1;
  else
    p.mac[4] = 1;
  return p;
}

std::string mac_text(const uint8_t* m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

std::string ip_text(const uint8_t* a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

struct Frame {
  uint8_t bytes[kFrameLen];
  uint8_t kind;
};

// An ARP reply whose Ethernet source is its sender MAC, as a host sends it.
Frame arp_frame(const Pair& p, uint8_t kind) {
  Frame f{};
  uint8_t* b = f.bytes;
  std::memcpy(b, kDestMac, 6);
  std::memcpy(b + 6, p.mac, 6);
  b[12] = 0x08;
  b[13] = 0x06;
  const uint8_t head[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
  std::memcpy(b + 14, head, sizeof head);
  std::memcpy(b + 22, p.mac, 6);
  std::memcpy(b + 28, p.ip, 4);
  std::memcpy(b + 32, kDestMac, 6);
  const uint8_t target[4] = {198, 19, 0, 1};
  std::memcpy(b + 38, target, 4);
  f.kind = kind;
  return f;
}

uint16_t ip_checksum(const uint8_t* h, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A UDP datagram from the pair's host; the marker is its payload.
Frame ipv4_frame(const Pair& p) {
  Frame f{};
  uint8_t* b = f.bytes;
  std::memcpy(b, kDestMac, 6);
  std::memcpy(b + 6, p.mac, 6);
  b[12] = 0x08;
  b[13] = 0x00;
  uint8_t* ip = b + 14;
  const uint16_t total = static_cast<uint16_t>(kFrameLen - 14);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, p.ip, 4);
  const uint8_t dst[4] = {198, 19, 0, 1};
  std::memcpy(ip + 16, dst, 4);
  const uint16_t sum = ip_checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(sum >> 8);
  ip[11] = static_cast<uint8_t>(sum);
  uint8_t* udp = ip + 20;
  udp[0] = 0x30;  // ports 12345 -> 9 (discard); no UDP checksum
  udp[1] = 0x39;
  udp[3] = 9;
  const uint16_t ulen = static_cast<uint16_t>(total - 20);
  udp[4] = static_cast<uint8_t>(ulen >> 8);
  udp[5] = static_cast<uint8_t>(ulen);
  f.kind = kKindHit;
  return f;
}

std::vector<Frame> traffic_frames(const std::string& traffic) {
  std::vector<Frame> frames;
  for (int i = 0; i < kPairs; ++i) {
    if (traffic == "arp-bound") {
      frames.push_back(arp_frame(bound_pair(i), kKindHit));
    } else if (traffic == "arp-unbound") {
      frames.push_back(arp_frame(unbound_pair(i), kKindMiss));
    } else if (traffic == "arp-mixed") {
      frames.push_back(arp_frame(bound_pair(i), kKindHit));
      frames.push_back(arp_frame(unbound_pair(i), kKindMiss));
    } else if (traffic == "ipv4") {
      frames.push_back(ipv4_frame(bound_pair(i)));
    } else {
      die("unknown traffic " + traffic + " (arp-bound, arp-unbound, arp-mixed, ipv4)");
    }
  }
  return frames;
}

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Marker: magic, trial id, sequence number, kind.
void mark(uint8_t* b, uint32_t trial, uint32_t seq, uint8_t kind) {
  std::memcpy(b + kMarkerAt, kMagic, 4);
  put_u32(b + kMarkerAt + 4, trial);
  put_u32(b + kMarkerAt + 8, seq);
  b[kMarkerAt + 12] = kind;
}

// ---- Counters of the path ----

using guest::softnet_dropped;

// Busy and total jiffies of one CPU, from /proc/stat.
struct CpuTime {
  uint64_t busy = 0, total = 0;
};

CpuTime cpu_time(int cpu) {
  const std::string text = read_file("/proc/stat");
  const std::string tag = "cpu" + std::to_string(cpu) + " ";
  CpuTime t;
  const size_t at = text.find(tag);
  if (at == std::string::npos) return t;
  unsigned long long v[8] = {};
  std::sscanf(text.c_str() + at + tag.size(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
              &v[4], &v[5], &v[6], &v[7]);
  for (unsigned long long x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];  // less idle and iowait
  return t;
}

double busy_share(const CpuTime& a, const CpuTime& b) {
  return b.total > a.total ? double(b.busy - a.busy) / double(b.total - a.total) : 0;
}

uint64_t iface_dropped() {
  uint64_t total = 0;
  for (const char* dev : {kInPeer, kInPort, kOutPort, kOutPeer, kBridge})
    for (const char* c : {"rx_dropped", "tx_dropped"})
      total += std::strtoull(read_file(std::string("/sys/class/net/") + dev + "/statistics/" + c).c_str(), nullptr, 10);
  return total;
}

// ---- The tester: senders on peer0, a counter on peer1 ----

// One AF_PACKET socket on peer0 that sends the trial's frames at a paced rate.
class Sender {
 public:
  Sender() {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: it receives nothing
    if (fd_ < 0) die_errno("packet socket");
    const int on = 1;
    if (setsockopt(fd_, SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof on) < 0) die_errno("PACKET_QDISC_BYPASS");
    // veth keeps a frame charged to its socket until the frame is freed on the far
    // side: a buffer larger than the receive backlogs lets overload show as their drops.
    const int sndbuf = 64 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) < 0) die_errno("SO_SNDBUFFORCE");
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = 0;
    addr.sll_ifindex = static_cast<int>(if_nametoindex(kInPeer));
    if (addr.sll_ifindex == 0) die("no " + std::string(kInPeer) + ": run fwdbench setup first");
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die_errno("bind sender");
    for (size_t i = 0; i < kMaxBatch; ++i) {
      iov_[i] = iovec{buf_[i], kFrameLen};
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~Sender() { close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // One burst of n frames from frames[seq...], sent whole; the hits among them.
  size_t send_burst(const std::vector<Frame>& frames, uint32_t id, uint32_t seq, size_t n) {
    n = std::min(n, kMaxBatch);
    size_t hits = 0;
    for (size_t i = 0; i < n; ++i) {
      const Frame& f = frames[(seq + i) % frames.size()];
      std::memcpy(buf_[i], f.bytes, kFrameLen);
      mark(buf_[i], id, seq + static_cast<uint32_t>(i), f.kind);
      if (f.kind == kKindHit) ++hits;
    }
    for (size_t done = 0; done < n;) {
      const int sent = sendmmsg(fd_, msgs_ + done, static_cast<unsigned>(n - done), 0);
      if (sent <= 0) die_errno("sendmmsg");
      done += static_cast<size_t>(sent);
    }
    return hits;
  }

  static constexpr size_t kMaxBatch = 32;

  struct Counts {
    uint64_t sent = 0, hits = 0, misses = 0, refused = 0;
    long long first = 0, last = 0;
  };

  // rate 0: as fast as it can. idle() runs between batches.
  template <typename Idle>
  Counts run(const std::vector<Frame>& frames, uint32_t id, double rate, long long start, long long stop, Idle idle) {
    Counts c;
    // Batches of at most 32, one about every 50 us at the target rate.
    const size_t batch =
        rate <= 0 ? kMaxBatch : static_cast<size_t>(std::clamp(rate * 50e-6, 1.0, double(kMaxBatch)));
    const long long interval = rate <= 0 ? 0 : static_cast<long long>(1e9 * double(batch) / rate);
    const uint64_t total = rate <= 0 ? UINT64_MAX : static_cast<uint64_t>(rate * double(stop - start) / 1e9);
    while (now_ns() < start) {
    }
    long long next = start;
    c.first = c.last = start;
    uint32_t seq = 0;
    for (;;) {
      const long long t = now_ns();
      if (c.sent >= total || t >= stop) break;
      if (t >= next) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(batch, total - c.sent));
        for (size_t i = 0; i < n; ++i) {
          const Frame& f = frames[(seq + i) % frames.size()];
          std::memcpy(buf_[i], f.bytes, kFrameLen);
          mark(buf_[i], id, seq + static_cast<uint32_t>(i), f.kind);
        }
        const int sent = sendmmsg(fd_, msgs_, static_cast<unsigned>(n), MSG_DONTWAIT);
        const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
        // A frame the path refused (a full backlog behind veth): the rest of the batch waits.
        if (done < n) ++c.refused;
        for (size_t i = 0; i < done; ++i) {
          if (frames[(seq + i) % frames.size()].kind == kKindHit)
            ++c.hits;
          else
            ++c.misses;
        }
        seq += static_cast<uint32_t>(done);
        c.sent += done;
        c.last = now_ns();
        if (interval > 0) {
          next += interval;
          // A sender that fell behind does not catch up in a burst.
          if (next < t - 4 * interval) next = t;
        }
      }
      idle();
    }
    return c;
  }

 private:
  int fd_ = -1;
  uint8_t buf_[kMaxBatch][kFrameLen] = {};
  iovec iov_[kMaxBatch] = {};
  mmsghdr msgs_[kMaxBatch] = {};
};

// The counter on CPU 0; with more than two CPUs one sender on each CPU from 2 on,
// with two the counter's own thread sends between its reads.
class Tester {
 public:
  Tester() {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    pin_to(kTesterCpu);
    for (long c = 2; c < cpus; ++c) sender_cpus_.push_back(static_cast<int>(c));
    if (sender_cpus_.empty()) sender_cpus_.push_back(kTesterCpu);
    for (size_t i = 0; i < sender_cpus_.size(); ++i) senders_.push_back(std::make_unique<Sender>());
    open_receiver();
  }

  size_t senders() const { return senders_.size(); }

  struct Result {
    uint64_t sent = 0, sent_hits = 0, sent_misses = 0;
    uint64_t got_hits = 0, got_misses = 0;
    uint64_t softnet_drops = 0, iface_drops = 0, ring_drops = 0, refused = 0;
    double offered = 0;                       // frames/s actually offered
    double tester_busy = 0, bridge_busy = 0;  // CPU shares while sending
  };

  // rate 0: as fast as the senders can.
  Result trial(const std::vector<Frame>& frames, double rate, int ms) {
    const uint32_t id = ++trial_id_;
    Result r;
    const DropCounts drops0 = start_drop_counts();
    const CpuTime tester0 = cpu_time(kTesterCpu), bridge0 = cpu_time(kBridgeCpu);

    const double share = rate / double(senders_.size());
    const long long start = now_ns() + 5000000LL;  // the threads start together
    const long long stop = start + ms * 1000000LL;
    std::vector<Sender::Counts> counts(senders_.size());
    if (sender_cpus_[0] == kTesterCpu) {
      counts[0] = senders_[0]->run(frames, id, share, start, stop, [&] { receive(id, &r); });
    } else {
      std::atomic<size_t> running{senders_.size()};
      std::vector<std::thread> threads;
      for (size_t i = 0; i < senders_.size(); ++i) {
        threads.emplace_back([&, i] {
          pin_to(sender_cpus_[i]);
          counts[i] = senders_[i]->run(frames, id, share, start, stop, [] {});
          running.fetch_sub(1);
        });
      }
      while (running.load() > 0) receive(id, &r);
      for (std::thread& t : threads) t.join();
    }
    r.tester_busy = busy_share(tester0, cpu_time(kTesterCpu));
    r.bridge_busy = busy_share(bridge0, cpu_time(kBridgeCpu));
    long long first = stop, last = start;
    for (const Sender::Counts& c : counts) {
      r.sent += c.sent;
      r.sent_hits += c.hits;
      r.sent_misses += c.misses;
      r.refused += c.refused;
      first = std::min(first, c.first);
      last = std::max(last, c.last);
    }
    const double seconds = double(last - first) / 1e9;
    r.offered = seconds > 0 ? double(r.sent) / seconds : 0;

    // The frames still on their way: wait until the far port has been quiet.
    const long long end = now_ns();
    last_rx_ = end;
    for (;;) {
      receive(id, &r);
      const long long t = now_ns();
      if ((t - end > 100000000LL && t - last_rx_ > 30000000LL) || t - end > 3000000000LL) break;
    }
    finish_drop_counts(drops0, &r);
    return r;
  }

  // Closed loop on one CPU: each burst is sent, then waited for at the far port
  // (the frames that should pass), so the guest's clock between the marks counts
  // the whole path of exactly these frames. guest_ns is that clock's advance.
  Result closed_loop(const std::vector<Frame>& frames, uint64_t count, size_t burst, bool filter, bool marked,
                     long long* guest_ns) {
    const uint32_t id = ++trial_id_;
    Result r;
    const DropCounts drops0 = start_drop_counts();
    Sender& sender = *senders_[0];
    uint64_t expected = 0;
    if (marked) cell_mark_start();
    const long long start = now_ns();
    for (uint32_t seq = 0; r.sent < count;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(burst, count - r.sent));
      const size_t hits = sender.send_burst(frames, id, seq, n);
      seq += static_cast<uint32_t>(n);
      r.sent += n;
      r.sent_hits += hits;
      r.sent_misses += n - hits;
      expected += filter ? hits : n;
      // The bridge runs in the sender's own softirq: the frames are normally out
      // already. A burst that is not gives the CPU away until it is, or is lost.
      for (int spins = 0; r.got_hits + r.got_misses < expected && spins < 10000; ++spins) {
        receive(id, &r);
        if (r.got_hits + r.got_misses < expected) sched_yield();
      }
    }
    *guest_ns = now_ns() - start;
    if (marked) cell_mark_end();
    // Anything still on its way, for the judgement only.
    const long long end = now_ns();
    while (now_ns() - end < 20000000LL) receive(id, &r);
    finish_drop_counts(drops0, &r);
    return r;
  }

 private:
  struct DropCounts {
    uint64_t softnet = 0, iface = 0;
  };

  // The path's drop counters before a run; the ring's own is reset by reading it.
  DropCounts start_drop_counts() {
    drain();
    tpacket_stats st{};
    socklen_t len = sizeof st;
    getsockopt(rx_, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    return DropCounts{softnet_dropped(), iface_dropped()};
  }

  void finish_drop_counts(const DropCounts& before, Result* r) {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    getsockopt(rx_, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    r->ring_drops = st.tp_drops;
    r->softnet_drops = softnet_dropped() - before.softnet;
    r->iface_drops = iface_dropped() - before.iface;
  }

  static constexpr unsigned kRingFrameSize = 256;
  static constexpr unsigned kRingBlockSize = 1 << 16;
  static constexpr unsigned kRingBlocks = 256;  // 65536 frames

  void open_receiver() {
    rx_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (rx_ < 0) die_errno("packet socket");
    const int version = TPACKET_V2;
    if (setsockopt(rx_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) < 0) die_errno("PACKET_VERSION");
    tpacket_req req{};
    req.tp_block_size = kRingBlockSize;
    req.tp_block_nr = kRingBlocks;
    req.tp_frame_size = kRingFrameSize;
    req.tp_frame_nr = kRingBlockSize / kRingFrameSize * kRingBlocks;
    if (setsockopt(rx_, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0) die_errno("PACKET_RX_RING");
    ring_size_ = static_cast<size_t>(req.tp_block_size) * req.tp_block_nr;
    frames_ = req.tp_frame_nr;
    ring_ = static_cast<uint8_t*>(mmap(nullptr, ring_size_, PROT_READ | PROT_WRITE, MAP_SHARED, rx_, 0));
    if (ring_ == MAP_FAILED) die_errno("mmap ring");
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(if_nametoindex(kOutPeer));
    if (addr.sll_ifindex == 0) die("no " + std::string(kOutPeer) + ": run fwdbench setup first");
    if (bind(rx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die_errno("bind receiver");
  }

  tpacket2_hdr* slot(unsigned i) { return reinterpret_cast<tpacket2_hdr*>(ring_ + size_t(i) * kRingFrameSize); }

  void receive(uint32_t id, Result* r) {
    for (;;) {
      tpacket2_hdr* h = slot(head_);
      if ((__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) return;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(h) + h->tp_mac;
      if (h->tp_snaplen >= kMarkerAt + 13 && std::memcmp(b + kMarkerAt, kMagic, 4) == 0 &&
          get_u32(b + kMarkerAt + 4) == id) {
        if (b[kMarkerAt + 12] == kKindHit)
          ++r->got_hits;
        else
          ++r->got_misses;
        last_rx_ = now_ns();
      }
      __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      head_ = (head_ + 1) % frames_;
    }
  }

  void drain() {
    Result ignored;
    receive(0, &ignored);
  }

  std::vector<int> sender_cpus_;
  std::vector<std::unique_ptr<Sender>> senders_;
  int rx_ = -1;
  uint8_t* ring_ = nullptr;
  size_t ring_size_ = 0;
  unsigned frames_ = 0, head_ = 0;
  uint32_t trial_id_ = static_cast<uint32_t>(getpid()) << 12;
  long long last_rx_ = 0;
};

// ---- Judging a trial ----

struct Verdict {
  bool wrong = false;     // a frame the filter should drop came out
  uint64_t lost = 0;      // frames lost that no filter dropped on purpose
  uint64_t passed = 0;    // test frames out of the far port
  uint64_t dropped = 0;   // test frames the filter dropped
};

Verdict judge(const Tester::Result& r, bool filter) {
  Verdict v;
  v.passed = r.got_hits + r.got_misses;
  const uint64_t should_pass = filter ? r.sent_hits : r.sent;
  const uint64_t did_pass = filter ? r.got_hits : v.passed;
  v.wrong = filter && r.got_misses > 0;
  // The counters see the same frame more than once (a veth counts a refused frame
  // on both ends): the largest of them is the loss.
  v.lost = std::max({should_pass > did_pass ? should_pass - did_pass : 0, r.softnet_drops + r.ring_drops, r.iface_drops});
  v.dropped = r.sent - v.passed;
  return v;
}

void report_trial(const char* what, double target, const Tester::Result& r, const Verdict& v) {
  std::fprintf(stderr,
               "fwdbench:   %s target %.0f offered %.0f/s sent %llu passed %llu (miss %llu) lost %llu "
               "[softnet %llu iface %llu ring %llu refused %llu] cpu %.0f%%/%.0f%%\n",
               what, target, r.offered, static_cast<unsigned long long>(r.sent),
               static_cast<unsigned long long>(v.passed), static_cast<unsigned long long>(r.got_misses),
               static_cast<unsigned long long>(v.lost), static_cast<unsigned long long>(r.softnet_drops),
               static_cast<unsigned long long>(r.iface_drops), static_cast<unsigned long long>(r.ring_drops),
               static_cast<unsigned long long>(r.refused), 100 * r.tester_busy, 100 * r.bridge_busy);
}

struct Options {
  int trial_ms = 1000;
  double resolution = 0.01;
  double probe_rate = 30000;
  bool verbose = false;
};

// RFC 2544 throughput: the highest offered rate with no frame lost other than
// those the filter drops on purpose. Binary search under the sender's top rate.
int search(const std::string& traffic, bool filter, const Options& o) {
  const std::vector<Frame> frames = traffic_frames(traffic);
  Tester tester;
  auto run = [&](double rate, const char* what, Tester::Result* out) {
    const Tester::Result r = tester.trial(frames, rate, o.trial_ms);
    const Verdict v = judge(r, filter);
    if (o.verbose) report_trial(what, rate, r, v);
    *out = r;
    return v;
  };
  Tester::Result r;
  // What the bridge's CPU spends at one modest rate that every configuration
  // forwards: a finer view of the per-frame cost than the loss-free rate.
  Verdict v = run(o.probe_rate, "probe", &r);
  const double probe_busy = r.bridge_busy;
  if (!v.wrong) v = run(0, "top", &r);
  if (v.wrong) {
    std::printf("0\t%llu\t%llu\tvoid\t-\tunbound ARP passed (%llu frames)\n", static_cast<unsigned long long>(v.passed),
                static_cast<unsigned long long>(v.dropped), static_cast<unsigned long long>(r.got_misses));
    return 0;
  }
  const double top = r.offered;
  if (v.lost == 0) {
    std::printf("%.0f\t%llu\t%llu\ttop\t%.3f\tno loss at the sender's top rate: a lower bound\n", top,
                static_cast<unsigned long long>(v.passed), static_cast<unsigned long long>(v.dropped), probe_busy);
    return 0;
  }
  double lo = 0, hi = top;
  Tester::Result best;
  Verdict best_v;
  bool found = false;
  while (hi - lo > o.resolution * hi) {
    const double mid = (lo + hi) / 2;
    v = run(mid, "try", &r);
    // The host deschedules the emulated CPUs now and then, long enough to fill a
    // receive backlog: a rate is too high only when a second trial loses too.
    if (v.lost > 0 && !v.wrong) v = run(mid, "again", &r);
    if (v.wrong) {
      std::printf("0\t%llu\t%llu\tvoid\t-\tunbound ARP passed (%llu frames)\n", static_cast<unsigned long long>(v.passed),
                  static_cast<unsigned long long>(v.dropped), static_cast<unsigned long long>(r.got_misses));
      return 0;
    }
    if (v.lost == 0) {
      lo = std::min(mid, r.offered > 0 ? r.offered : mid);
      best = r;
      best_v = v;
      found = true;
    } else {
      hi = mid;
    }
  }
  if (!found) {
    std::printf("0\t%llu\t%llu\tvoid\t-\tno loss-free rate above %.0f frames/s\n", static_cast<unsigned long long>(v.passed),
                static_cast<unsigned long long>(v.dropped), hi);
    return 0;
  }
  if (filter && best.sent_hits > 0 && best_v.passed == 0) {
    std::printf("0\t0\t%llu\tvoid\t-\tbound frames did not pass\n", static_cast<unsigned long long>(best_v.dropped));
    return 0;
  }
  std::printf("%.0f\t%llu\t%llu\tok\t%.3f\tsearched %.0f..%.0f, sender top %.0f\n", lo,
              static_cast<unsigned long long>(best_v.passed), static_cast<unsigned long long>(best_v.dropped), probe_busy,
              lo, hi, top);
  return 0;
}

int one_trial(const std::string& traffic, bool filter, double rate, const Options& o) {
  const std::vector<Frame> frames = traffic_frames(traffic);
  Tester tester;
  const Tester::Result r = tester.trial(frames, rate, o.trial_ms);
  const Verdict v = judge(r, filter);
  report_trial("trial", rate, r, v);
  std::printf("%.0f\t%llu\t%llu\t%s\n", r.offered, static_cast<unsigned long long>(v.passed),
              static_cast<unsigned long long>(v.dropped), v.wrong ? "wrong" : v.lost == 0 ? "no-loss" : "loss");
  return 0;
}

int cost(const std::string& traffic, bool filter, uint64_t count, size_t burst, uint64_t warmup) {
  const std::vector<Frame> frames = traffic_frames(traffic);
  Tester tester;
  long long ns = 0;
  if (warmup > 0) tester.closed_loop(frames, warmup, burst, filter, false, &ns);
  const Tester::Result r = tester.closed_loop(frames, count, burst, filter, true, &ns);
  const Verdict v = judge(r, filter);
  const char* status = "ok";
  std::string detail = "-";
  if (v.wrong) {
    status = "void";
    detail = "unbound ARP passed (" + std::to_string(r.got_misses) + " frames)";
  } else if (v.lost > 0) {
    status = "void";
    detail = "lost " + std::to_string(v.lost) + " frames (softnet " + std::to_string(r.softnet_drops) + ", iface " +
             std::to_string(r.iface_drops) + ", ring " + std::to_string(r.ring_drops) + ")";
  } else if (filter && r.sent_hits > 0 && r.got_hits == 0) {
    status = "void";
    detail = "bound frames did not pass";
  }
  std::printf("%llu\t%lld\t%llu\t%llu\t%s\t%s\n", static_cast<unsigned long long>(r.sent), ns,
              static_cast<unsigned long long>(v.passed), static_cast<unsigned long long>(v.dropped), status,
              detail.c_str());
  return 0;
}

bool parse_expect(const std::string& s) {
  if (s == "filter") return true;
  if (s != "pass") die("EXPECT is pass or filter, not " + s);
  return false;
}

Options parse_options(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trial-ms" && i + 1 < argc)
      o.trial_ms = std::atoi(argv[++i]);
    else if (a == "--resolution" && i + 1 < argc)
      o.resolution = std::atof(argv[++i]);
    else if (a == "--probe-rate" && i + 1 < argc)
      o.probe_rate = std::atof(argv[++i]);
    else if (a == "-v")
      o.verbose = true;
    else
      die("unknown option " + a);
  }
  if (o.trial_ms <= 0 || o.resolution <= 0 || o.resolution >= 1) die("bad option value");
  return o;
}

int usage() {
  std::fprintf(stderr,
               "usage: fwdbench setup | pairs | search TRAFFIC pass|filter [--trial-ms N] [--resolution F] [--probe-rate R] [-v]\n"
               "       | trial TRAFFIC pass|filter RATE [--trial-ms N]\n"
               "       | cost TRAFFIC pass|filter [--frames N] [--burst B] [--warmup W]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "setup" && argc == 2) {
    setup();
    return 0;
  }
  if (cmd == "pairs" && argc == 2) {
    for (int i = 0; i < kPairs; ++i) {
      const Pair p = bound_pair(i);
      std::printf("%s %s\n", mac_text(p.mac).c_str(), ip_text(p.ip).c_str());
    }
    return 0;
  }
  if (cmd == "search" && argc >= 4) return search(argv[2], parse_expect(argv[3]), parse_options(argc, argv, 4));
  if (cmd == "cost" && argc >= 4) {
    uint64_t frames = 20000, warmup = 2000;
    size_t burst = 32;
    for (int i = 4; i + 1 < argc; i += 2) {
      const std::string a = argv[i];
      if (a == "--frames")
        frames = std::strtoull(argv[i + 1], nullptr, 10);
      else if (a == "--burst")
        burst = std::strtoull(argv[i + 1], nullptr, 10);
      else if (a == "--warmup")
        warmup = std::strtoull(argv[i + 1], nullptr, 10);
      else
        return usage();
    }
    if ((argc - 4) % 2 != 0 || frames == 0 || burst == 0 || burst > Sender::kMaxBatch) return usage();
    return cost(argv[2], parse_expect(argv[3]), frames, burst, warmup);
  }
  if (cmd == "trial" && argc >= 5)
    return one_trial(argv[2], parse_expect(argv[3]), std::atof(argv[4]), parse_options(argc, argv, 5));
  return usage();
}
