// The traffic: senders of ARP frames, each frame named in its padding, on the
// in ports; the receiver counting what leaves by the out port; markers that
// show every frame sent so far is through.
#ifndef ARP_FILTER_SOAK_TRAFFIC_H
#define ARP_FILTER_SOAK_TRAFFIC_H

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/sets.h"

namespace vmsoak {

// Sends ARP frames into the bridge and records what leaves by the out port, so that the two can be
// matched frame by frame. A frame's index in its sender's sent list is the number in its padding,
// and the receiver counts arrivals in got under that number. flush raises flush_req, each sender
// answers with a marker behind its frames, and the receiver puts the marker's value in
// marker_seen, where flush waits for it. Atomics carry the signals between threads; each vector
// has one writing thread.
struct FrameRec {
  uint16_t pair;
  uint8_t port;
  uint8_t counted;
  uint32_t epoch;
};

struct Traffic {
  int send_fd[kInPorts] = {-1, -1, -1, -1};
  int send_index[kInPorts] = {};
  int recv_fd = -1;
  int rate = 300;  // frames per second per sender
  int cpus = 1;

  std::atomic<uint32_t> armed{0};  // the epoch frames are counted in; 0: not counted
  // Goes up by one for each flush. A sender that missed a number answers with the newest, which
  // satisfies the older request too.
  std::atomic<uint32_t> flush_req{0};
  std::atomic<uint32_t> marker_seen[kSenders];
  // Senders park while hold is set (and still answer flushes), so that a
  // moment comes when every frame sent is through and none is on its way.
  std::atomic<int> hold{0};
  std::atomic<int> parked[kSenders];
  std::atomic<int> stop_senders{0}, stop_receiver{0};
  std::vector<FrameRec> sent[kSenders];
  long send_errors[kSenders] = {};
  long behind[kSenders] = {};
  std::vector<uint8_t> got[kSenders];  // times each frame arrived; the receiver's
  long foreign = 0, garbled = 0, out_of_range = 0;
  std::thread senders[kSenders], receiver;
};

// The Ethernet header and ARP body fill bytes 0 to 41. The tag follows: magic at 42, sender at 46,
// and seq at 47 to 50, high byte first, so seq 258 is sent as 0, 0, 1, 2.
inline std::vector<uint8_t> arp_frame(const Pair& p, uint16_t op, int sender, uint32_t seq) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
                            0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, static_cast<uint8_t>(op)};
  f.insert(f.end(), p.mac.begin(), p.mac.end());
  f.insert(f.end(), p.ip.begin(), p.ip.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), {p.ip[0], p.ip[1], p.ip[2], 254});
  // The padding names the frame; the verdict reads only the sender fields.
  f.insert(f.end(), kMagic, kMagic + 4);
  f.push_back(static_cast<uint8_t>(sender));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(seq >> s));
  f.resize(60, 0);
  return f;
}

// The same tag as in an ARP frame, but at byte 14, straight after the header. The destination is
// never a source address here, so the bridge floods the marker and it reaches the out port.
inline std::vector<uint8_t> marker_frame(int sender, uint32_t value) {
  std::vector<uint8_t> f = {0x02, 0x00, 0x00, 0x00, 0x00, 0xfe, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
                            static_cast<uint8_t>(kMarkerType >> 8), static_cast<uint8_t>(kMarkerType & 0xff)};
  f.insert(f.end(), kMagic, kMagic + 4);
  f.push_back(static_cast<uint8_t>(sender));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(value >> s));
  f.resize(60, 0);
  return f;
}

inline bool send_on(Traffic& t, int port, const std::vector<uint8_t>& f) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = t.send_index[port];
  to.sll_halen = ETH_ALEN;
  std::memcpy(to.sll_addr, f.data(), ETH_ALEN);
  return sendto(t.send_fd[port], f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(f.size());
}

