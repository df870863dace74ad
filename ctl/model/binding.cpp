/*
 * Converts MAC and IPv4 addresses between text and bytes, and checks a pair of them before it may
 * count as a binding. parse_mac and parse_ipv4 must use up the whole text, so trailing characters
 * make them fail. parse_binding runs both, reports a bad MAC before a bad address, and then
 * refuses the one pair that is kept for commands. What the text functions write parses back to the
 * same bytes.
 */
#include "ctl/model/binding.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace ctl {
namespace {

// isxdigit is undefined for negative values other than EOF, which a plain char above 0x7f may be;
// hence the cast.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char kMacExpected[] = "six hex groups of one or two digits joined by ':', like 10:22:33:44:55:66";
const char kIpv4Expected[] = "four decimal numbers 0 to 255 joined by '.', like 192.168.1.1";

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
    // The whole run of hex digits is taken before its length is tested, so "123:" fails here
    // rather than being cut into two groups. Two digits give at most 0xff, which fits the byte.
    if (i == start || i - start > 2) return std::nullopt;
    mac[group] = static_cast<uint8_t>(std::strtoul(text.substr(start, i - start).c_str(), nullptr, 16));
  }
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
    const bool leading_zero = i + 1 < text.size() && text[i] == '0' && is_digit(text[i + 1]);
    while (i < text.size() && is_digit(text[i])) {
      // Giving up at the fourth digit keeps value at 999 or less, so a long run of digits cannot
      // overflow the int.
      if (++digits > 3) return std::nullopt;
      value = value * 10 + (text[i++] - '0');
    }
    if (digits == 0 || value > 255 || leading_zero) return std::nullopt;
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
  // Twelve digits, five colons and the ending NUL make 18.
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
  // Enough for any good value; a bad file's whole line would flood the journal.
  constexpr size_t kShown = 40;
  std::string out = "'";
  // Read as unsigned, a byte such as 0xc2 compares above 0x7e and is written \xc2; the cut at
  // kShown counts bytes of the value, not of the escaped text.
  for (unsigned char c : value.substr(0, kShown)) {
    if (c < 0x20 || c > 0x7e) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (value.size() > kShown) return out + "...' (" + std::to_string(value.size()) + " bytes)";
  return out + "'";
}

std::string mac_warning(const std::array<uint8_t, 6>& mac) {
  bool zero = true, broadcast = true;
  for (uint8_t byte : mac) {
    zero = zero && byte == 0;
    broadcast = broadcast && byte == 0xff;
  }
  // Broadcast has to be tested before multicast, because 0xff in the first byte has the multicast
  // bit set too.
  const char* what = zero ? "the all-zero MAC address"
                     : broadcast ? "the broadcast MAC address"
                     : (mac[0] & 1) ? "a multicast MAC address"
                     : nullptr;
  if (!what) return "";
  return mac_text(mac) + " is " + what + ", which no ARP sender has: the binding lets no frame through";
}

namespace {

// "010.0.0.1" as "10.0.0.1": inet_aton reads such a part as octal 8, others
// as decimal 10.
std::string without_leading_zeros(const std::string& ip) {
  std::string out;
  for (size_t i = 0; i < ip.size(); ++i) {
    // Zeros go only at the start of a part and only while a digit follows: "000" becomes "0", and
    // "100" stays as it is.
    const bool starts_part = i == 0 || !is_digit(ip[i - 1]);
    if (starts_part && ip[i] == '0' && i + 1 < ip.size() && is_digit(ip[i + 1])) {
      while (i + 1 < ip.size() && ip[i] == '0' && is_digit(ip[i + 1])) ++i;
    }
    out += ip[i];
  }
  return out;
}

}  // namespace

std::optional<Binding> parse_binding(const std::string& mac, const std::string& ip, std::string* error) {
  Binding b;
  const auto m = parse_mac(mac);
  if (!m) {
    *error = quoted(mac) + " is not a MAC address: expected " + kMacExpected;
    return std::nullopt;
  }
  const auto a = parse_ipv4(ip);
  if (!a && without_leading_zeros(ip) != ip && parse_ipv4(without_leading_zeros(ip))) {
    *error = quoted(ip) + " is ambiguous: a leading zero makes a number octal to some tools and decimal to " +
             "others; write it without, as " + without_leading_zeros(ip);
    return std::nullopt;
  }
  if (!a) {
    *error = quoted(ip) + " is not an IPv4 address: expected " + kIpv4Expected;
    return std::nullopt;
  }
  b.mac = *m;
  b.ip = *a;
  // command_line would turn this pair into the very text that switches the filter on or off, so it
  // must not pass as a binding.
  if (is_control_key(b)) {
    *error = "'ff:ff:ff:ff:ff:ff 255.255.255.255' is the module's control key, not a binding";
    return std::nullopt;
  }
  return b;
}

}  // namespace ctl
