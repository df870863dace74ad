// Fuzzes the snooper's DHCP parser with arbitrary frames, each held in a
// buffer of exactly its length, and feeds what it reads to one snooper state
// that lives across inputs (its memory must stay bounded), from a port of
// eight, trusted or not, each message type as the frame has it. Each frame the
// parser takes must also pass the kernel filter the snooper attaches (run on
// a local datagram socket): the filter never keeps out what the parser reads.
// The state's events must keep its rules, checked against a model of the
// bindings they make: a server's reply from an untrusted port, or a client's
// message whose frame source is not its chaddr, changes nothing; a binding
// keeps the port it was made on until it is removed; a release or decline
// removes only a binding of its own port.
//
// Input layout:
//   byte 0  bit 0: the frame came in on a trusted port; bits 1-3: the port
//           (port0 .. port7); bits 4-7: seconds since the last input
//   then the frame (at most 2048 bytes)
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ctl/snoop/dhcp_filter.h"
#include "ctl/snoop/dhcp_packet.h"
#include "ctl/snoop/snoop_state.h"

namespace {

constexpr size_t kMaxFrame = 2048;

struct Filter {
  int sv[2] = {-1, -1};
  Filter() {
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) std::abort();
    int size = 1 << 16;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::vector<sock_filter> code = ctl::snoop::dhcp_filter();
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) std::abort();
  }
  bool passes(const uint8_t* data, size_t len) {
    if (send(sv[0], data, len, 0) != static_cast<ssize_t>(len)) std::abort();
    uint8_t buf[kMaxFrame];
    const ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0 && static_cast<size_t>(n) != len) std::abort();  // a passed frame is kept whole
    return n >= 0;
  }
};

// The bindings the events made, and the port of each.
class Model {
 public:
  void check(const ctl::snoop::DhcpMessage& m, const std::string& port, bool trusted, const ctl::snoop::Effect& e) {
    using ctl::snoop::DhcpType;
    const bool reply = m.type == DhcpType::kOffer || m.type == DhcpType::kAck || m.type == DhcpType::kNak;
    const bool release = m.type == DhcpType::kRelease || m.type == DhcpType::kDecline;
    if (reply && !trusted && !e.events.empty()) fail("an untrusted port's reply made an event");
    if (!reply && m.frame_source != m.chaddr && !e.events.empty())
      fail("a client's message of another source made an event");
    for (const ctl::LeaseEvent& ev : e.events) {
      const auto it = bound_.find(ev.lease.binding.mac);
      switch (ev.action) {
        case ctl::LeaseEvent::kOld:
          if (ev.lease.port.empty()) fail("a binding without its port");
          if (it != bound_.end() && it->second != ev.lease.port) fail("a binding's port moved");
          // Past half its bound, the state may have pushed out old ones unseen.
          if (bound_.size() >= ctl::snoop::kMaxLeases / 2) bound_.clear();
          bound_[ev.lease.binding.mac] = ev.lease.port;
          break;
        case ctl::LeaseEvent::kDel:
          if (release && it != bound_.end() && it->second != port)
            fail("a release from another port removed a binding");
          if (it != bound_.end()) bound_.erase(it);
          break;
        default:
          fail("an event neither binds nor unbinds");
      }
    }
  }

 private:
  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
  }
  std::map<std::array<uint8_t, 6>, std::string> bound_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Filter filter;
  static ctl::snoop::SnoopState state;
  static Model model;
  static int64_t now = 1000;
  if (size < 1 || size - 1 > kMaxFrame) return 0;
  const bool trusted = data[0] & 1;
  const std::string port = "port" + std::to_string((data[0] >> 1) & 7);
  now += data[0] >> 4;
  const std::vector<uint8_t> frame(data + 1, data + size);
  ctl::snoop::DhcpMessage m;
  const ctl::snoop::ParseResult r = ctl::snoop::parse_dhcp_frame(frame.data(), frame.size(), &m);
  if (r != ctl::snoop::ParseResult::kOk) return 0;
  if (m.hostname.size() > 255) std::abort();
  if (!frame.empty() && !filter.passes(frame.data(), frame.size())) {
    std::fprintf(stderr, "the filter drops a frame the parser reads\n");
    std::abort();
  }
  const ctl::snoop::Effect e = state.on_message(m, port, trusted, now);
  // A line, after one that counts those held back, and those of the replies
  // that waited long enough (each one line or one event).
  if (e.events.size() > 1 + ctl::snoop::kMaxHeldReplies || e.log.size() > 2 + ctl::snoop::kMaxHeldReplies)
    std::abort();
  model.check(m, port, trusted, e);
  return 0;
}
