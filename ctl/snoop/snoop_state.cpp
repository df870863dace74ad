#include "ctl/snoop/snoop_state.h"

#include <string_view>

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

// A log line from its parts: one call, not a string made for each "+".
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string line;
  for (const std::string_view p : parts) line.append(p);
  return line;
}

bool is_reply(DhcpType t) { return t == DhcpType::kOffer || t == DhcpType::kAck || t == DhcpType::kNak; }

}  // namespace

// The keys live in an age list too: a flood of new keys pushes out the one
// used longest ago in constant time, with no scan.
std::optional<std::string> SnoopState::line_due(const RefusalKey& key, int64_t now, Effect* e) {
  auto it = refusals_.lower_bound(key);
  if (it == refusals_.end() || key < it->first) {
    it = refusals_.emplace_hint(it, key, Refusals{now - kLogEverySeconds, 0, {}});
    it->second.order = refusals_by_use_.insert(refusals_by_use_.end(), key);
    if (refusals_.size() > kMaxRefusalKeys) {
      refusals_.erase(refusals_by_use_.front());
      refusals_by_use_.pop_front();
    }
  } else {
    refusals_by_use_.splice(refusals_by_use_.end(), refusals_by_use_, it->second.order);
  }
  Refusals& r = it->second;
  if (now - r.logged < kLogEverySeconds) {
    ++r.since;
    return std::nullopt;
  }
  if (window_start_ == INT64_MIN || now - window_start_ >= kLogEverySeconds) {
    if (window_held_)
      e->log.push_back(joined({"and ", std::to_string(window_held_),
                               " more refused or ignored messages not logged in the minute before, past ",
                               std::to_string(kMaxHeldLinesPerMinute), " lines"}));
    window_start_ = now;
    window_lines_ = window_held_ = 0;
  }
  if (window_lines_ >= kMaxHeldLinesPerMinute) {
    ++window_held_;
    return std::nullopt;
  }
  ++window_lines_;
  std::string more = r.since ? " (and " + std::to_string(r.since) + " more like it since the last such line)" : "";
  r.logged = now;
  r.since = 0;
  return more;
}

const std::string* SnoopState::port_name(const std::string& port) { return &ports_.try_emplace(port).first->first; }

// A flood of fake clients on a port comes here for every frame: the one seen
// longest ago on that port goes, in constant time.
void SnoopState::remember_request(const DhcpMessage& m, const std::string& port) {
  PortClients& p = ports_[port];
  auto it = p.clients.lower_bound(m.chaddr);
  if (it == p.clients.end() || it->first != m.chaddr) {
    it = p.clients.emplace_hint(it, m.chaddr, Asked{});
    it->second.order = p.by_age.insert(p.by_age.end(), m.chaddr);
    if (p.clients.size() > kMaxClientsPerPort) {
      p.clients.erase(p.by_age.front());
      p.by_age.pop_front();
    }
  } else {
    p.by_age.splice(p.by_age.end(), p.by_age, it->second.order);
  }
  Asked& a = it->second;
  size_t slot = 0;
  for (size_t i = 0; i < kXidsKept; ++i) {
    if (a.seen[i] && a.xids[i] == m.xid) {
      slot = kXidsKept;  // a retransmission: it keeps its first place
      break;
    }
    if (a.seen[i] < a.seen[slot]) slot = i;
  }
  if (slot < kXidsKept) {
    a.xids[slot] = m.xid;
    a.seen[slot] = ++seen_;
  }
  const std::string hostname = checked_hostname(m.hostname);
  if (!hostname.empty()) a.hostname = hostname;
}

SnoopState::Asker SnoopState::find_asker(const Mac& mac, uint32_t xid, const std::string* bound_port) const {
  Asker found;
  uint64_t first = 0;
  for (const auto& p : ports_) {
    const auto c = p.second.clients.find(mac);
    if (c == p.second.clients.end()) continue;
    for (size_t i = 0; i < kXidsKept; ++i) {
      if (!c->second.seen[i] || c->second.xids[i] != xid) continue;
      const bool on_bound = bound_port && p.first == *bound_port;
      if (on_bound) {
        found.on_bound_port = true;
      } else if (bound_port) {
        found.elsewhere = true;
        found.other = &p.first;
      }
      // The binding's port first, else the port that asked first.
      if (!found.port || on_bound || (!found.on_bound_port && c->second.seen[i] < first)) {
        found.port = &p.first;
        found.asked = &c->second;
        first = c->second.seen[i];
      }
    }
  }
  return found;
}

