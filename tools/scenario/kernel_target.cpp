// The kernel target: the steps drive arp_filter.ko in the running kernel. It
// runs as root inside the test VM: load and unload are the module system
// calls, the control file is written and read with write(2) and read(2), and
// frames go through a real bridge, br0, whose ports are veths. Each port's
// peer lives in a network namespace of its own making, so peer names never
// clash with a script's port names; frames are sent and caught there with
// AF_PACKET sockets.
#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/guest/files.h"
#include "tools/guest/rtnetlink.h"
#include "tools/scenario/target.h"

namespace scenario {
namespace {

using guest::kControlFile;
using guest::kStatsFile;
using guest::kModuleName;
constexpr const char* kDefaultModulePath = guest::kModulePath;
constexpr const char* kBridge = "br0";
// Waits that only a broken kernel or module runs into.
constexpr int kFrameWaitMs = 3000;
constexpr int kPortsWaitMs = 10000;
// After the ports' last state change the log must stay quiet this long.
constexpr int kLogQuietMs = 30;

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

using guest::read_file;
using guest::write_file;
using guest::sleep_ms;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---- The kernel log ----

// Decodes /dev/kmsg's \xHH escapes.
std::string decode_kmsg(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      const std::string hex = s.substr(i + 2, 2);
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One /dev/kmsg record: "PRI,SEQ,TIME,FLAGS[,...];TEXT\n" and then " KEY=VALUE" lines.
bool parse_kmsg(const std::string& record, LogMessage* m) {
  const size_t semi = record.find(';');
  if (semi == std::string::npos) return false;
  const int pri = std::atoi(record.c_str());
  size_t end = record.find('\n', semi);
  if (end == std::string::npos) end = record.size();
  m->text = decode_kmsg(record.substr(semi + 1, end - semi - 1));
  m->info = (pri & 7) == 6;
  m->has_raw = false;
  m->raw.clear();
  return true;
}

// Messages of the kernel's own that a guest prints when its host is slow
// (emulation on a loaded machine), at moments no script controls. They are
// never the module's, so they stay out of its log; anything that means real
// trouble (stalls, lockups, warnings) is caught from the console instead.
bool is_timing_noise(const std::string& text) {
  static const char* const prefixes[] = {
      "hrtimer: interrupt took ",
      "perf: interrupt took too long ",
      "sched: RT throttling activated",
      "clocksource: ",
      "random: crng init done",
  };
  for (const char* p : prefixes)
    if (text.compare(0, std::strlen(p), p) == 0) return true;
  return false;
}

// ---- Frames ----

struct Port {
  std::string name;       // the bridge port, in the runner's namespace
  std::string peer_name;  // its veth peer, in the peers' namespace
  int peer_index = 0;
  int socket = -1;        // AF_PACKET on the peer
};

// A frame as it left a peer, with a VLAN tag that the kernel kept in the
// packet's metadata put back where it stood.
bool receive_frame(int fd, std::vector<uint8_t>* frame) {
  uint8_t data[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  sockaddr_ll from{};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return false;
  frame->assign(data, data + std::min<size_t>(static_cast<size_t>(n), sizeof data));
  if (from.sll_pkttype == PACKET_OUTGOING) {
    frame->clear();
    return true;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
    tpacket_auxdata aux;
    std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
    if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || frame->size() < 12) continue;
    const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
    const uint8_t tag[4] = {static_cast<uint8_t>(tpid >> 8), static_cast<uint8_t>(tpid),
                            static_cast<uint8_t>(aux.tp_vlan_tci >> 8), static_cast<uint8_t>(aux.tp_vlan_tci)};
    frame->insert(frame->begin() + 12, tag, tag + 4);
  }
  return true;
}

// Whether got is frame with only its outer VLAN tag's control information
// changed on the way: the one part of a frame that a receive path rewrites.
bool same_but_outer_tag(const std::vector<uint8_t>& got, const std::vector<uint8_t>& frame) {
  if (got.size() != frame.size() || frame.size() < 16) return false;
  const uint16_t tpid = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  if (tpid != ETH_P_8021Q && tpid != ETH_P_8021AD) return false;
  return std::equal(frame.begin(), frame.begin() + 14, got.begin()) &&
         std::equal(frame.begin() + 16, frame.end(), got.begin() + 16);
}

class KernelTarget : public Target {
 public:
  ~KernelTarget() override { tear_down(); }

  bool prepare(const std::vector<std::string>& ports, std::string* error) override {
    // One CPU: a frame and the marker behind it stay in order through the
    // per-CPU receive queues.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);

    std::vector<std::string> names = ports;
    std::string out = "out0";
    for (int i = 1; std::find(names.begin(), names.end(), out) != names.end(); ++i) out = "out" + std::to_string(i);
    names.push_back(out);
    return make_ports(names, error) && settle_log(error);
  }

  int load(const std::string& args) override {
    const char* env = std::getenv("ARP_FILTER_KO");
    const std::string path = env != nullptr && *env != '\0' ? env : kDefaultModulePath;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const long r = syscall(SYS_finit_module, fd, args.c_str(), 0);
    const int result = r < 0 ? -errno : 0;
    close(fd);
    return result;
  }

  int unload() override {
    if (syscall(SYS_delete_module, kModuleName, O_NONBLOCK) < 0) return -errno;
    return 0;
  }

  long write(const std::string& bytes, unsigned uid, bool net_admin) override {
    if (uid == 0 && net_admin) return write_control(bytes.data(), bytes.size());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) return -errno;
    const pid_t child = fork();
    if (child < 0) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      return -EAGAIN;
    }
    if (child == 0) {
      long result = -EPERM;
      const bool as_user = net_admin ? setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0
                                     : drop_net_admin();
      if (as_user) result = write_control(bytes.data(), bytes.size());
      const ssize_t sent = ::write(pipe_fds[1], &result, sizeof result);
      _exit(sent == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(pipe_fds[1]);
    long result = -EIO;
    if (::read(pipe_fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -EIO;
    close(pipe_fds[0]);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }

  long write_fault(size_t count) override {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t len = std::max(page, (count + page - 1) / page * page);
    void* buffer = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) return -errno;
    const long result = write_control(buffer, count);
    munmap(buffer, len);
    return result;
  }

  ReadResult read() override { return read_whole(kControlFile); }

  ReadResult read_stats() override { return read_whole(kStatsFile); }

  static ReadResult read_whole(const char* path) {
    ReadResult r;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      r.result = -errno;
      return r;
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.result = -errno;
        break;
      }
      if (n == 0) break;
      r.text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return r;
  }

  ForwardResult forward(const std::string& port, const std::vector<uint8_t>& frame) override {
    ForwardResult result;
    const Port* in = find_port(port);
    if (in == nullptr) return result;
    // Ethernet delivers nothing shorter than its header; AF_PACKET would pad it.
    if (frame.size() < ETH_HLEN) return result;
    const Port& out = ports_.back();
    for (const Port& p : ports_) drain(p.socket);

    const std::vector<uint8_t> marker = next_marker();
    if (!send_frame(*in, frame) || !send_frame(*in, marker)) return result;

    // The marker follows the frame through the bridge; once it is out, so is the frame if it passed.
    bool seen = false;
    const long deadline = now_ms() + kFrameWaitMs;
    for (;;) {
      std::vector<uint8_t> got;
      if (receive_frame(out.socket, &got)) {
        if (got == marker) break;
        if (got == frame) seen = true;
        else if (result.left_as.empty() && same_but_outer_tag(got, frame)) result.left_as = got;
        continue;
      }
      const long left = deadline - now_ms();
      if (left <= 0) break;
      pollfd pfd{out.socket, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left));
    }
    for (const Port& p : ports_) {
      if (&p == in || &p == &out) continue;
      std::vector<uint8_t> got;
      while (!seen && receive_frame(p.socket, &got))
        if (got == frame) seen = true;
    }
    if (seen) result.left_as.clear();
    result.came_out = seen || !result.left_as.empty();
    return result;
  }

  bool deliver(const std::string& port, std::vector<uint8_t> frame) override {
    const Port* in = find_port(port);
    if (in == nullptr || bridge_socket_ < 0 || frame.size() < ETH_HLEN) return false;
    std::copy(bridge_mac_, bridge_mac_ + ETH_ALEN, frame.begin());
    std::vector<uint8_t> marker = next_marker();
    std::copy(bridge_mac_, bridge_mac_ + ETH_ALEN, marker.begin());
    drain(bridge_socket_);
    if (!send_frame(*in, frame) || !send_frame(*in, marker)) return false;
    // The device takes the marker behind the frame, which it took before if it passed.
    bool seen = false;
    const long deadline = now_ms() + kFrameWaitMs;
    for (;;) {
      std::vector<uint8_t> got;
      if (receive_frame(bridge_socket_, &got)) {
        if (got == marker) break;
        if (got == frame) seen = true;
        continue;
      }
      const long left = deadline - now_ms();
      if (left <= 0) break;
      pollfd pfd{bridge_socket_, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left));
    }
    return seen;
  }

