// DHCP frames made to order, for the snooper's tests, its fuzzer's seeds and
// the test sender in the VM: Ethernet (with the tags asked for), IPv4, UDP,
// BOOTP and the options as given.
#ifndef ARP_FILTER_TESTS_SUPPORT_DHCP_FRAMES_H
#define ARP_FILTER_TESTS_SUPPORT_DHCP_FRAMES_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dhcp_frames {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;

struct Frame {
  Mac dst{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Mac src{0x02, 0, 0, 0, 0, 0x01};
  std::vector<uint16_t> tags;  // TPIDs, outer first (0x8100, 0x88a8)
  uint16_t ethertype = 0x0800;
  Ip ip_src{10, 9, 0, 1}, ip_dst{255, 255, 255, 255};
  uint8_t protocol = 17;
  uint16_t fragment = 0;  // flags and offset
  size_t ip_options = 0;  // 32-bit words of IP options
  uint16_t sport = 67, dport = 68;
  uint8_t op = 2, htype = 1, hlen = 6;
  uint32_t xid = 0x12000000;
  Mac chaddr{0x02, 0, 0, 0, 0x0c, 0x01};
  Ip ciaddr{}, yiaddr{};
  bool cookie = true;
  Bytes options;         // after the cookie, as they are (end them with end())
  Bytes file;            // the file field's first bytes (for overload)
};

inline Bytes option(uint8_t code, const Bytes& value) {
  // Sized first and copied into: GCC 12 at -O3 takes an insert into a
  // two-byte vector for a write past its end (-Warray-bounds).
  Bytes o(2 + value.size());
  o[0] = code;
  o[1] = static_cast<uint8_t>(value.size());
  std::copy(value.begin(), value.end(), o.begin() + 2);
  return o;
}
inline Bytes type(uint8_t t) { return option(53, {t}); }
inline Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes lease(uint32_t seconds) { return option(51, u32(seconds)); }
inline Bytes ip(const Ip& a) { return Bytes(a.begin(), a.end()); }
inline Bytes server_id(const Ip& a) { return option(54, ip(a)); }
inline Bytes hostname(const std::string& name) { return option(12, Bytes(name.begin(), name.end())); }
inline Bytes end() { return {255}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline Bytes build(const Frame& f) {
  Bytes b(f.dst.begin(), f.dst.end());
  b.insert(b.end(), f.src.begin(), f.src.end());
  for (const uint16_t tpid : f.tags) {
    b.push_back(static_cast<uint8_t>(tpid >> 8));
    b.push_back(static_cast<uint8_t>(tpid));
    b.push_back(0);
    b.push_back(10);  // VLAN 10
  }
  b.push_back(static_cast<uint8_t>(f.ethertype >> 8));
  b.push_back(static_cast<uint8_t>(f.ethertype));
  const size_t ip_at = b.size(), ihl = 20 + 4 * f.ip_options;
  Bytes bootp(236, 0);
  bootp[0] = f.op;
  bootp[1] = f.htype;
  bootp[2] = f.hlen;
  for (int i = 0; i < 4; ++i) bootp[4 + i] = static_cast<uint8_t>(f.xid >> (24 - 8 * i));
  std::copy(f.ciaddr.begin(), f.ciaddr.end(), bootp.begin() + 12);
  std::copy(f.yiaddr.begin(), f.yiaddr.end(), bootp.begin() + 16);
  std::copy(f.chaddr.begin(), f.chaddr.end(), bootp.begin() + 28);
  std::copy(f.file.begin(), f.file.begin() + std::min<size_t>(f.file.size(), 128), bootp.begin() + 108);
  if (f.cookie) bootp.insert(bootp.end(), {99, 130, 83, 99});
  bootp.insert(bootp.end(), f.options.begin(), f.options.end());
  const size_t udp_len = 8 + bootp.size(), total = ihl + udp_len;
  b.resize(ip_at + total, 0);
  b[ip_at] = static_cast<uint8_t>(0x40 | ihl / 4);
  put16(b, ip_at + 2, static_cast<uint16_t>(total));
  put16(b, ip_at + 6, f.fragment);
  b[ip_at + 8] = 64;
  b[ip_at + 9] = f.protocol;
  std::copy(f.ip_src.begin(), f.ip_src.end(), b.begin() + ip_at + 12);
  std::copy(f.ip_dst.begin(), f.ip_dst.end(), b.begin() + ip_at + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < ihl; i += 2) sum += static_cast<uint32_t>(b[ip_at + i] << 8 | b[ip_at + i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(b, ip_at + 10, static_cast<uint16_t>(~sum));
  const size_t udp_at = ip_at + ihl;
  put16(b, udp_at, f.sport);
  put16(b, udp_at + 2, f.dport);
  put16(b, udp_at + 4, static_cast<uint16_t>(udp_len));
  std::copy(bootp.begin(), bootp.end(), b.begin() + udp_at + 8);
  return b;
}

}  // namespace dhcp_frames

#endif
