// The tester: senders on peer0 and a counter on peer1 (a receive ring), the
// open-loop trial at a rate and the closed loop between the marks that the
// instruction count watches for.
#ifndef ARP_FILTER_FWDBENCH_TESTER_H
#define ARP_FILTER_FWDBENCH_TESTER_H

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/vm/fwdbench/common.h"
#include "bench/vm/fwdbench/frames.h"
#include "bench/vm/fwdbench/path_counters.h"
#include "bench/vm/fwdbench/sender.h"
#include "tools/guest/net_counters.h"

namespace fwdbench {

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

}  // namespace fwdbench

#endif  // ARP_FILTER_FWDBENCH_TESTER_H
