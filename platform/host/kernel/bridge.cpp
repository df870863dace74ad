// A bridge with named ports. A frame arriving on a port goes through the
// receive path every Linux device has (frames under 14 bytes never arrive;
// one outer 802.1Q or 802.1ad tag is moved out of the data into the frame's
// metadata), then the bridge floods it to every other port, running the
// forward hooks for each, and the tag goes back in as the frame leaves. A
// frame to a group address, or to the bridge's own, is delivered to the
// device too, through the local-in hooks (once), and one to the bridge's own
// address only so. The bridge learns nothing, as the tests' bridges do not.
#include <atomic>
#include <map>
#include <mutex>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {
namespace {

constexpr int kNfprotoBridge = 7;
constexpr unsigned kNfBrLocalIn = 1;
constexpr unsigned kNfBrForward = 2;

constexpr uint16_t kVlanDei = 0x1000;

std::mutex g_ports_mutex;
std::map<std::string, unsigned> g_ports;  // name: its namespace
std::atomic<ReceivePath> g_receive_path{ReceivePath::linux_6_1};

uint16_t be16_at(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

}  // namespace

void bridge_add_port(const std::string& name, unsigned netns) {
  std::lock_guard<std::mutex> hold(g_ports_mutex);
  g_ports[name] = netns;
}

std::vector<std::string> bridge_remove_ports_of(unsigned netns) {
  std::lock_guard<std::mutex> hold(g_ports_mutex);
  std::vector<std::string> removed;
  for (auto p = g_ports.begin(); p != g_ports.end();) {
    if (p->second == netns) {
      removed.push_back(p->first);
      p = g_ports.erase(p);
    } else {
      ++p;
    }
  }
  return removed;
}

std::vector<std::pair<std::string, unsigned>> bridge_ports() {
  std::lock_guard<std::mutex> hold(g_ports_mutex);
  return {g_ports.begin(), g_ports.end()};
}

void set_receive_path(ReceivePath path) { g_receive_path = path; }

bool bridge_receive(const std::string& port, const std::vector<uint8_t>& frame, std::vector<uint8_t>* left_as,
                    bool* delivered) {
  if (delivered != nullptr) *delivered = false;
  std::vector<std::string> out_ports;
  unsigned netns = 0;
  {
    std::lock_guard<std::mutex> hold(g_ports_mutex);
    const auto in = g_ports.find(port);
    if (in == g_ports.end()) {
      warn("bridge: no port " + port);
      return false;
    }
    netns = in->second;
    for (const auto& p : g_ports)
      if (p.first != port) out_ports.push_back(p.first);
  }
  if (frame.size() < 14) return false;
  const bool linux_4_1 = g_receive_path == ReceivePath::linux_4_1;
  std::vector<uint8_t> data = frame;
  std::vector<uint8_t> tag;
  const uint16_t outer = be16_at(data, 12);
  if (outer == 0x8100 || outer == 0x88a8) {
    if (data.size() < (linux_4_1 ? 18u : 20u)) return false;
    tag.assign(data.begin() + 12, data.begin() + 16);
    if (linux_4_1) tag[2] = static_cast<uint8_t>(tag[2] & ~(kVlanDei >> 8));
    data.erase(data.begin() + 12, data.begin() + 16);
  }
  // The bridge itself drops frames with a multicast or zero source, and keeps
  // link-local group frames (other than STP's, with STP off) to itself.
  const bool source_multicast = (data[6] & 1) != 0;
  bool source_zero = true;
  for (int i = 6; i < 12; ++i) source_zero = source_zero && data[static_cast<size_t>(i)] == 0;
  if (source_multicast || source_zero) return false;
  // Linux 4.1 runs the local-in hooks on those; later kernels pass them up
  // without.
  const auto state = make_hook_state(port.c_str(), netns);
  const uint8_t link_local[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
  if (std::equal(link_local, link_local + 5, data.begin()) && (data[5] & 0xf0) == 0 && data[5] != 0) {
    if (linux_4_1) {
      const auto skb = make_skb(data);
      const bool in = nf_hook_slow(kNfprotoBridge, kNfBrLocalIn, skb.get(), state.get()) == kNfAccept;
      if (delivered != nullptr) *delivered = in;
    }
    return false;
  }

  const bool to_group = (data[0] & 1) != 0;
  const bool to_bridge = std::equal(kBridgeMac, kBridgeMac + 6, data.begin());
  bool came_out = false;
  for (size_t i = 0; !to_bridge && i < out_ports.size(); ++i) {
    const auto skb = make_skb(data);
    if (nf_hook_slow(kNfprotoBridge, kNfBrForward, skb.get(), state.get()) == kNfAccept) came_out = true;
  }
  if (to_group || to_bridge) {
    const auto skb = make_skb(data);
    const bool in = nf_hook_slow(kNfprotoBridge, kNfBrLocalIn, skb.get(), state.get()) == kNfAccept;
    if (delivered != nullptr) *delivered = in;
  }
  if (came_out && left_as != nullptr) {
    *left_as = data;
    left_as->insert(left_as->begin() + 12, tag.begin(), tag.end());
  }
  return came_out;
}

void reset_bridge() {
  std::lock_guard<std::mutex> hold(g_ports_mutex);
  g_ports.clear();
}

}  // namespace hostk
