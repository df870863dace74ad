// Network namespaces as they come and go, and the netdevice notifiers that
// hear of it. A namespace has its loopback device; its end unregisters its
// bridge ports first, then the loopback (a namespace's last device), and only
// then frees its number, which the next namespace made gets again: the lowest
// free one, as the kernel gives inode numbers.
#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {

std::vector<std::string> bridge_remove_ports_of(unsigned netns);
std::vector<std::pair<std::string, unsigned>> bridge_ports();

namespace {

// Notifiers are called under it, as the kernel calls them under the RTNL.
std::recursive_mutex g_rtnl;
std::set<unsigned> g_nets;
std::vector<netdev_notifier> g_notifiers;

void notify(const std::vector<netdev_notifier>& to, const netdev_event& e) {
  for (netdev_notifier n : to) n(&e);
}

}  // namespace

unsigned net_create() {
  std::lock_guard<std::recursive_mutex> rtnl(g_rtnl);
  unsigned inum = kInitNetInum + 1;
  while (g_nets.count(inum) != 0) ++inum;
  g_nets.insert(inum);
  return inum;
}

void net_destroy(unsigned inum) {
  std::lock_guard<std::recursive_mutex> rtnl(g_rtnl);
  if (g_nets.erase(inum) == 0) {
    warn("net_destroy: no namespace " + std::to_string(inum));
    return;
  }
  for (const std::string& port : bridge_remove_ports_of(inum))
    notify(g_notifiers, netdev_event{kNetdevUnregister, port.c_str(), inum, false});
  notify(g_notifiers, netdev_event{kNetdevUnregister, "lo", inum, true});
}

int register_netdevice_notifier(netdev_notifier notifier) {
  std::lock_guard<std::recursive_mutex> rtnl(g_rtnl);
  g_notifiers.push_back(notifier);
  return 0;
}

void unregister_netdevice_notifier(netdev_notifier notifier) {
  std::lock_guard<std::recursive_mutex> rtnl(g_rtnl);
  const auto at = std::find(g_notifiers.begin(), g_notifiers.end(), notifier);
  if (at == g_notifiers.end()) return;
  g_notifiers.erase(at);
  // The kernel tells a notifier that goes of every device as if it went.
  std::set<unsigned> nets = g_nets;
  nets.insert(kInitNetInum);
  for (const auto& port : bridge_ports())
    notify({notifier}, netdev_event{kNetdevUnregister, port.first.c_str(), port.second, false});
  for (unsigned net : nets) notify({notifier}, netdev_event{kNetdevUnregister, "lo", net, true});
}

void reset_netns() {
  std::lock_guard<std::recursive_mutex> rtnl(g_rtnl);
  g_nets.clear();
  g_notifiers.clear();
}

}  // namespace hostk
