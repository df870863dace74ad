/*
 * Turns typed MAC and IPv4 text into a Binding and back into text. parse_binding runs the two
 * parsers in turn, then refuses the one pair that the module reads as a command. The first failure
 * ends it and becomes the error text, with the user's input passed through quoted.
 */
#include "ctl/binding.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace ctl {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char kMacExpected[] = "six hex groups of one or two digits joined by ':', like 11:22:33:44:55:66";
const char kIpv4Expected[] = "four decimal numbers 0 to 255 joined by '.', like 192.168.1.1";

// Takes one group a pass with the colon before it: '1:2:3:4:5:6' gives 01:02:03:04:05:06, while a
// group of no digits or of three fails.
std::optional<std::array<uint8_t, 6>> parse_mac(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  size_t i = 0;
  for (size_t group = 0; group < mac.size(); ++group) {
    if (group > 0) {
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && is_hex(text[i])) ++i;
    if (i == start || i - start > 2) return std::nullopt;
    mac[group] = static_cast<uint8_t>(std::strtoul(text.substr(start, i - start).c_str(), nullptr, 16));
  }
  // Text left after the sixth group, be it a space or a seventh group, refuses the whole.
  if (i != text.size()) return std::nullopt;
  return mac;
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string& text) {
  std::array<uint8_t, 4> ip{};
  size_t i = 0;
  for (size_t part = 0; part < ip.size(); ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    int value = 0, digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      // Tested before value grows, so a long run of digits cannot overflow the int: value is at
      // most 999 when the range is checked.
      if (++digits > 3) return std::nullopt;
      value = value * 10 + (text[i++] - '0');
    }
    if (digits == 0 || value > 255) return std::nullopt;
    ip[part] = static_cast<uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return ip;
}

bool is_control_key(const Binding& b) {
  for (uint8_t byte : b.mac)
    if (byte != 0xff) return false;
  for (uint8_t byte : b.ip)
    if (byte != 0xff) return false;
  return true;
}

std::string mac_text(const std::array<uint8_t, 6>& mac) {
  // Six pairs of digits and five colons make 17 characters, and one more for the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string ipv4_text(const std::array<uint8_t, 4>& ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

std::string binding_text(const Binding& b) { return mac_text(b.mac) + " " + ipv4_text(b.ip); }

std::string quoted(const std::string& value) {
  std::string out = "'";
  for (unsigned char c : value) {
    // Keeps control bytes off the reader's terminal: a tab comes out as \x09, and a UTF-8 letter
    // as one escape for each of its bytes.
    if (c < 0x20 || c > 0x7e) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::optional<Binding> parse_binding(const std::string& mac, const std::string& ip, std::string* error) {
  Binding b;
  const auto m = parse_mac(mac);
  if (!m) {
    *error = quoted(mac) + " is not a MAC address: expected " + kMacExpected;
    return std::nullopt;
  }
  const auto a = parse_ipv4(ip);
  if (!a) {
    *error = quoted(ip) + " is not an IPv4 address: expected " + kIpv4Expected;
    return std::nullopt;
  }
  b.mac = *m;
  b.ip = *a;
  // Written with type 1, this pair would switch the filter on instead of adding a binding.
  if (is_control_key(b)) {
    *error = "'ff:ff:ff:ff:ff:ff 255.255.255.255' is the module's control key, not a binding";
    return std::nullopt;
  }
  return b;
}

}  // namespace ctl