SnoopState::Bound& SnoopState::bind(const Mac& mac) {
  auto it = bound_.find(mac);
  if (it == bound_.end()) {
    if (bound_.size() >= kMaxLeases) {
      bound_.erase(bound_by_grant_.front());
      bound_by_grant_.pop_front();
    }
    it = bound_.emplace(mac, Bound{}).first;
    it->second.order = bound_by_grant_.insert(bound_by_grant_.end(), mac);
  } else {
    bound_by_grant_.splice(bound_by_grant_.end(), bound_by_grant_, it->second.order);
  }
  return it->second;
}

void SnoopState::unbind(const Mac& mac, const char* why, Effect* e) {
  auto it = bound_.find(mac);
  if (it == bound_.end()) return;
  const Binding b{mac, it->second.ip};
  e->events.push_back(LeaseEvent{LeaseEvent::kDel, Lease{b, it->second.hostname, it->second.expires, false}});
  e->log.push_back(joined({"unbound ", binding_text(b), named(it->second.hostname), ": ", why}));
  bound_by_grant_.erase(it->second.order);
  bound_.erase(it);
}

void SnoopState::on_ack(const DhcpMessage& m, const Asker& asker, int64_t at, int64_t now, Effect* e) {
  const Binding b{m.chaddr, m.yiaddr};
  const auto it = bound_.find(m.chaddr);
  const bool known = it != bound_.end();
  if (known && !it->second.port.empty() && !asker.on_bound_port) {
    if (const auto more = line_due(RefusalKey{RefusalKey::kAnsweredAck, m.chaddr, {}, asker.port}, now, e))
      e->log.push_back(joined({"ignored DHCPACK for ", binding_text(b), ": it answers a request on ", *asker.port,
                               ", and the binding was made on ", it->second.port, *more}));
    return;
  }
  const int64_t expires = *m.lease_seconds == kInfiniteLease ? kExpiryNever : at + *m.lease_seconds;
  std::string hostname = checked_hostname(m.hostname);
  if (hostname.empty()) hostname = asker.asked->hostname;
  const bool renewal = known && it->second.ip == m.yiaddr;
  // The same grant seen twice (a retransmission, or the unicast and the broadcast copy).
  if (renewal && it->second.expires == expires) return;
  Bound& l = bind(m.chaddr);
  if (!renewal) {
    l.ip = m.yiaddr;
    l.port = *asker.port;
    l.made = at;
    l.lease_seconds = *m.lease_seconds;
    l.renewed = false;
  } else if (l.lease_seconds == 0) {
    // Known again since a start: its port where the lease state had none,
    // and the half of its lease, count from this grant.
    if (l.port.empty()) l.port = *asker.port;
    l.made = at;
    l.lease_seconds = *m.lease_seconds;
  } else if (expires != kExpiryNever && at - l.made >= l.lease_seconds / 2) {
    // Half the lease it was made with, by the ACKs' times: a client asking
    // again at once has not come back for it.
    l.renewed = true;
  }
  l.hostname = hostname;
  l.expires = expires;
  // old: the MAC's lease bindings to another address give way to this one.
  e->events.push_back(LeaseEvent{LeaseEvent::kOld, Lease{b, hostname, expires, l.renewed, l.port}, true});
  e->log.push_back(joined({renewal ? "renewed " : "bound ", binding_text(b), named(hostname), renewal ? "" : " on ",
                           renewal ? "" : l.port, ", ", lease_words(m), " from server ", server_text(m)}));
}

