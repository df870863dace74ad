#include "ctl/snoop/snoop_state.h"

#include <algorithm>

#include "ctl/model/binding.h"

namespace ctl {
namespace snoop {
namespace {

constexpr uint32_t kInfiniteLease = 0xffffffff;
constexpr size_t kMaxRefusalKeys = 1024;

bool is_zero(const std::array<uint8_t, 4>& ip) { return ip == std::array<uint8_t, 4>{}; }

std::string named(const std::string& hostname) { return hostname.empty() ? "" : " (" + hostname + ")"; }

std::string server_text(const DhcpMessage& m) {
  return ipv4_text(m.server_id ? *m.server_id : m.ip_source) + " (" + mac_text(m.frame_source) + ")";
}

std::string lease_words(const DhcpMessage& m) {
  return *m.lease_seconds == kInfiniteLease ? "a lease that never ends"
                                            : "a lease of " + std::to_string(*m.lease_seconds) + " s";
}

template <typename Map>
void drop_oldest(Map* map, int64_t (*age)(const typename Map::mapped_type&)) {
  auto oldest = std::min_element(map->begin(), map->end(),
                                 [&](const auto& a, const auto& b) { return age(a.second) < age(b.second); });
  if (oldest != map->end()) map->erase(oldest);
}

}  // namespace

void SnoopState::rate_limited(const std::string& key, const std::string& line, int64_t now, Effect* e) {
  auto it = refusals_.find(key);
  if (it == refusals_.end()) {
    if (refusals_.size() >= kMaxRefusalKeys)
      drop_oldest(&refusals_, +[](const Refusals& r) { return r.logged; });
    it = refusals_.emplace(key, Refusals{now - kLogEverySeconds, 0}).first;
  }
  Refusals& r = it->second;
  if (now - r.logged < kLogEverySeconds) {
    ++r.since;
    return;
  }
  if (window_start_ == INT64_MIN || now - window_start_ >= kLogEverySeconds) {
    if (window_held_)
      e->log.push_back("and " + std::to_string(window_held_) + " more refused or ignored messages not logged in the "
                       "minute before, past " + std::to_string(kMaxHeldLinesPerMinute) + " lines");
    window_start_ = now;
    window_lines_ = window_held_ = 0;
  }
  if (window_lines_ >= kMaxHeldLinesPerMinute) {
    ++window_held_;
    return;
  }
  ++window_lines_;
  e->log.push_back(line + (r.since ? " (and " + std::to_string(r.since) + " more like it since the last such line)"
                                   : ""));
  r.logged = now;
  r.since = 0;
}

// A flood of fake clients, each request from a new MAC, comes here for every
// frame: the one seen longest ago goes in constant time.
void SnoopState::remember_client(const Mac& mac, const std::string& port, const std::string& hostname) {
  auto it = clients_.find(mac);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxClients) {
      clients_.erase(clients_by_age_.front());
      clients_by_age_.pop_front();
    }
    it = clients_.emplace(mac, Client{}).first;
    it->second.order = clients_by_age_.insert(clients_by_age_.end(), mac);
  } else {
    clients_by_age_.splice(clients_by_age_.end(), clients_by_age_, it->second.order);
  }
  if (it->second.port != port) it->second.port = port;
  if (!hostname.empty() && it->second.hostname != hostname) it->second.hostname = hostname;
}

void SnoopState::unbind(const Mac& mac, const char* why, Effect* e) {
  auto it = bound_.find(mac);
  if (it == bound_.end()) return;
  const Binding b{mac, it->second.ip};
  e->events.push_back(LeaseEvent{LeaseEvent::kDel, Lease{b, it->second.hostname, it->second.expires, false}});
  e->log.push_back("unbound " + binding_text(b) + named(it->second.hostname) + ": " + why);
  bound_.erase(it);
}

