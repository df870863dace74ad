// What the snooper makes of the DHCP messages it reads. A client's message
// counts only where the frame's Ethernet source is its chaddr (a mismatch is
// logged once a minute per port, and counted), and the snooper remembers, for
// each port, the last few transactions (xid) each client asked on it.
//
// A DHCPACK that arrives on a trusted port binds only if it answers such a
// request (xid and chaddr): the request's port is the binding's port, and
// from then on only that port's requests count for the client. An ACK that
// answers a request from another port changes nothing (an attacker can forge
// the Ethernet source too); a client that really moved keeps its binding
// (the module judges MAC and address, not ports) until its lease ends. The
// server's DHCPNAK unbinds only when it answers a request from the binding's
// port and from no other; a DHCPRELEASE or DHCPDECLINE only from that port.
// A renewal marks the lease renewed (the seniority rule, lease_state.h) when
// it comes at half the lease or later since the binding was made: a client
// that asks twice in a row has not come back for its lease.
//
// A server's reply that arrives on an untrusted port never binds, and is
// logged once a minute per server, with the count of those not logged. The
// bindings themselves go through the lease state's rules (lease_state.h), as
// the lease events this returns.
//
// Every structure a frame touches is a map or a list in age order, each
// bounded, so a flood costs O(log n) a frame and bounded memory.
#ifndef ARP_FILTER_CTL_SNOOP_SNOOP_STATE_H
#define ARP_FILTER_CTL_SNOOP_SNOOP_STATE_H

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ctl/leases/lease_state.h"
#include "ctl/snoop/dhcp_packet.h"

namespace ctl {
namespace snoop {

struct Effect {
  std::vector<LeaseEvent> events;  // to apply in order
  std::vector<std::string> log;    // lines, without the line feed
};

// At most this many clients a port are remembered, and leases: a flood of
// fake clients costs bounded memory (the client seen longest ago on that
// port goes first), and pushes out no client of another port. Leases as many
// as the largest table holds, so that every binding of a module loaded with
// more than 50 can be one the snooper follows; clients are exchanges in
// flight, which a table's size does not bound.
constexpr size_t kMaxClientsPerPort = 4096;
constexpr size_t kMaxLeases = kMostBindings;
// The transactions remembered for a client on a port: a retransmission, a
// renewal and the request before it.
constexpr size_t kXidsKept = 4;
// A server's reply may be read before the request it answers (each port has
// its own socket): it waits this long for it, at most kMaxHeldReplies of them.
constexpr int64_t kHoldSeconds = 2;
constexpr size_t kMaxHeldReplies = 256;
// A refused server, or a forged release, is logged once in this many seconds;
// and of all such lines, at most kMaxHeldLinesPerMinute a minute (servers
// that forge a new address each reply would otherwise fill the log).
constexpr int64_t kLogEverySeconds = 60;
constexpr unsigned kMaxHeldLinesPerMinute = 20;

class SnoopState {
 public:
  SnoopState() = default;
  // The maps hold iterators into the age lists.
  SnoopState(const SnoopState&) = delete;
  SnoopState& operator=(const SnoopState&) = delete;
  // One message that arrived (not one the bridge sent out) on port at now
  // (seconds of the boot clock).
  Effect on_message(const DhcpMessage& m, const std::string& port, bool trusted, int64_t now);
  // The leases of the lease state (read again, since the lease script may
  // share it) that ended by now: an end event each (judged again under the
  // writers' lock), told again a minute later if the lease state still holds
  // it (it failed: the module not loaded, the lock not had). At a start, this
  // removes what ended while the snooper was stopped. The replies that waited
  // for their request too long are judged too.
  Effect expire(const LeaseState& leases, int64_t now);
  // At a start: the lease state's bound leases become known again, with the
  // port each was bound on. Where the lease state has none (the lease
  // script's, or an older file), the client's next request that the server
  // answers shows it, and until then no NAK, release or decline is taken.
  void restore(const LeaseState& leases);

  // Client messages not counted because the frame's source was not chaddr.
  uint64_t source_mismatches() const { return source_mismatches_; }