void SnoopState::on_nak(const DhcpMessage& m, const Asker& asker, int64_t now, Effect* e) {
  const auto it = bound_.find(m.chaddr);
  if (it == bound_.end()) return;
  const std::string& bound_port = it->second.port;
  // Which of two the server refused cannot be told: the binding stays.
  if (!bound_port.empty() && asker.on_bound_port && !asker.elsewhere) {
    unbind(m.chaddr, ("DHCPNAK from server " + server_text(m)).c_str(), e);
    return;
  }
  const auto more = line_due(RefusalKey{RefusalKey::kAnsweredNak, m.chaddr, {}, asker.port}, now, e);
  if (!more) return;
  const std::string what = binding_text(Binding{m.chaddr, it->second.ip});
  if (bound_port.empty())
    e->log.push_back(
        joined({"ignored DHCPNAK for ", what, ": the port it was bound on is not known since the start", *more}));
  else if (!asker.on_bound_port)
    e->log.push_back(joined({"ignored DHCPNAK for ", what, ": it answers a request on ", *asker.port,
                             ", and the binding was made on ", bound_port, *more}));
  else
    e->log.push_back(joined({"ignored DHCPNAK for ", what, ": its transaction was asked on ", bound_port, " and on ",
                             *asker.other, " too", *more}));
}

// A reply may be read before the request it answers, or before the binding's
// port's copy of its transaction: it waits for it, and is judged on what is
// known once it waited long enough (final).
void SnoopState::on_reply(const DhcpMessage& m, int64_t at, bool final, int64_t now, Effect* e) {
  if (m.type == DhcpType::kOffer) return;
  const auto bound = bound_.find(m.chaddr);
  if (m.type == DhcpType::kAck) {
    // An answer to an inform (no address given), or no lease time: nothing to bind.
    if (is_zero(m.yiaddr) || !m.lease_seconds) return;
    const Binding b{m.chaddr, m.yiaddr};
    if (!mac_warning(m.chaddr).empty() || is_control_key(b)) {
      if (const auto more = line_due(RefusalKey{RefusalKey::kChaddr, m.chaddr, {}, nullptr}, now, e))
        e->log.push_back(joined({"ignored DHCPACK for ", binding_text(b), ": ", mac_warning(m.chaddr), *more}));
      return;
    }
  } else if (bound == bound_.end()) {
    return;  // a NAK for a client not bound
  }
  const bool port_known = bound != bound_.end() && !bound->second.port.empty();
  const Asker asker = find_asker(m.chaddr, m.xid, port_known ? &bound->second.port : nullptr);
  const bool waits = !asker.port || (port_known && !asker.on_bound_port);
  if (!final && waits) {
    hold(m, at);
    return;
  }
  // The binding changed while it waited (removed, or made anew): it is news of
  // a binding that is no more.
  if (final && !waits) return;
  if (!asker.port) {
    const Ipv4 ip = m.type == DhcpType::kAck ? m.yiaddr : bound->second.ip;
    if (const auto more = line_due(RefusalKey{RefusalKey::kUnanswered, m.chaddr, {}, nullptr}, now, e))
      e->log.push_back(joined({"ignored ", dhcp_type_name(m.type), " for ", binding_text(Binding{m.chaddr, ip}),
                               ": it answers no request seen", *more}));
    return;
  }
  if (m.type == DhcpType::kAck)
    on_ack(m, asker, at, now, e);
  else
    on_nak(m, asker, now, e);
}

void SnoopState::hold(const DhcpMessage& m, int64_t at) {
  const HeldKey key{m.chaddr, m.xid};
  if (held_.count(key)) return;  // a copy of one held already
  if (held_.size() >= kMaxHeldReplies) take_held(held_.find(held_by_age_.front()));
  held_.emplace(key, Held{m, at, held_by_age_.insert(held_by_age_.end(), key)});
}

SnoopState::Held SnoopState::take_held(std::map<HeldKey, Held>::iterator it) {
  const Held held = it->second;
  held_by_age_.erase(held.order);
  held_.erase(it);
  return held;
}

void SnoopState::drop_held(int64_t now, Effect* e) {
  while (!held_by_age_.empty()) {
    const auto it = held_.find(held_by_age_.front());
    if (now - it->second.at <= kHoldSeconds) return;
    const Held held = take_held(it);
    on_reply(held.m, held.at, true, now, e);
  }
}