void SnoopState::on_ack(const DhcpMessage& m, int64_t now, Effect* e) {
  const Binding b{m.chaddr, m.yiaddr};
  // An answer to an inform (no address given), or no lease time: nothing to bind.
  if (is_zero(m.yiaddr) || !m.lease_seconds) return;
  if (!mac_warning(m.chaddr).empty() || is_control_key(b)) {
    rate_limited("chaddr " + mac_text(m.chaddr),
                 "ignored DHCPACK for " + binding_text(b) + ": " + mac_warning(m.chaddr), now, e);
    return;
  }
  const int64_t expires = *m.lease_seconds == kInfiniteLease ? kExpiryNever : now + *m.lease_seconds;
  const auto client = clients_.find(m.chaddr);
  std::string hostname = checked_hostname(m.hostname);
  if (hostname.empty() && client != clients_.end()) hostname = client->second.hostname;
  const std::string port = client != clients_.end() ? client->second.port : "";

  auto it = bound_.find(m.chaddr);
  const bool renewal = it != bound_.end() && it->second.ip == m.yiaddr;
  // The same grant seen twice (a retransmission, or the unicast and the broadcast copy).
  if (renewal && it->second.expires == expires) return;
  if (it == bound_.end()) {
    if (bound_.size() >= kMaxLeases) drop_oldest(&bound_, +[](const Bound& l) { return l.granted; });
    it = bound_.emplace(m.chaddr, Bound{}).first;
  }
  Bound& l = it->second;
  l.ip = m.yiaddr;
  l.hostname = hostname;
  l.expires = expires;
  l.granted = now;
  if (!port.empty()) l.port = port;
  // old: the MAC's lease bindings to another address give way to this one.
  e->events.push_back(LeaseEvent{LeaseEvent::kOld, Lease{b, hostname, expires, false}});
  e->log.push_back(std::string(renewal ? "renewed " : "bound ") + binding_text(b) + named(hostname) +
                   (renewal || l.port.empty() ? "" : " on " + l.port) + ", " + lease_words(m) + " from server " +
                   server_text(m));
}

Effect SnoopState::on_message(const DhcpMessage& m, const std::string& port, bool trusted, int64_t now) {
  Effect e;
  const Mac& mac = m.chaddr;
  switch (m.type) {
    case DhcpType::kOffer:
    case DhcpType::kAck:
    case DhcpType::kNak:
      if (!trusted) {
        rate_limited("server " + server_text(m) + " " + port,
                     std::string("refused ") + dhcp_type_name(m.type) + " for " + mac_text(mac) + " from server " +
                         server_text(m) + " on " + port + ": not a trusted port",
                     now, &e);
      } else if (m.type == DhcpType::kAck) {
        on_ack(m, now, &e);
      } else if (m.type == DhcpType::kNak) {
        unbind(mac, ("DHCPNAK from server " + server_text(m)).c_str(), &e);
      }
      break;
    case DhcpType::kDiscover:
    case DhcpType::kRequest:
    case DhcpType::kInform:
      remember_client(mac, port, checked_hostname(m.hostname));
      break;
    case DhcpType::kRelease:
    case DhcpType::kDecline: {
      const auto it = bound_.find(mac);
      const std::array<uint8_t, 4> ip =
          m.type == DhcpType::kRelease ? m.ciaddr : (m.requested_ip ? *m.requested_ip : std::array<uint8_t, 4>{});
      if (it == bound_.end() || it->second.ip != ip) break;
      const std::string what = std::string(dhcp_type_name(m.type)) + " of " + binding_text(Binding{mac, ip});
      if (it->second.port.empty()) {
        rate_limited("client " + mac_text(mac) + " " + port,
                     "ignored " + what + " on " + port + ": the port it was bound on is not known since the start",
                     now, &e);
      } else if (it->second.port != port) {
        rate_limited("client " + mac_text(mac) + " " + port,
                     "ignored " + what + " on " + port + ": it was bound on " + it->second.port, now, &e);
      } else {
        unbind(mac, (std::string(dhcp_type_name(m.type)) + " on " + port).c_str(), &e);
      }
      break;
    }
  }
  return e;
}

Effect SnoopState::expire(const LeaseState& leases, int64_t now) {
  Effect e;
  const auto ended = [&](const Lease& l) { return l.expires > kExpiryNever && l.expires <= now; };
  std::map<EndedKey, int64_t> told;
  for (const std::vector<Lease>* list : {&leases.leases, &leases.removed}) {
    for (const Lease& l : *list) {
      if (!ended(l)) continue;
      const EndedKey key{l.binding.mac, l.binding.ip, l.expires};
      const auto before = ended_told_.find(key);
      if (before != ended_told_.end() && now - before->second < kLogEverySeconds) {
        told.insert(*before);
        continue;
      }
      told[key] = now;
      e.events.push_back(LeaseEvent{LeaseEvent::kDel, l});
      if (list == &leases.leases) e.log.push_back("unbound " + binding_text(l.binding) + named(l.hostname) + ": its lease ended");
      const auto it = bound_.find(l.binding.mac);
      if (it != bound_.end() && it->second.ip == l.binding.ip) bound_.erase(it);
    }
  }
  ended_told_.swap(told);
  return e;
}

void SnoopState::restore(const LeaseState& leases) {
  for (const Lease& l : leases.leases) {
    if (bound_.size() >= kMaxLeases) break;
    bound_[l.binding.mac] = Bound{l.binding.ip, "", l.hostname, l.expires, 0};
  }
}

}  // namespace snoop
}  // namespace ctl
