// The module's states the benchmarks run against, and the inputs they feed it:
// frames, lookup keys and command lines, all made before any timing starts.
#ifndef ARP_FILTER_BENCH_SETUP_H
#define ARP_FILTER_BENCH_SETUP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel_services.h"

namespace afbench {

using Skb = std::unique_ptr<sk_buff, void (*)(sk_buff*)>;
using HookState = std::unique_ptr<nf_hook_state, void (*)(nf_hook_state*)>;

struct Key {
  uint8_t mac[6];
  uint8_t ip[4];
};

// Distinct keys, never the control key; bound(n) for n < 50 are the bindings
// a state holds, absent(n) keys never bound.
Key bound(uint32_t n);
Key absent(uint32_t n);

std::vector<uint8_t> arp_frame(const Key& sender);
std::vector<uint8_t> ipv4_frame();
std::string command(const Key& key, int type);  // with its line feed, as echo writes it

// Loads the module once (the host stand-in booted fresh).
void boot();
// Tear-down and set-up: bindings bound(0..bindings-1), added oldest first, and the switch.
void module_state(int bindings, bool filter_on);
// Drops the stand-in's log, so commands run for long do not grow it without end.
void drain_log();

}  // namespace afbench

#endif
