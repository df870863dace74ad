// The frames: the bound and unbound pairs, ARP replies and UDP datagrams from
// them, and the marker that names each frame of a trial.
#ifndef ARP_FILTER_FWDBENCH_FRAMES_H
#define ARP_FILTER_FWDBENCH_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/vm/fwdbench/common.h"

namespace fwdbench {

struct Pair {
  uint8_t mac[6];
  uint8_t ip[4];
};

// Benchmark addresses (198.18.0.0/15) and locally administered MACs.
inline Pair bound_pair(int i) {
  return Pair{{0x02, 0xaf, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)}, {198, 18, 0, static_cast<uint8_t>(i + 1)}};
}

// The table's other bindings, when it holds more than the pairs the traffic
// is sent from: bound and never sent (198.19.0.0/16, MACs of their own).
inline Pair filler_pair(int i) {
  return Pair{{0x02, 0xaf, 0x10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
              {198, 19, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
}

// Half share a bound pair's MAC with another address, half a bound address
// with another MAC: no table or set can tell them apart by one field alone.
inline Pair unbound_pair(int i) {
  Pair p = bound_pair(i);
  if (i % 2 == 0)
    p.ip[2] = 1;
  else
    p.mac[4] = 1;
  return p;
}

inline std::string mac_text(const uint8_t* m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

inline std::string ip_text(const uint8_t* a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

struct Frame {
  uint8_t bytes[kFrameLen];
  uint8_t kind;
};

// An ARP reply whose Ethernet source is its sender MAC, as a host sends it.
inline Frame arp_frame(const Pair& p, uint8_t kind) {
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

inline uint16_t ip_checksum(const uint8_t* h, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A UDP datagram from the pair's host; the marker is its payload.
inline Frame ipv4_frame(const Pair& p) {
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

inline std::vector<Frame> traffic_frames(const std::string& traffic) {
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

inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Marker: magic, trial id, sequence number, kind.
inline void mark(uint8_t* b, uint32_t trial, uint32_t seq, uint8_t kind) {
  std::memcpy(b + kMarkerAt, kMagic, 4);
  put_u32(b + kMarkerAt + 4, trial);
  put_u32(b + kMarkerAt + 8, seq);
  b[kMarkerAt + 12] = kind;
}

}  // namespace fwdbench

#endif  // ARP_FILTER_FWDBENCH_FRAMES_H
