/*
 * Turns a raw Ethernet frame into a DhcpMessage, or into the reason it is not one. The parser
 * works inward through IPv4 and UDP to BOOTP, holding each layer's length against the bytes left
 * by the layer around it. One routine gathers the options from the options field and, on overload,
 * from the file and sname fields, with a shared record of what was already seen. The message is
 * filled along the way, so after any result but kOk it may be partly set.
 */
#include "ctl/snoop/dhcp_packet.h"

#include <cstring>

namespace ctl {
namespace snoop {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800, kEther8021Q = 0x8100, kEther8021ad = 0x88a8;
constexpr size_t kEtherHeader = 14, kVlanTag = 4, kUdpHeader = 8;
// op .. file: the fixed part of a BOOTP message, then the magic cookie.
constexpr size_t kBootpFixed = 236, kCookie = 4;
// Offsets count from the op byte: sname ends at 44 + 64 = 108, where file starts, and file ends at
// 108 + 128 = 236, where the cookie starts.
constexpr size_t kSnameAt = 44, kSnameLen = 64, kFileAt = 108, kFileLen = 128;
constexpr uint8_t kMagic[kCookie] = {99, 130, 83, 99};
constexpr uint8_t kOptPad = 0, kOptEnd = 255, kOptHostname = 12, kOptRequestedIp = 50, kOptLease = 51,
                  kOptOverload = 52, kOptType = 53, kOptServerId = 54;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
template <size_t N>
std::array<uint8_t, N> bytes(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), p, N);
  return a;
}

// These options steer the parse itself. The record outlives a single field, so a message type
// found only in the file or sname field still counts.
struct Options {
  std::optional<uint8_t> type, overload;
};

// One options field, [p, p + len): the first of each option is kept (a
// repeat cannot change what was read); false if an option runs past the field.
bool read_options(const uint8_t* p, size_t len, Options* seen, DhcpMessage* out) {
  size_t i = 0;
  while (i < len) {
    const uint8_t code = p[i++];
    if (code == kOptPad) continue;
    if (code == kOptEnd) return true;
    if (i >= len) return false;
    const size_t n = p[i++];
    // Compared with what is left, and i is at most len here, so the subtraction cannot wrap. With
    // len 10 and i 8, a length of 2 just fits and 3 fails.
    if (n > len - i) return false;
    const uint8_t* v = p + i;
    i += n;
    switch (code) {
      case kOptType:
        // An option of the wrong size is skipped without failing the message, and leaves its place
        // open for a later one of the right size.
        if (n == 1 && !seen->type) seen->type = v[0];
        break;
      case kOptOverload:
        if (n == 1 && !seen->overload) seen->overload = v[0];
        break;
      case kOptLease:
        if (n == 4 && !out->lease_seconds) out->lease_seconds = be32(v);
        break;
      case kOptServerId:
        if (n == 4 && !out->server_id) out->server_id = bytes<4>(v);
        break;
      case kOptRequestedIp:
        if (n == 4 && !out->requested_ip) out->requested_ip = bytes<4>(v);
        break;
      case kOptHostname:
        if (n > 0 && out->hostname.empty()) out->hostname.assign(reinterpret_cast<const char*>(v), n);
        break;
      default:
        break;
    }
  }
  // A field that ends without the end option: what it held is taken.
  return true;
}

}  // namespace

const char* dhcp_type_name(DhcpType type) {
  switch (type) {
    case DhcpType::kDiscover: return "DHCPDISCOVER";
    case DhcpType::kOffer: return "DHCPOFFER";
    case DhcpType::kRequest: return "DHCPREQUEST";
    case DhcpType::kDecline: return "DHCPDECLINE";
    case DhcpType::kAck: return "DHCPACK";
    case DhcpType::kNak: return "DHCPNAK";
    case DhcpType::kRelease: return "DHCPRELEASE";
    case DhcpType::kInform: return "DHCPINFORM";
  }
  return "DHCP?";
}

const char* parse_result_name(ParseResult r) {
  switch (r) {
    case ParseResult::kOk: return "ok";
    case ParseResult::kNotIpv4: return "not IPv4";
    case ParseResult::kTruncated: return "truncated";
    case ParseResult::kBadIpHeader: return "bad IPv4 header";
    case ParseResult::kFragment: return "fragment";
    case ParseResult::kNotDhcp: return "not DHCP";
    case ParseResult::kNotBootp: return "not BOOTP";
    case ParseResult::kBadOptions: return "bad options";
  }
  return "?";
}

