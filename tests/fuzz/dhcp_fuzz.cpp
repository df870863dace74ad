// Fuzzes the snooper's DHCP parser with arbitrary frames, each held in a
// buffer of exactly its length, and feeds what it reads to one snooper state
// that lives across inputs (its memory must stay bounded). Each frame the
// parser takes must also pass the kernel filter the snooper attaches (run on
// a local datagram socket): the filter never keeps out what the parser reads.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Filter filter;
  static ctl::snoop::SnoopState state;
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
  if (e.events.size() > 1 || e.log.size() > 2) std::abort();  // a line, after one that counts those held back
  return 0;
}
