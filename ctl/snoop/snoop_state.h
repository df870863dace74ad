// What the snooper makes of the DHCP messages it reads: a DHCPACK that
// arrives on a trusted port binds the client's hardware address to the
// address it was given, for the lease's time; a later one extends it. The
// server's DHCPNAK for the client removes it, and so does the client's
// DHCPRELEASE or DHCPDECLINE from the port the client was on when it was
// bound (a forged one from another port changes nothing); a lease not
// renewed ends. A server's reply that arrives on an untrusted port never
// binds, and is logged once a minute per server, with the count of those
// not logged. The bindings themselves go through the lease state's rules
// (lease_state.h), as the lease events this returns.
#ifndef ARP_FILTER_CTL_SNOOP_SNOOP_STATE_H
#define ARP_FILTER_CTL_SNOOP_SNOOP_STATE_H

#include <array>
#include <climits>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ctl/leases/lease_state.h"
#include "ctl/snoop/dhcp_packet.h"

namespace ctl {
namespace snoop {

struct Effect {
  std::vector<LeaseEvent> events;  // to apply in order
  std::vector<std::string> log;    // lines, without the line feed
};

// At most this many clients and leases are remembered: a flood of fake
// clients costs bounded memory (the oldest client seen goes first). Leases
// as many as the largest table holds, so that every binding of a module
// loaded with more than 50 can be one the snooper follows; clients are
// exchanges in flight, which a table's size does not bound.
constexpr size_t kMaxClients = 4096;
constexpr size_t kMaxLeases = kMostBindings;
// A refused server, or a forged release, is logged once in this many seconds;
// and of all such lines, at most kMaxHeldLinesPerMinute a minute (servers
// that forge a new address each reply would otherwise fill the log).
constexpr int64_t kLogEverySeconds = 60;
constexpr unsigned kMaxHeldLinesPerMinute = 20;

class SnoopState {
 public:
  SnoopState() = default;
  // clients_ holds iterators into clients_by_age_.
  SnoopState(const SnoopState&) = delete;
  SnoopState& operator=(const SnoopState&) = delete;
  // One message that arrived (not one the bridge sent out) on port at now
  // (seconds since the epoch).
  Effect on_message(const DhcpMessage& m, const std::string& port, bool trusted, int64_t now);
  // The leases of the lease state (read again, since the lease script may
  // share it) that ended by now: a del each, told again a minute later if
  // the lease state still holds it (the del failed: the module not loaded,
  // the lock not had). At a start, this removes what ended while the snooper
  // was stopped.
  Effect expire(const LeaseState& leases, int64_t now);
  // At a start: the lease state's bound leases become known again (the port
  // they were bound on is not: a release is taken again once the client's
  // next request shows it).
  void restore(const LeaseState& leases);

 private:
  using Mac = std::array<uint8_t, 6>;
  struct Client {
    std::string port;  // where its last request came from
    std::string hostname;
    std::list<Mac>::iterator order;  // its place in clients_by_age_
  };
  struct Bound {
    std::array<uint8_t, 4> ip{};
    std::string port;  // where the client was when bound; empty: not known
    std::string hostname;
    int64_t expires = kExpiryUnknown;
    int64_t granted = 0;
  };
  struct Refusals {
    int64_t logged = 0;
    unsigned since = 0;  // not logged since
  };

  void on_ack(const DhcpMessage& m, int64_t now, Effect* e);
  void unbind(const Mac& mac, const char* why, Effect* e);
  // Logs line for key at most once a minute, with the count held back.
  void rate_limited(const std::string& key, const std::string& line, int64_t now, Effect* e);
  void remember_client(const Mac& mac, const std::string& port, const std::string& hostname);

  std::map<Mac, Client> clients_;
  std::list<Mac> clients_by_age_;  // the one seen longest ago first
  std::map<Mac, Bound> bound_;
  std::map<std::string, Refusals> refusals_;
  int64_t window_start_ = INT64_MIN;
  unsigned window_lines_ = 0, window_held_ = 0;
  // The ended leases told, and when: only those the lease state still holds.
  using EndedKey = std::tuple<Mac, std::array<uint8_t, 4>, int64_t>;  // MAC, IPv4, expiry
  std::map<EndedKey, int64_t> ended_told_;
};

}  // namespace snoop
}  // namespace ctl

#endif
