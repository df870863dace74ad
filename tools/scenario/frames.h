// The frames the runner sends.
#ifndef ARP_FILTER_SCENARIO_FRAMES_H
#define ARP_FILTER_SCENARIO_FRAMES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace scenario {

enum class ArpOp : uint16_t { request = 1, reply = 2 };

// Broadcast from 02:00:00:00:00:01, with an 802.1Q tag of vlan_id when
// vlan_id >= 0; the target MAC zero and the target address the sender's with
// its last byte 254.
std::vector<uint8_t> arp_frame(const std::array<uint8_t, 6>& sender_mac, const std::array<uint8_t, 4>& sender_ip,
                               ArpOp op, int vlan_id);

bool parse_mac(const std::string& text, std::array<uint8_t, 6>* mac);
bool parse_ipv4(const std::string& text, std::array<uint8_t, 4>* ip);
// Hex digit pairs; white space and ':' between bytes are allowed.
bool parse_hex(const std::string& text, std::vector<uint8_t>* bytes);

}  // namespace scenario

#endif