inline void sender_main(Traffic& t, int id, uint64_t seed) {
  // Pinned: a frame and the marker sent after it stay in order through the CPU's queues.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(id % t.cpus, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  const Universe& u = universe();
  Rng rng(seed);
  uint32_t acked = t.flush_req.load();
  const long period_ns = 1000000000L / std::max(t.rate, 1);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  std::vector<FrameRec>& recs = t.sent[id];
  while (!t.stop_senders.load()) {
    if (t.hold.load()) {
      t.parked[id].store(1);
      while (t.hold.load() && !t.stop_senders.load()) {
        const uint32_t f = t.flush_req.load();
        if (f != acked) {
          if (!send_on(t, 0, marker_frame(id, f))) ++t.send_errors[id];
          acked = f;
        }
        sleep_ms(1);
      }
      t.parked[id].store(0);
      // Without a new start, the time spent parked would be made up in a burst.
      clock_gettime(CLOCK_MONOTONIC, &next);
      continue;
    }
    // Read before the send: soak() clears armed and then flushes, so a frame that still took the
    // old epoch is through the bridge before the unload.
    const uint32_t epoch = t.armed.load();
    const int port = static_cast<int>(rng.below(kInPorts));
    int pair;
    if (port == kExemptPort) {
      pair = static_cast<int>(rng.below(static_cast<uint32_t>(u.pairs.size())));
    } else {
      const uint32_t c = rng.below(3);
      const std::vector<int>& set = c == 0 ? u.stable : c == 1 ? u.churn[rng.below(kWriters)] : u.spoof;
      pair = set[rng.below(static_cast<uint32_t>(set.size()))];
    }
    const uint32_t seq = static_cast<uint32_t>(recs.size());
    // Only a frame that went out is recorded, so after a failed send the next frame takes the same
    // seq and the list has no gaps.
    if (send_on(t, port, arp_frame(u.pairs[static_cast<size_t>(pair)], static_cast<uint16_t>(1 + rng.below(2)), id, seq)))
      recs.push_back(FrameRec{static_cast<uint16_t>(pair), static_cast<uint8_t>(port), epoch != 0, epoch});
    else
      ++t.send_errors[id];
    // Looked at after the frame is sent, so the marker goes behind everything this sender has
    // sent.
    const uint32_t f = t.flush_req.load();
    if (f != acked) {
      if (!send_on(t, 0, marker_frame(id, f))) ++t.send_errors[id];
      acked = f;
    }
    // Due times are absolute, so one late wake-up does not shift the later ones. At 300 frames a
    // second the step is 3333333 ns.
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec + 1) {  // more than a second late: start afresh, and say so
      ++t.behind[id];
      next = now;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  if (!send_on(t, 0, marker_frame(id, kFinalMarker))) ++t.send_errors[id];
}

inline void receiver_main(Traffic& t) {
  uint8_t buf[2048];
  while (!t.stop_receiver.load()) {
    pollfd pfd{t.recv_fd, POLLIN, 0};
    poll(&pfd, 1, 50);
    for (;;) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(t.recv_fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      // A packet socket for all protocols also sees what its own interface sends.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      const uint16_t type = n >= 14 ? static_cast<uint16_t>(buf[12] << 8 | buf[13]) : 0;
      const size_t tag = type == kMarkerType ? 14 : 42;
      // The length test comes first, so the tag, which ends at byte 50 at the latest, lies within
      // what arrived.
      if (n < 60 || (type != kMarkerType && type != 0x0806) || std::memcmp(buf + tag, kMagic, 4) != 0) {
        ++t.foreign;
        continue;
      }
      const int sender = buf[tag + 4];
      const uint32_t v = static_cast<uint32_t>(buf[tag + 5]) << 24 | buf[tag + 6] << 16 | buf[tag + 7] << 8 | buf[tag + 8];
      if (sender >= kSenders) {
        ++t.garbled;
        continue;
      }
      if (type == kMarkerType) {
        t.marker_seen[sender].store(v);
        continue;
      }
      std::vector<uint8_t>& g = t.got[sender];
      // Tested before the resize, which a damaged number could otherwise drive to gigabytes.
      if (v >= 50000000u) {
        ++t.out_of_range;
        continue;
      }
      // Doubling keeps resizes rare: size 4 and v 4 give 8, while size 4 and v 100 give 101.
      if (g.size() <= v) g.resize(std::max<size_t>(v + 1, g.size() * 2), 0);
      // Stops at 255, since a wrap to 0 would read as never arrived.
      if (g[v] < 255) ++g[v];
    }
  }
}

// Waits until every frame sent so far is through the bridge.
inline bool flush(Traffic& t, const char* when) {
  const uint32_t f = t.flush_req.fetch_add(1) + 1;
  const long deadline = now_ms() + 10000;
  for (;;) {
    bool all = true;
    for (int i = 0; i < kSenders; ++i) {
      const uint32_t seen = t.marker_seen[i].load();
      // A marker above f was sent later still, so it proves as much. The final marker follows a
      // sender's last frame and answers any request.
      if (seen < f && seen != kFinalMarker) all = false;
    }
    if (all) return true;
    if (now_ms() > deadline) {
      fail("traffic: no marker came through %s within 10 s", when);
      return false;
    }
    sleep_ms(1);
  }
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_TRAFFIC_H
