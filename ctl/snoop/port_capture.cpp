#include "ctl/snoop/port_capture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ctl/snoop/dhcp_filter.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23  // older C libraries' headers lack it
#endif

namespace ctl {
namespace snoop {
namespace {

// Room for a second of DHCP bursts at thousands a second.
constexpr int kReceiveBuffer = 1 << 20;

}  // namespace

bool bridge_ports(const std::string& sys_net, const std::string& bridge, std::vector<std::string>* ports) {
  ports->clear();
  DIR* dir = opendir((sys_net + "/" + bridge + "/brif").c_str());
  if (!dir) return false;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ports->push_back(name);
  }
  closedir(dir);
  std::sort(ports->begin(), ports->end());
  return true;
}

void PortSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ifindex_ = 0;
}

long PortSocket::open(const std::string& name) {
  ifindex_ = static_cast<int>(if_nametoindex(name.c_str()));
  if (ifindex_ == 0) return -errno;
  // No protocol yet: the socket takes no frame before its filter is on.
  fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return -errno;
  std::vector<sock_filter> code = dhcp_filter();
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  int size = kReceiveBuffer;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = ifindex_;
  if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
    const long err = -errno;
    close();
    return err;
  }
  // Outgoing copies kept from the socket before the filter runs, where the
  // kernel can (4.20 on); the filter drops them on older ones.
  int on = 1;
  if (setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) < 0 && errno != ENOPROTOOPT) {
    const long err = -errno;
    close();
    return err;
  }
  return 0;
}

long PortSocket::receive(std::vector<uint8_t>* buffer, size_t* length) {
  if (buffer->size() < kFrameBuffer) buffer->resize(kFrameBuffer);
  *length = 0;
  for (;;) {
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer->data(), kFrameBuffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    }
    // The bridge's copy out of this port (the filter drops them; kept as the
    // parser's own guard): seen already where it came in.
    if (from.sll_pkttype != PACKET_OUTGOING) *length = std::min(static_cast<size_t>(n), kFrameBuffer);
    return 1;
  }
}

bool DropReport::add(uint64_t dropped, int64_t now, uint64_t* to_tell) {
  untold_ += dropped;
  if (untold_ == 0 || (told_ && now - told_at_ < kEverySeconds)) return false;
  *to_tell = untold_;
  untold_ = 0;
  told_ = true;
  told_at_ = now;
  return true;
}

bool PortSocket::drops_to_tell(int64_t now, uint64_t* dropped) {
  uint64_t received = 0, d = 0;
  return drops_.add(statistics(&received, &d) ? d : 0, now, dropped);
}

bool PortSocket::statistics(uint64_t* received, uint64_t* dropped) {
  tpacket_stats st{};
  socklen_t len = sizeof st;
  if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) < 0) return false;
  // tp_packets counts the dropped ones too.
  *received = st.tp_packets;
  *dropped = st.tp_drops;
  return true;
}

}  // namespace snoop
}  // namespace ctl
