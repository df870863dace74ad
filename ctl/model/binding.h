// A binding as arpfilterctl handles it, its text forms, and the checks a
// value passes before anything is written to the module.
#ifndef ARP_FILTER_CTL_BINDING_H
#define ARP_FILTER_CTL_BINDING_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ctl {

// The module's whitelist holds its max_bindings parameter's bindings, this
// many unless it is loaded with more; one more replaces the oldest.
constexpr int kDefaultMaxBindings = 50;
// The most a load may ask for.
constexpr int kMostBindings = 16384;

struct Binding {
  std::array<uint8_t, 6> mac{};
  std::array<uint8_t, 4> ip{};
  bool operator==(const Binding& o) const { return mac == o.mac && ip == o.ip; }
  bool operator!=(const Binding& o) const { return !(*this == o); }
};

// Six hex groups of one or two digits joined by ':'.
std::optional<std::array<uint8_t, 6>> parse_mac(const std::string& text);
// Four decimal numbers 0 to 255 (at most three digits each, no leading zero)
// joined by '.'.
std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string& text);

// What a bad value is expected to look like, for error messages.
extern const char kMacExpected[];
extern const char kIpv4Expected[];

// The MAC and address that the module reads as a switch command, not a binding.
bool is_control_key(const Binding& b);

std::string mac_text(const std::array<uint8_t, 6>& mac);  // 10:22:33:44:55:66
std::string ipv4_text(const std::array<uint8_t, 4>& ip);  // 192.168.1.1
std::string binding_text(const Binding& b);               // "MAC IP"

// A value quoted for a message: in single quotes, bytes outside printable
// ASCII as \xHH; a long one cut to its first bytes, with its length said.
std::string quoted(const std::string& value);

// Why no ARP sender can have this MAC address (multicast, broadcast, all
// zero), for a warning; empty when it is an ordinary one.
std::string mac_warning(const std::array<uint8_t, 6>& mac);

// Parses "MAC" and "IP" given as two words; on failure sets *error to the
// message (the value and what is expected) and returns nothing.
std::optional<Binding> parse_binding(const std::string& mac, const std::string& ip, std::string* error);

}  // namespace ctl

#endif