ParseResult parse_dhcp_frame(const uint8_t* data, size_t len, DhcpMessage* out) {
  *out = DhcpMessage{};
  if (len < kEtherHeader) return ParseResult::kTruncated;
  out->frame_source = bytes<6>(data + 6);
  size_t at = 12;
  uint16_t type = be16(data + at);
  // The ethertype sits at 12 without tags, 16 after one and 20 after two. A third tag ends the
  // loop with a tag still in type, which fails as not IPv4.
  for (int tags = 0; (type == kEther8021Q || type == kEther8021ad) && tags < 2; ++tags) {
    at += kVlanTag;
    if (len < at + 2) return ParseResult::kTruncated;
    type = be16(data + at);
  }
  if (type != kEtherIpv4) return ParseResult::kNotIpv4;
  // This is now the IPv4 header's offset: 14, 18 or 22. The checks above ensured that many bytes,
  // so len - at cannot wrap.
  at += 2;

  // IPv4: only the bytes its total length counts; an Ethernet pad follows.
  if (len - at < 20) return ParseResult::kTruncated;
  const uint8_t* ip = data + at;
  // The low four bits count 32-bit words: 5 gives 20 bytes, 15 gives 60.
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
  const size_t total = be16(ip + 2);
  if (ip[0] >> 4 != 4 || ihl < 20 || total < ihl) return ParseResult::kBadIpHeader;
  if (total > len - at) return ParseResult::kTruncated;
  if ((be16(ip + 6) & 0x3fff) != 0) return ParseResult::kFragment;  // MF set or an offset
  if (ip[9] != 17) return ParseResult::kNotDhcp;
  out->ip_source = bytes<4>(ip + 12);

  // UDP: its length within the IP payload.
  const uint8_t* udp = ip + ihl;
  const size_t ip_payload = total - ihl;
  if (ip_payload < kUdpHeader) return ParseResult::kTruncated;
  const uint16_t sport = be16(udp), dport = be16(udp + 2);
  const auto dhcp_port = [](uint16_t p) { return p == kServerPort || p == kClientPort; };
  if (!dhcp_port(sport) || !dhcp_port(dport)) return ParseResult::kNotDhcp;
  // The UDP length includes its own 8-byte header, so anything smaller would wrap the subtraction
  // for blen.
  const size_t udp_len = be16(udp + 4);
  if (udp_len < kUdpHeader) return ParseResult::kBadIpHeader;
  if (udp_len > ip_payload) return ParseResult::kTruncated;

  // BOOTP.
  const uint8_t* b = udp + kUdpHeader;
  const size_t blen = udp_len - kUdpHeader;
  // Passing this check covers the fixed offsets read below, all of sname and file included, and
  // keeps the options length from wrapping.
  if (blen < kBootpFixed + kCookie) return ParseResult::kTruncated;
  const uint8_t op = b[0];
  // The address length must be 6 because chaddr is copied as exactly six bytes.
  if ((op != 1 && op != 2) || b[1] != 1 || b[2] != 6) return ParseResult::kNotBootp;
  if (std::memcmp(b + kBootpFixed, kMagic, kCookie) != 0) return ParseResult::kNotBootp;
  out->xid = be32(b + 4);
  out->ciaddr = bytes<4>(b + 12);
  out->yiaddr = bytes<4>(b + 16);
  out->chaddr = bytes<6>(b + 28);

  Options seen;
  if (!read_options(b + kBootpFixed + kCookie, blen - kBootpFixed - kCookie, &seen, out))
    return ParseResult::kBadOptions;
  // Overload: the file field first, then sname (each read once: an overload
  // option inside them is not followed again).
  if (seen.overload) {
    const uint8_t o = *seen.overload;
    if (o < 1 || o > 3) return ParseResult::kBadOptions;
    // Bit 1 selects file and bit 2 sname, so 3 reads both. As the first value of an option is
    // kept, the main options field wins over file, and file over sname.
    if ((o & 1) && !read_options(b + kFileAt, kFileLen, &seen, out)) return ParseResult::kBadOptions;
    if ((o & 2) && !read_options(b + kSnameAt, kSnameLen, &seen, out)) return ParseResult::kBadOptions;
  }
  // Tested only now, since the type may come from an overloaded field. The range check also makes
  // the cast below land on a named DhcpType.
  if (!seen.type || *seen.type < 1 || *seen.type > 8) return ParseResult::kBadOptions;
  out->type = static_cast<DhcpType>(*seen.type);
  // Replies carry op 2 and the other types op 1, so an ACK with op 1 is refused.
  const bool reply = out->type == DhcpType::kOffer || out->type == DhcpType::kAck || out->type == DhcpType::kNak;
  if ((op == 2) != reply) return ParseResult::kNotBootp;
  return ParseResult::kOk;
}

}  // namespace snoop
}  // namespace ctl