 private:
  using Mac = std::array<uint8_t, 6>;
  using Ipv4 = std::array<uint8_t, 4>;
  // The maps a flood reaches compare MACs as numbers, not byte by byte (in
  // the same order).
  static uint64_t number(const Mac& m) {
    return uint64_t{m[0]} << 40 | uint64_t{m[1]} << 32 | uint64_t{m[2]} << 24 | uint64_t{m[3]} << 16 |
           uint64_t{m[4]} << 8 | m[5];
  }
  static uint32_t number(const Ipv4& a) {
    return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
  }
  struct MacLess {
    bool operator()(const Mac& a, const Mac& b) const { return number(a) < number(b); }
  };
  // A client's last transactions on one port.
  struct Asked {
    std::array<uint32_t, kXidsKept> xids{};
    std::array<uint64_t, kXidsKept> seen{};  // the order they came in, 0: none
    std::string hostname;                    // from its last request that had one
    std::list<Mac>::iterator order;          // its place in the port's age list
  };
  struct PortClients {
    std::map<Mac, Asked, MacLess> clients;
    std::list<Mac> by_age;  // the one seen longest ago first
  };
  // Where a reply's transaction was asked.
  struct Asker {
    const std::string* port = nullptr;  // the first port that asked it; null: none
    const Asked* asked = nullptr;
    bool on_bound_port = false;  // the binding's port asked it
    bool elsewhere = false;      // a port other than the binding's asked it
    const std::string* other = nullptr;  // one such port
  };
  struct Bound {
    Ipv4 ip{};
    std::string port;  // where the request came from that bound it; empty: not known
    std::string hostname;
    int64_t expires = kExpiryUnknown;
    int64_t made = 0;            // when the binding was made (or known again)
    uint32_t lease_seconds = 0;  // the lease it was made with
    bool renewed = false;
    std::list<Mac>::iterator order;  // its place in bound_by_grant_
  };
  // What a rate-limited line is about: a server on a port, a client, a port.
  struct RefusalKey {
    enum Kind : uint8_t { kServer, kSource, kClient, kAnsweredAck, kAnsweredNak, kUnanswered, kChaddr };
    RefusalKey(Kind k, const Mac& m, const Ipv4& a, const std::string* p)
        : kind(k), mac(number(m)), ip(number(a)), port(p) {}
    Kind kind;
    uint64_t mac;
    uint32_t ip;
    const std::string* port;  // port_name's, or null
    bool operator<(const RefusalKey& o) const {
      if (kind != o.kind) return kind < o.kind;
      if (mac != o.mac) return mac < o.mac;
      if (ip != o.ip) return ip < o.ip;
      return std::less<const std::string*>()(port, o.port);
    }
  };
  struct Refusals {
    int64_t logged = 0;
    unsigned since = 0;  // not logged since
    std::list<RefusalKey>::iterator order;
  };
  using HeldKey = std::pair<Mac, uint32_t>;  // chaddr, xid
  struct Held {
    DhcpMessage m;
    int64_t at;
    std::list<HeldKey>::iterator order;  // its place in held_by_age_
  };

  void on_client(const DhcpMessage& m, const std::string& port, int64_t now, Effect* e);
  void on_reply(const DhcpMessage& m, int64_t at, bool final, int64_t now, Effect* e);
  void on_ack(const DhcpMessage& m, const Asker& asker, int64_t at, int64_t now, Effect* e);
  void on_nak(const DhcpMessage& m, const Asker& asker, int64_t now, Effect* e);
  Asker find_asker(const Mac& mac, uint32_t xid, const std::string* bound_port) const;
  void hold(const DhcpMessage& m, int64_t at);
  void drop_held(int64_t now, Effect* e);
  Held take_held(std::map<HeldKey, Held>::iterator it);
  void unbind(const Mac& mac, const char* why, Effect* e);
  Bound& bind(const Mac& mac);
  // Whether a line for key is due (at most once a minute), and then what
  // follows it: the count held back. The caller makes the line only then.
  std::optional<std::string> line_due(const RefusalKey& key, int64_t now, Effect* e);
  void remember_request(const DhcpMessage& m, const std::string& port);
  // The port's name as ports_ keeps it, the same pointer for the same name.
  const std::string* port_name(const std::string& port);

  std::map<std::string, PortClients> ports_;
  uint64_t seen_ = 0;
  std::map<Mac, Bound, MacLess> bound_;
  std::list<Mac> bound_by_grant_;  // the one granted longest ago first
  std::map<HeldKey, Held> held_;
  std::list<HeldKey> held_by_age_;
  std::map<RefusalKey, Refusals> refusals_;
  std::list<RefusalKey> refusals_by_use_;  // the one used longest ago first
  int64_t window_start_ = INT64_MIN;
  unsigned window_lines_ = 0, window_held_ = 0;
  uint64_t source_mismatches_ = 0;
  // The ended leases told, and when: only those the lease state still holds.
  using EndedKey = std::tuple<Mac, Ipv4, int64_t>;  // MAC, IPv4, expiry
  std::map<EndedKey, int64_t> ended_told_;
};

}  // namespace snoop
}  // namespace ctl

#endif
