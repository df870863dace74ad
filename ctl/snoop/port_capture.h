// The DHCP frames that arrive on each port of a bridge: one packet socket
// (AF_PACKET) a port, bound to it, with the DHCP filter attached before it
// takes any frame. A reply the bridge forwards from port to port never
// reaches the bridge's own device, so the ports are watched, not the bridge;
// frames the bridge sends out of a port are left aside (each is seen where
// it came in).
#ifndef ARP_FILTER_CTL_SNOOP_PORT_CAPTURE_H
#define ARP_FILTER_CTL_SNOOP_PORT_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ctl {
namespace snoop {

// The names of the bridge's ports (the directory /sys/class/net/BRIDGE/brif),
// sorted; false when the bridge is not there.
bool bridge_ports(const std::string& sys_net, const std::string& bridge, std::vector<std::string>* ports);

// A frame's largest read: larger frames are cut, and the parser says so.
constexpr size_t kFrameBuffer = 65536;

// The frames a socket dropped, told at most once a minute with all dropped
// since the last line: a flood on a port would otherwise say so every second.
class DropReport {
 public:
  static constexpr int64_t kEverySeconds = 60;
  // Adds dropped (at now, in seconds); true with *to_tell set when a line is due.
  bool add(uint64_t dropped, int64_t now, uint64_t* to_tell);

 private:
  uint64_t untold_ = 0;
  bool told_ = false;
  int64_t told_at_ = 0;
};

class PortSocket {
 public:
  PortSocket() = default;
  PortSocket(const PortSocket&) = delete;
  PortSocket& operator=(const PortSocket&) = delete;
  PortSocket(PortSocket&& o) noexcept : fd_(o.fd_), ifindex_(o.ifindex_), drops_(o.drops_) { o.fd_ = -1; }
  ~PortSocket() { close(); }
  void close();
  // Opens the socket on the interface name: 0, or -errno.
  long open(const std::string& name);
  int fd() const { return fd_; }
  int ifindex() const { return ifindex_; }
  // The next frame into buffer (made kFrameBuffer bytes long once; a longer
  // frame is cut), its length in *length: 1 when one was read (length 0 when
  // the bridge sent it out of this port), 0 when none is waiting, -errno on
  // an error.
  long receive(std::vector<uint8_t>* buffer, size_t* length);
  // The frames the socket took and those it dropped for want of room, since
  // the last call (PACKET_STATISTICS, which counts from zero again).
  bool statistics(uint64_t* received, uint64_t* dropped);
  // The frames dropped, when a line about them is due (DropReport).
  bool drops_to_tell(int64_t now, uint64_t* dropped);

 private:
  int fd_ = -1;
  int ifindex_ = 0;
  DropReport drops_;
};

}  // namespace snoop
}  // namespace ctl

#endif