void SnoopState::on_client(const DhcpMessage& m, const std::string& port, int64_t now, Effect* e) {
  if (m.frame_source != m.chaddr) {
    ++source_mismatches_;
    if (const auto more = line_due(RefusalKey{RefusalKey::kSource, {}, {}, port_name(port)}, now, e))
      e->log.push_back(joined({"ignored ", dhcp_type_name(m.type), " for ", mac_text(m.chaddr), " on ", port,
                               ": the frame's source is ", mac_text(m.frame_source), *more}));
    return;
  }
  switch (m.type) {
    case DhcpType::kDiscover:
    case DhcpType::kRequest:
    case DhcpType::kInform: {
      remember_request(m, port);
      // A reply read before its request (another port's socket) is taken now.
      const auto h = held_.find(HeldKey{m.chaddr, m.xid});
      if (h != held_.end()) {
        const Held held = take_held(h);
        on_reply(held.m, held.at, false, now, e);
      }
      break;
    }
    case DhcpType::kRelease:
    case DhcpType::kDecline: {
      const auto it = bound_.find(m.chaddr);
      const Ipv4 ip = m.type == DhcpType::kRelease ? m.ciaddr : (m.requested_ip ? *m.requested_ip : Ipv4{});
      if (it == bound_.end() || it->second.ip != ip) break;
      if (it->second.port == port) {
        unbind(m.chaddr, joined({dhcp_type_name(m.type), " on ", port}).c_str(), e);
      } else if (const auto more = line_due(RefusalKey{RefusalKey::kClient, m.chaddr, {}, port_name(port)}, now, e)) {
        e->log.push_back(joined(
            {"ignored ", dhcp_type_name(m.type), " of ", binding_text(Binding{m.chaddr, ip}), " on ", port, ": ",
             it->second.port.empty() ? "the port it was bound on is not known since the start" : "it was bound on ",
             it->second.port, *more}));
      }
      break;
    }
    default:
      break;
  }
}

Effect SnoopState::on_message(const DhcpMessage& m, const std::string& port, bool trusted, int64_t now) {
  Effect e;
  drop_held(now, &e);
  if (!is_reply(m.type)) {
    on_client(m, port, now, &e);
  } else if (!trusted) {
    const RefusalKey key{RefusalKey::kServer, m.frame_source, m.server_id ? *m.server_id : m.ip_source,
                         port_name(port)};
    if (const auto more = line_due(key, now, &e))
      e.log.push_back(joined({"refused ", dhcp_type_name(m.type), " for ", mac_text(m.chaddr), " from server ",
                              server_text(m), " on ", port, ": not a trusted port", *more}));
  } else {
    on_reply(m, now, false, now, &e);
  }
  return e;
}

Effect SnoopState::expire(const LeaseState& leases, int64_t now) {
  Effect e;
  drop_held(now, &e);
  const auto ended = [&](const Lease& l) { return lease_ended(l, now); };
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
      // Judged again under the writers' lock: a renewal the lease script
      // wrote since this read stands.
      e.events.push_back(LeaseEvent{LeaseEvent::kEnd, l});
      if (list == &leases.leases)
        e.log.push_back(joined({"unbound ", binding_text(l.binding), named(l.hostname), ": its lease ended"}));
      const auto it = bound_.find(l.binding.mac);
      if (it != bound_.end() && it->second.ip == l.binding.ip) {
        bound_by_grant_.erase(it->second.order);
        bound_.erase(it);
      }
    }
  }
  ended_told_.swap(told);
  return e;
}

void SnoopState::restore(const LeaseState& leases) {
  for (const Lease& l : leases.leases) {
    if (bound_.size() >= kMaxLeases) break;
    Bound& b = bind(l.binding.mac);
    const auto order = b.order;
    // Its lease time is not known: a renewal counts from the next grant's half.
    b = Bound{l.binding.ip, l.port, l.hostname, l.expires, 0, 0, l.renewed, order};
  }
}

}  // namespace snoop
}  // namespace ctl
