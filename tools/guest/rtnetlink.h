// rtnetlink, just enough to make a bridge and veth pairs, enslave and raise
// links, and remove them: shared by the programs that run inside the test VM
// (the scenario runner's kernel target, the soak, the forwarding benchmark).
#ifndef ARP_FILTER_GUEST_RTNETLINK_H
#define ARP_FILTER_GUEST_RTNETLINK_H

#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace guest {

// Builds one link request at a time in a byte buffer, sends it on a NETLINK_ROUTE socket and
// blocks until the kernel answers it. Each operation starts a Message, whose constructor lays down
// the netlink header and an ifinfomsg, appends attributes, and passes it to transact, which stamps
// the length and sequence number and returns the error code of the matching reply. open_here must
// succeed first: until then the descriptor is -1 and send fails. The object owns that descriptor,
// so it cannot be copied.
class Rtnetlink {
 public:
  Rtnetlink() = default;
  ~Rtnetlink() { close_fd(); }
  Rtnetlink(const Rtnetlink&) = delete;
  Rtnetlink& operator=(const Rtnetlink&) = delete;

  // The socket belongs to the network namespace of the caller at this moment.
  // False with errno set when it cannot be made.
  bool open_here() {
    close_fd();
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    return fd_ >= 0;
  }

  // The veth pair name/peer_name, the peer made in the namespace netns_fd
  // (-1: the socket's own). Each call: 0 or the kernel's negative errno.
  int add_veth(const std::string& name, const std::string& peer_name, int netns_fd = -1) {
    // NLM_F_EXCL makes a name that is already taken fail with -EEXIST instead of changing the
    // existing link.
    Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    m.add_string(IFLA_IFNAME, name);
    const size_t info = m.begin(IFLA_LINKINFO);
    m.add_string(IFLA_INFO_KIND, "veth");
    const size_t data = m.begin(IFLA_INFO_DATA);
    const size_t peer = m.begin(VETH_INFO_PEER);
    // VETH_INFO_PEER holds a bare ifinfomsg ahead of the peer's attributes, so this must directly
    // follow its begin().
    m.add_ifinfo();
    m.add_string(IFLA_IFNAME, peer_name);
    if (netns_fd >= 0) m.add_u32(IFLA_NET_NS_FD, static_cast<uint32_t>(netns_fd));
    m.end(peer);
    m.end(data);
    m.end(info);
    return transact(m);
  }

  int add_bridge(const std::string& name) {
    Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    m.add_string(IFLA_IFNAME, name);
    const size_t info = m.begin(IFLA_LINKINFO);
    m.add_string(IFLA_INFO_KIND, "bridge");
    m.end(info);
    return transact(m);
  }

  int set_master(const std::string& name, int master_index) {
    Message m(RTM_NEWLINK, 0);
    m.add_string(IFLA_IFNAME, name);
    m.add_u32(IFLA_MASTER, static_cast<uint32_t>(master_index));
    return transact(m);
  }

  int set_up(const std::string& name) {
    // The second IFF_UP is the change mask: the link's other flags keep their values.
    Message m(RTM_NEWLINK, 0, IFF_UP, IFF_UP);
    m.add_string(IFLA_IFNAME, name);
    return transact(m);
  }

  int remove(const std::string& name) {
    Message m(RTM_DELLINK, 0);
    m.add_string(IFLA_IFNAME, name);
    return transact(m);
  }

 private:
  class Message {
   public:
    Message(uint16_t type, uint16_t flags, unsigned ifi_flags = 0, unsigned ifi_change = 0) {
      nlmsghdr h{};
      h.nlmsg_type = type;
      // NLM_F_ACK asks for an answer on success too; without it transact would wait forever after
      // a request that worked.
      h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
      append(&h, sizeof h);
      add_ifinfo(ifi_flags, ifi_change);
    }
    void add_ifinfo(unsigned flags = 0, unsigned change = 0) {
      ifinfomsg ifi{};
      ifi.ifi_family = AF_UNSPEC;
      ifi.ifi_flags = flags;
      ifi.ifi_change = change;
      append(&ifi, sizeof ifi);
    }
    void add(uint16_t type, const void* data, size_t len) {
      rtattr a{};
      a.rta_type = type;
      // The length covers header and payload but not the padding: "veth" with its NUL is 5 bytes,
      // so rta_len is 9 while the attribute takes up 12.
      a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
      append(&a, sizeof a);
      append(data, len);
      pad();
    }
    void add_string(uint16_t type, const std::string& s) { add(type, s.c_str(), s.size() + 1); }
    void add_u32(uint16_t type, uint32_t v) { add(type, &v, sizeof v); }
    // Opens a nested attribute and returns its offset, not a pointer, because later appends may
    // reallocate the buffer.
    size_t begin(uint16_t type) {
      const size_t at = bytes_.size();
      add(type, nullptr, 0);
      return at;
    }
    void end(size_t at) {
      const uint16_t len = static_cast<uint16_t>(bytes_.size() - at);
      // rta_len is the first field of rtattr, so these two bytes replace the length that begin()
      // wrote with one that spans everything added since.
      std::memcpy(&bytes_[at], &len, sizeof len);
    }
    std::vector<char>& finish(uint32_t seq) {
      nlmsghdr h;
      std::memcpy(&h, bytes_.data(), sizeof h);
      h.nlmsg_len = static_cast<uint32_t>(bytes_.size());
      h.nlmsg_seq = seq;
      std::memcpy(bytes_.data(), &h, sizeof h);
      return bytes_;
    }

   private:
    void append(const void* data, size_t len) {
      // begin() passes a null pointer with length 0, which memcpy must not be given.
      if (len == 0) return;
      const size_t at = bytes_.size();
      bytes_.resize(at + len);
      std::memcpy(bytes_.data() + at, data, len);
    }
    void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0); }
    std::vector<char> bytes_;
  };

  // 0 or the kernel's negative errno.
  int transact(Message& m) {
    const std::vector<char>& req = m.finish(++seq_);
    if (send(fd_, req.data(), req.size(), 0) < 0) return -errno;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      unsigned len = static_cast<unsigned>(n);
      for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        // An acknowledgement is also an NLMSG_ERROR message, with error 0. Anything with another
        // sequence number is skipped, and the outer loop receives again.
        if (h->nlmsg_seq != seq_ || h->nlmsg_type != NLMSG_ERROR) continue;
        nlmsgerr e;
        std::memcpy(&e, NLMSG_DATA(h), sizeof e);
        return e.error;
      }
    }
  }

  void close_fd() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 lets open_here and the destructor both call this without closing a
    // descriptor twice.
    fd_ = -1;
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace guest

#endif
