/*
 * Assembles ARP frames byte by byte in wire order and parses MAC, IPv4 and hex text into bytes.
 * Each parser must consume the whole string and returns false on malformed text, by which time its
 * output may already be partly written. The MAC and hex parsers share hex_value, whose -1 marks a
 * character that is no hex digit.
 */
#include "tools/scenario/frames.h"

#include <cctype>

namespace scenario {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> arp_frame(const std::array<uint8_t, 6>& sender_mac, const std::array<uint8_t, 4>& sender_ip,
                               ArpOp op, int vlan_id) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  if (vlan_id >= 0) {
    // Only the low 12 bits of the id are kept and the priority bits stay zero: 300 (0x12c) gives
    // 01 2c.
    f.insert(f.end(), {0x81, 0x00, static_cast<uint8_t>(vlan_id >> 8 & 0x0f), static_cast<uint8_t>(vlan_id & 0xff)});
  }
  const auto opcode = static_cast<uint16_t>(op);
  f.insert(f.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, static_cast<uint8_t>(opcode >> 8),
                     static_cast<uint8_t>(opcode & 0xff)});
  f.insert(f.end(), sender_mac.begin(), sender_mac.end());
  f.insert(f.end(), sender_ip.begin(), sender_ip.end());
  f.insert(f.end(), 6, 0x00);
  f.insert(f.end(), {sender_ip[0], sender_ip[1], sender_ip[2], 254});
  // The result is 42 bytes, or 46 with a tag; it is not padded to Ethernet's minimum.
  return f;
}

bool parse_mac(const std::string& text, std::array<uint8_t, 6>* mac) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    const int hi = hex_value(text[i * 3]), lo = hex_value(text[i * 3 + 1]);
    // The last pair has no separator after it, so the colon is checked for the first five only.
    if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
    (*mac)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_ipv4(const std::string& text, std::array<uint8_t, 4>* ip) {
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    int value = 0, digits = 0;
    // Stopping at three digits keeps value at 999 or less; a fourth digit then fails the check for
    // a dot or for the end of the text.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 3) {
      value = value * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    (*ip)[i] = static_cast<uint8_t>(value);
  }
  return at == text.size();
}

bool parse_hex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ':') {
      ++i;
      continue;
    }
    // Separators are skipped only between pairs, so "ab:cd" parses, while "a b" and a lone last
    // digit are refused. Empty text succeeds with no bytes.
    if (i + 1 >= text.size()) return false;
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

}  // namespace scenario
