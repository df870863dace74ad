// A bridge with named ports. A frame arriving on a port goes through the
// receive path every Linux device has (frames under 14 bytes never arrive;
// one outer 802.1Q or 802.1ad tag is moved out of the data), then the bridge
// floods it to every other port, running the forward hooks for each.
#include <mutex>
#include <set>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {
namespace {

constexpr int kNfprotoBridge = 7;
constexpr unsigned kNfBrForward = 2;

std::mutex g_ports_mutex;
std::set<std::string> g_ports;

uint16_t be16_at(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

}  // namespace

void bridge_add_port(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_ports_mutex);
  g_ports.insert(name);
}

bool bridge_receive(const std::string& port, const std::vector<uint8_t>& frame) {
  std::vector<std::string> out_ports;
  {
    std::lock_guard<std::mutex> hold(g_ports_mutex);
    if (g_ports.count(port) == 0) {
      warn("bridge: no port " + port);
      return false;
    }
    for (const std::string& p : g_ports)
      if (p != port) out_ports.push_back(p);
  }
  if (frame.size() < 14) return false;
  std::vector<uint8_t> data = frame;
  const uint16_t outer = be16_at(data, 12);
  if (outer == 0x8100 || outer == 0x88a8) {
    if (data.size() < 20) return false;
    data.erase(data.begin() + 12, data.begin() + 16);
  }
  // The bridge itself drops frames with a multicast or zero source, and keeps
  // link-local group frames (other than STP's, with STP off) to itself.
  const bool source_multicast = (data[6] & 1) != 0;
  bool source_zero = true;
  for (int i = 6; i < 12; ++i) source_zero = source_zero && data[static_cast<size_t>(i)] == 0;
  if (source_multicast || source_zero) return false;
  const uint8_t link_local[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
  if (std::equal(link_local, link_local + 5, data.begin()) && (data[5] & 0xf0) == 0 && data[5] != 0) return false;

  bool came_out = false;
  const auto state = make_hook_state(port.c_str());
  for (size_t i = 0; i < out_ports.size(); ++i) {
    const auto skb = make_skb(data);
    if (nf_hook_slow(kNfprotoBridge, kNfBrForward, skb.get(), state.get()) == kNfAccept) came_out = true;
  }
  return came_out;
}

void reset_bridge() {
  std::lock_guard<std::mutex> hold(g_ports_mutex);
  g_ports.clear();
}

}  // namespace hostk
