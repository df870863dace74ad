#include "bench/setup.h"

#include <cstdio>
#include <cstdlib>

#include "module/arp_filter.h"
#include "platform/host/kernel/host_kernel.h"
#include "table/binding_table.h"

namespace afbench {

namespace {

// The tag keeps the two key families apart, and n stays distinct up to 65535. For tag 1 and n =
// 300: 02:01:01:2c:34:10 with 10.1.1.50.
Key key(uint8_t tag, uint32_t n) {
  return {{0x02, tag, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(n * 7), 0x10},
          {10, tag, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n % 251 + 1)}};
}

long write(const std::string& text) { return proc_arpfilter_write(nullptr, text.data(), text.size(), nullptr); }

void must_write(const std::string& text) {
  if (write(text) != static_cast<long>(text.size())) {
    std::fprintf(stderr, "bench: command refused: %s", text.c_str());
    std::exit(1);
  }
}

}  // namespace

Key bound(uint32_t n) { return key(0x01, n); }
Key absent(uint32_t n) { return key(0x02, n); }

std::vector<uint8_t> arp_frame(const Key& sender) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1,  // Ethernet
                            0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 1};                // ARP request
  // 22 bytes precede this, so the sender's MAC lies at offset 22 and its IP at 28.
  f.insert(f.end(), sender.mac, sender.mac + 6);
  f.insert(f.end(), sender.ip, sender.ip + 4);
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), {sender.ip[0], sender.ip[1], sender.ip[2], 254});
  f.resize(60, 0);  // padded to Ethernet's minimum, as received
  return f;
}

std::vector<uint8_t> ipv4_frame() {
  std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00, 0x45, 0, 0, 46};
  f.resize(60, 0);
  return f;
}

std::string command(const Key& k, int type) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x %u.%u.%u.%u %d\n", k.mac[0], k.mac[1], k.mac[2],
                k.mac[3], k.mac[4], k.mac[5], k.ip[0], k.ip[1], k.ip[2], k.ip[3], type);
  return text;
}

void boot() {
  hostk::reboot();
  if (!af_table_alloc(KS_MAX_BINDINGS_DEFAULT)) std::exit(1);
  arpfilter_init();
  if (s_flags != 1) {
    std::fprintf(stderr, "bench: module set-up failed\n");
    std::exit(1);
  }
  drain_log();
}

void module_state(int bindings, bool filter_on) {
  arpfilter_deinit();
  arpfilter_init();
  for (int n = 0; n < bindings; ++n) must_write(command(bound(static_cast<uint32_t>(n)), 1));
  // Without this command the switch stays as arpfilter_init leaves it.
  if (filter_on) must_write("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
  drain_log();
}

void drain_log() { hostk::take_log(); }

}  // namespace afbench
