// The DHCP messages the snooper reads off a bridge port, from the frame's
// first byte: Ethernet, at most two VLAN tags (802.1Q or 802.1ad, taken as
// untagged: the module binds MAC and IPv4 whatever the VLAN), IPv4 with its
// header length checked, UDP to or from ports 67 and 68, BOOTP's fixed
// header, the magic cookie and the options (with option overload into the
// file and sname fields). Every read is bounds-checked, and the work is
// bounded by the frame's length: each option byte is read at most once.
#ifndef ARP_FILTER_CTL_SNOOP_DHCP_PACKET_H
#define ARP_FILTER_CTL_SNOOP_DHCP_PACKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ctl {
namespace snoop {

enum class DhcpType : uint8_t {
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
  kInform = 8,
};
const char* dhcp_type_name(DhcpType type);  // "DHCPACK", ...

struct DhcpMessage {
  DhcpType type = DhcpType::kDiscover;
  std::array<uint8_t, 6> frame_source{};  // the Ethernet source
  std::array<uint8_t, 4> ip_source{};
  uint32_t xid = 0;                       // the client's transaction, which the reply repeats
  std::array<uint8_t, 6> chaddr{};        // the client's hardware address
  std::array<uint8_t, 4> ciaddr{}, yiaddr{};
  std::optional<std::array<uint8_t, 4>> server_id;      // option 54
  std::optional<std::array<uint8_t, 4>> requested_ip;   // option 50
  std::optional<uint32_t> lease_seconds;                // option 51
  std::string hostname;                                 // option 12, as sent
};

// Why a frame is no DHCP message the snooper takes; kOk when it is one.
enum class ParseResult {
  kOk,
  kNotIpv4,       // another ethertype, or more than two tags
  kTruncated,     // a header or field runs past the frame's end
  kBadIpHeader,   // version, header length or total length wrong
  kFragment,      // a fragment: DHCP is never fragmented on a LAN
  kNotDhcp,       // not UDP, or not ports 67/68
  kNotBootp,      // op, htype/hlen (Ethernet only), or no magic cookie
  kBadOptions,    // an option runs past its field, or no message type
};
const char* parse_result_name(ParseResult r);

// Reads the frame at data (len bytes, as the socket gave them).
ParseResult parse_dhcp_frame(const uint8_t* data, size_t len, DhcpMessage* out);

// The first DHCP ports of the server and the client.
constexpr uint16_t kServerPort = 67, kClientPort = 68;

}  // namespace snoop
}  // namespace ctl

#endif