  bool fail(const std::string&, int, std::string* error) override {
    *error = "fail is sim-only";
    return false;
  }

  std::vector<LogMessage> take_log() override {
    std::vector<LogMessage> messages;
    if (kmsg_ < 0) return messages;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(kmsg_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EPIPE) continue;  // EPIPE: records lost to the ring's wrap
        break;
      }
      LogMessage m;
      if (parse_kmsg(std::string(buf, static_cast<size_t>(n)), &m) && !is_timing_noise(m.text))
        messages.push_back(m);
    }
    return messages;
  }

 private:
  // CAP_NET_ADMIN out of every set of this process, the bounding set too, so
  // that nothing it runs could have it back.
  static bool drop_net_admin() {
    if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) < 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) < 0) return false;
    const uint32_t bit = 1u << (CAP_NET_ADMIN % 32);
    __user_cap_data_struct& word = data[CAP_NET_ADMIN / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
  }

  long write_control(const void* data, size_t count) {
    const int fd = open(kControlFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const ssize_t n = ::write(fd, data, count);
    const long result = n < 0 ? -errno : n;
    close(fd);
    return result;
  }

  bool make_ports(const std::vector<std::string>& names, std::string* error) {
    if (!netlink_.open_here()) {
      *error = errno_text("netlink socket");
      return false;
    }
    // Leftovers of a runner that did not finish.
    netlink_.remove(kBridge);
    for (const std::string& name : names) netlink_.remove(name);

    // No interface may send anything of its own: no IPv6 anywhere.
    write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");

    home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ns_ < 0) {
      *error = errno_text("/proc/self/ns/net");
      return false;
    }
    if (unshare(CLONE_NEWNET) < 0) {
      *error = errno_text("unshare(CLONE_NEWNET)");
      return false;
    }
    peers_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    guest::Rtnetlink peers;
    const bool peers_open = peers.open_here();
    if (!peers_open) *error = errno_text("netlink socket");
    if (setns(home_ns_, CLONE_NEWNET) < 0) {
      *error = errno_text("setns");
      return false;
    }
    if (!peers_open || peers_ns_ < 0) return false;

    int r = netlink_.add_bridge(kBridge);
    if (r < 0) return netlink_error("bridge " + std::string(kBridge), r, error);
    bridge_made_ = true;
    const std::string sys = std::string("/sys/class/net/") + kBridge + "/bridge/";
    write_file(sys + "stp_state", "0");
    write_file(sys + "multicast_snooping", "0");
    const int bridge_index = static_cast<int>(if_nametoindex(kBridge));

    for (size_t i = 0; i < names.size(); ++i) {
      Port p;
      p.name = names[i];
      p.peer_name = "peer" + std::to_string(i);
      if ((r = netlink_.add_veth(p.name, p.peer_name, peers_ns_)) < 0) return netlink_error("veth " + p.name, r, error);
      ports_.push_back(p);
      if ((r = netlink_.set_master(p.name, bridge_index)) < 0) return netlink_error("master of " + p.name, r, error);
      write_file("/sys/class/net/" + p.name + "/brport/learning", "0");
      if ((r = netlink_.set_up(p.name)) < 0) return netlink_error("up " + p.name, r, error);
    }
    if ((r = netlink_.set_up(kBridge)) < 0) return netlink_error("up " + std::string(kBridge), r, error);

    // The peers' side: up, and a packet socket on each, made in their namespace.
    if (setns(peers_ns_, CLONE_NEWNET) < 0) {
      *error = errno_text("setns");
      return false;
    }
    bool ok = true;
    for (Port& p : ports_) {
      if ((r = peers.set_up(p.peer_name)) < 0) {
        ok = netlink_error("up " + p.peer_name, r, error);
        break;
      }
      p.peer_index = static_cast<int>(if_nametoindex(p.peer_name.c_str()));
      if (!open_packet_socket(&p, error)) {
        ok = false;
        break;
      }
    }
    if (setns(home_ns_, CLONE_NEWNET) < 0) {
      *error = errno_text("setns back");
      return false;
    }
    if (!ok || !wait_forwarding(error) || !open_bridge_socket(error)) return false;
    // Carrier changes reach the bridge through the kernel's link watch work,
    // which logs the port states while holding the rtnl lock; a link change of
    // our own takes that lock, so once it returns those messages are out.
    if ((r = netlink_.set_up(kBridge)) < 0) return netlink_error("up " + std::string(kBridge), r, error);
    return true;
  }

  bool open_packet_socket(Port* p, std::string* error) {
    p->socket = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (p->socket < 0) {
      *error = errno_text("packet socket");
      return false;
    }
    const int on = 1;
    setsockopt(p->socket, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = p->peer_index;
    if (bind(p->socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      *error = errno_text("bind packet socket to " + p->peer_name);
      return false;
    }
    return true;
  }

  // What the bridge device itself receives, and its address.
  bool open_bridge_socket(std::string* error) {
    unsigned m[ETH_ALEN];
    const std::string address = read_file(std::string("/sys/class/net/") + kBridge + "/address");
    if (std::sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != ETH_ALEN) {
      *error = "no address of " + std::string(kBridge);
      return false;
    }
    for (int i = 0; i < ETH_ALEN; ++i) bridge_mac_[i] = static_cast<uint8_t>(m[i]);
    bridge_socket_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (bridge_socket_ < 0) {
      *error = errno_text("packet socket");
      return false;
    }
    const int on = 1;
    setsockopt(bridge_socket_, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(if_nametoindex(kBridge));
    if (bind(bridge_socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      *error = errno_text("bind packet socket to " + std::string(kBridge));
      return false;
    }
    return true;
  }

  bool wait_forwarding(std::string* error) {
    const long deadline = now_ms() + kPortsWaitMs;
    for (;;) {
      bool all = true;
      for (const Port& p : ports_) {
        const std::string state = read_file("/sys/class/net/" + p.name + "/brport/state");
        if (std::atoi(state.c_str()) != 3) all = false;  // BR_STATE_FORWARDING
      }
      if (all) return true;
      if (now_ms() > deadline) {
        *error = "bridge ports did not reach the forwarding state";
        return false;
      }
      sleep_ms(10);
    }
  }

  // Starts the log at its end, once it has been quiet for a moment.
  bool settle_log(std::string* error) {
    kmsg_ = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (kmsg_ < 0) {
      *error = errno_text("/dev/kmsg");
      return false;
    }
    lseek(kmsg_, 0, SEEK_END);
    long quiet_since = now_ms();
    char buf[8192];
    while (now_ms() - quiet_since < kLogQuietMs) {
      pollfd pfd{kmsg_, POLLIN, 0};
      if (poll(&pfd, 1, kLogQuietMs) > 0) {
        const ssize_t n = ::read(kmsg_, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EPIPE)) quiet_since = now_ms();
      }
    }
    return true;
  }

  bool netlink_error(const std::string& what, int r, std::string* error) {
    *error = what + ": " + std::strerror(-r);
    return false;
  }

  const Port* find_port(const std::string& name) const {
    for (const Port& p : ports_)
      if (p.name == name) return &p;
    return nullptr;
  }

  bool send_frame(const Port& p, const std::vector<uint8_t>& frame) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = p.peer_index;
    to.sll_halen = ETH_ALEN;
    std::memcpy(to.sll_addr, frame.data(), ETH_ALEN);
    return sendto(p.socket, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(frame.size());
  }

  // A frame the module always passes (not ARP), unique to this step.
  std::vector<uint8_t> next_marker() {
    const uint32_t n = ++markers_;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    std::vector<uint8_t> m = {0x02, 0x00, 0x00, 0x00, 0x00, 0xfe, 0x02, 0x00, 0x00, 0x00, 0x00, 0xfd, 0x88, 0xb5};
    for (uint32_t v : {pid, n})
      for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(v >> shift));
    m.resize(60, 0);
    return m;
  }

  static void drain(int fd) {
    std::vector<uint8_t> got;
    while (receive_frame(fd, &got)) {
    }
  }

  void tear_down() {
    for (Port& p : ports_) {
      if (p.socket >= 0) close(p.socket);
      netlink_.remove(p.name);  // takes its peer along
    }
    ports_.clear();
    if (bridge_socket_ >= 0) close(bridge_socket_);
    bridge_socket_ = -1;
    if (bridge_made_) netlink_.remove(kBridge);
    bridge_made_ = false;
    if (peers_ns_ >= 0) close(peers_ns_);
    peers_ns_ = -1;
    if (home_ns_ >= 0) close(home_ns_);
    home_ns_ = -1;
    if (kmsg_ >= 0) close(kmsg_);
    kmsg_ = -1;
  }

  guest::Rtnetlink netlink_;
  std::vector<Port> ports_;
  bool bridge_made_ = false;
  int bridge_socket_ = -1;
  uint8_t bridge_mac_[ETH_ALEN] = {};
  int home_ns_ = -1;
  int peers_ns_ = -1;
  int kmsg_ = -1;
  uint32_t markers_ = 0;
};

}  // namespace

std::unique_ptr<Target> make_kernel_target() { return std::make_unique<KernelTarget>(); }

}  // namespace scenario
