// Fuzzes the ARP verdict with arbitrary frames, ports and a small table, and
// checks it against a reference written from the filtering rules, at every
// way of holding the frame in pieces.
//
// Input layout:
//   byte 0  bit 0: filter on; bits 1-2: bindings (0-3); bits 3-5: binding k
//           is the frame's own sender (when the frame holds one); bits 6 and 7
//           both set: the frame has no link-layer header
//   byte 1  below 0x80: a port from kPorts; else a raw name of (byte & 15)
//           bytes taken from the input (cut at a zero byte)
//   bytes 2-3  two cut points of the frame (modulo its length + 1)
//   then 10 bytes (MAC, IPv4) per binding, then the frame (at most 128 bytes)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module/arp_filter.h"
#include "base/kernel_services.h"
#include "platform/host/kernel/host_kernel.h"
#include "table/binding_table.h"

namespace {

constexpr size_t kMaxFrame = 128;

const char* const kPorts[] = {"eth1", "eth0", "eth4", "eth7", "lan1", "br0", "", "w", "wl", "wl0", "wlan0.1", "Wl0",
                              "eth", "eth5", "eth50", "eth5.7", "eth6", "eth6x", "et", "eth55"};

using Key = std::array<uint8_t, 10>;  // sender MAC, then sender IPv4 address in network order

const Key kControlKey = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct Case {
  bool filter_on;
  bool mac_header;
  std::string port;
  std::vector<Key> bindings;
  std::vector<uint8_t> frame;
  std::vector<size_t> cuts;
};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

uint16_t be16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

// Where the sender fields (MAC, then address) start: behind the EtherType
// that named ARP (after at most one 802.1Q tag), 8 bytes into the ARP body.
// False when the frame is not ARP by its type, or its type cannot be read.
bool arp_sender_offset(const std::vector<uint8_t>& f, size_t* at) {
  if (f.size() < 14) return false;
  size_t body = 14;
  uint16_t type = be16(f, 12);
  if (type == 0x8100) {
    if (f.size() < 18) return false;
    type = be16(f, 16);
    body = 18;
  }
  if (type != 0x0806) return false;
  *at = body + 8;
  return true;
}

bool has_sender(const std::vector<uint8_t>& f, Key* sender) {
  size_t at;
  if (!arp_sender_offset(f, &at) || f.size() < at + sender->size()) return false;
  std::copy(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + sender->size()), sender->begin());
  return true;
}

// The verdict the rules give the frame: 1 accept, 0 drop.
unsigned reference_verdict(const Case& c) {
  if (starts_with(c.port, "wl") || starts_with(c.port, "eth5") || starts_with(c.port, "eth6")) return 1;
  if (!c.mac_header) return 1;
  size_t at;
  if (!arp_sender_offset(c.frame, &at)) return 1;
  if (!c.filter_on) return 1;
  Key sender;
  if (!has_sender(c.frame, &sender)) return 0;
  // The control key is a command, never a binding.
  if (sender == kControlKey) return 0;
  return std::find(c.bindings.begin(), c.bindings.end(), sender) != c.bindings.end() ? 1 : 0;
}

[[noreturn]] void fail(const std::string& what, const Case& c) {
  std::string frame;
  for (uint8_t b : c.frame) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", b);
    frame += hex;
  }
  std::fprintf(stderr, "verdict_fuzz: %s\n  port \"%s\", filter %s, link-layer header %s, %zu bindings\n  frame %s\n",
               what.c_str(), c.port.c_str(), c.filter_on ? "on" : "off", c.mac_header ? "set" : "absent",
               c.bindings.size(), frame.c_str());
  std::abort();
}

void write_command(const Case& c, const char* text) {
  const long n = static_cast<long>(std::char_traits<char>::length(text));
  const long ret = proc_arpfilter_write(nullptr, text, static_cast<unsigned long>(n), nullptr);
  if (ret != n) fail(std::string("command not taken: ") + text, c);
}

void set_up_table(const Case& c) {
  for (const Key& k : c.bindings) {
    char line[48];
    std::snprintf(line, sizeof line, "%02x:%02x:%02x:%02x:%02x:%02x %u.%u.%u.%u 1\n", k[0], k[1], k[2], k[3], k[4],
                  k[5], k[6], k[7], k[8], k[9]);
    write_command(c, line);
  }
  // Last, so a binding that is the control key does not decide the switch.
  write_command(c, c.filter_on ? "ff:ff:ff:ff:ff:ff 255.255.255.255 1\n" : "ff:ff:ff:ff:ff:ff 255.255.255.255 0\n");
}

unsigned verdict(const Case& c, const std::vector<size_t>& cuts) {
  const auto skb = hostk::make_skb(c.frame, cuts, c.mac_header);
  const auto state = hostk::make_hook_state(c.port.c_str());
  return brLocalArpFilter(nullptr, skb.get(), state.get());
}

bool decode(const uint8_t* data, size_t size, Case* c) {
  if (size < 4) return false;
  const uint8_t flags = data[0];
  c->filter_on = (flags & 1) != 0;
  c->mac_header = (flags & 0xc0) != 0xc0;
  const size_t bindings = (flags >> 1) & 3;
  size_t at = 4;
  if (data[1] < 0x80) {
    c->port = kPorts[data[1] % (sizeof kPorts / sizeof kPorts[0])];
  } else {
    const size_t len = std::min<size_t>(data[1] & 15, size - at);
    c->port.assign(reinterpret_cast<const char*>(data + at), len);
    c->port = c->port.c_str();  // a name ends at its zero byte
    at += len;
  }
  std::vector<Key> keys(bindings);
  for (Key& k : keys) {
    if (size - at < k.size()) return false;
    std::copy(data + at, data + at + k.size(), k.begin());
    at += k.size();
  }
  c->frame.assign(data + at, data + at + std::min(size - at, kMaxFrame));
  Key sender;
  const bool own = has_sender(c->frame, &sender);
  for (size_t k = 0; k < bindings; ++k) c->bindings.push_back(own && (flags >> (3 + k) & 1) ? sender : keys[k]);
  c->cuts = {data[2] % (c->frame.size() + 1), data[3] % (c->frame.size() + 1)};
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostk::reboot();
  if (!af_table_alloc(KS_MAX_BINDINGS_DEFAULT)) std::abort();
  arpfilter_init();
  if (s_flags != 1) {
    std::fprintf(stderr, "verdict_fuzz: set-up failed\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Case c;
  if (!decode(data, size, &c)) return -1;  // too short: not worth keeping
  arpfilter_deinit();
  arpfilter_init();
  set_up_table(c);
  hostk::take_log();

  const unsigned expected = reference_verdict(c);
  const unsigned got = verdict(c, c.cuts);
  if (got != KS_NF_ACCEPT && got != KS_NF_DROP) fail("verdict neither accept nor drop: " + std::to_string(got), c);
  if (got != expected)
    fail(std::string("verdict ") + (got ? "accept" : "drop") + ", the rules say " + (expected ? "accept" : "drop") +
             " (cuts " + std::to_string(c.cuts[0]) + ", " + std::to_string(c.cuts[1]) + ")",
         c);
  for (size_t cut = 0; cut <= c.frame.size(); ++cut)
    if (verdict(c, {cut}) != got) fail("verdict changes with the frame cut at " + std::to_string(cut), c);
  if (verdict(c, {}) != got) fail("verdict changes with the frame linear", c);
  return 0;
}
