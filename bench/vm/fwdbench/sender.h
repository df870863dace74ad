// The sender: one AF_PACKET socket on peer0 that sends a trial's frames in
// batches, paced or as fast as it can.
#ifndef ARP_FILTER_FWDBENCH_SENDER_H
#define ARP_FILTER_FWDBENCH_SENDER_H

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/vm/fwdbench/common.h"
#include "bench/vm/fwdbench/frames.h"

namespace fwdbench {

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

}  // namespace fwdbench

#endif  // ARP_FILTER_FWDBENCH_SENDER_H
