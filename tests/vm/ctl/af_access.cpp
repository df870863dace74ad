// af-access: the guest's hands for who may write the control file, awkward
// port names and floods of ARP (access-guest.sh).
//   af-access write nocap|nocaps|userns|handoff|nobody TEXT
//       writes TEXT and a line feed to the control file as that process and
//       prints the result: the bytes written, or -errno of the open or write
//   af-access rename HEX HEX        renames a device from and to the bytes
//                                   they spell, keeping it up
//   af-access arp IFACE MAC IP N    sends N broadcast ARP requests from IFACE
//   af-access json                  exit 0 when standard input is one strict
//                                   JSON text in valid UTF-8
//   af-access head N FILE           what coreutils' head -n N does: reads a
//                                   buffer, prints N lines, seeks back to their
//                                   end (its error said as head says it); then
//                                   "--- then" and what the descriptor reads on
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/guest/files.h"

namespace {

constexpr uid_t kNobody = 65534;

// Every capability out of the effective, permitted and inheritable sets
// where keep says no; the bounding set follows.
bool set_caps(bool (*keep)(int cap)) {
  // The running kernel's capabilities end where PR_CAPBSET_READ says so:
  // 4.1 knows fewer than these headers.
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
    if (!keep(cap) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) < 0) return false;
  for (int cap = 0; cap < 32 * _LINUX_CAPABILITY_U32S_3; ++cap) {
    if (keep(cap)) continue;
    const uint32_t bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Root of a new user namespace, its own uid 0 mapped to the host's.
bool enter_user_namespace() {
  if (unshare(CLONE_NEWUSER) < 0) return false;
  guest::write_file("/proc/self/setgroups", "deny");
  return guest::write_file("/proc/self/uid_map", "0 0 1") && guest::write_file("/proc/self/gid_map", "0 0 1");
}

bool become_nobody() { return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0; }

int write_as(const std::string& mode, std::string text) {
  text += '\n';
  bool ready = true;
  if (mode == "nocap")
    ready = set_caps([](int cap) { return cap != CAP_NET_ADMIN; });
  else if (mode == "nocaps")
    ready = set_caps([](int) { return false; });
  else if (mode == "userns")
    ready = enter_user_namespace();
  else if (mode == "nobody")
    ready = become_nobody();
  else if (mode != "handoff")
    return 2;
  if (!ready) {
    std::perror(("af-access: " + mode).c_str());
    return 1;
  }
  const int fd = open(guest::kControlFile, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("%d\n", -errno);
    return 0;
  }
  // The descriptor root opened, written by nobody.
  if (mode == "handoff" && !become_nobody()) return 1;
  const ssize_t n = write(fd, text.data(), text.size());
  std::printf("%ld\n", n < 0 ? static_cast<long>(-errno) : static_cast<long>(n));
  close(fd);
  return 0;
}

bool hex_bytes(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string two = hex.substr(i, 2);
    const long v = std::strtol(two.c_str(), &end, 16);
    if (end != two.c_str() + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// A bridge port renames only while down: down, renamed, up again.
int rename_iface(const std::string& from_hex, const std::string& to_hex) {
  std::string from, to;
  if (!hex_bytes(from_hex, &from) || !hex_bytes(to_hex, &to) || from.size() >= IFNAMSIZ || to.size() >= IFNAMSIZ)
    return 2;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::memcpy(req.ifr_name, from.data(), from.size());
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  std::memcpy(req.ifr_newname, to.data(), to.size());
  ok = ok && ioctl(fd, SIOCSIFNAME, &req) == 0;
  ifreq up{};
  std::memcpy(up.ifr_name, to.data(), to.size());
  ok = ok && ioctl(fd, SIOCGIFFLAGS, &up) == 0;
  up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &up) == 0;
  if (!ok) {
    std::perror("af-access: rename");
    return 1;
  }
  close(fd);
  return 0;
}

int send_arp(const std::string& iface, const std::string& mac_text, const std::string& ip_text, long count) {
  unsigned m[6];
  in_addr ip{};
  if (std::sscanf(mac_text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6 ||
      inet_pton(AF_INET, ip_text.c_str(), &ip) != 1)
    return 2;
  // One CPU, the first the caller allows (taskset picks it): every frame is
  // judged where the one before it was.
  cpu_set_t allowed, cpus;
  CPU_ZERO(&cpus);
  int first = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &allowed)) ++first;
  CPU_SET(first, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1};
  for (int i = 0; i < 6; ++i) frame[22 + i] = static_cast<uint8_t>(m[i]);
  std::memcpy(frame + 28, &ip, 4);
  std::memcpy(frame + 38, &ip, 4);
  frame[41] = 254;
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  if (fd < 0 || to.sll_ifindex == 0) {
    std::perror("af-access: arp");
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    if (sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof frame) {
      std::perror("af-access: send");
      return 1;
    }
  }
  close(fd);
  return 0;
}

// RFC 8259 with strict UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF), as a strict parser takes it.
class Json {
 public:
  explicit Json(const std::string& s) : s_(s) {}
  bool text() {
    space();
    if (!value()) return false;
    space();
    return at_ == s_.size();
  }
  size_t at() const { return at_; }

 private:
  int peek() const { return at_ < s_.size() ? static_cast<unsigned char>(s_[at_]) : -1; }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++at_;
    return true;
  }
  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }
  bool word(const char* w) {
    if (s_.compare(at_, std::strlen(w), w) != 0) return false;
    at_ += std::strlen(w);
    return true;
  }
  bool value() {
    if (++depth_ > 64) return false;
    bool ok;
    switch (peek()) {
      case '{': ok = members('}', true); break;
      case '[': ok = members(']', false); break;
      case '"': ok = string(); break;
      case 't': ok = word("true"); break;
      case 'f': ok = word("false"); break;
      case 'n': ok = word("null"); break;
      default: ok = number();
    }
    --depth_;
    return ok;
  }
  bool members(char close, bool object) {
    ++at_;
    space();
    if (eat(close)) return true;
    for (;;) {
      space();
      if (object) {
        if (!string()) return false;
        space();
        if (!eat(':')) return false;
        space();
      }
      if (!value()) return false;
      space();
      if (eat(close)) return true;
      if (!eat(',')) return false;
    }
  }
  bool digits() {
    const size_t from = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }
  bool number() {
    eat('-');
    if (eat('0')) {
      if (peek() >= '0' && peek() <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    for (;;) {
      const int c = peek();
      if (c < 0x20) return false;  // the end, or a control byte
      ++at_;
      if (c == '"') return true;
      if (c == '\\') {
        const int e = peek();
        ++at_;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_)
            if (!std::isxdigit(peek())) return false;
        } else if (e < 0 || std::strchr("\"\\/bfnrt", e) == nullptr) {
          return false;
        }
      } else if (c >= 0x80 && !utf8_rest(c)) {
        return false;
      }
    }
  }
  bool utf8_rest(int lead) {
    int more;
    uint32_t cp;
    if (lead >= 0xc2 && lead <= 0xdf) more = 1, cp = lead & 0x1f;
    else if (lead >= 0xe0 && lead <= 0xef) more = 2, cp = lead & 0x0f;
    else if (lead >= 0xf0 && lead <= 0xf4) more = 3, cp = lead & 0x07;
    else return false;
    for (int i = 0; i < more; ++i, ++at_) {
      const int c = peek();
      if (c < 0x80 || c > 0xbf) return false;
      cp = cp << 6 | (c & 0x3f);
    }
    const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
    return cp >= least[more] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
  }

  const std::string& s_;
  size_t at_ = 0;
  int depth_ = 0;
};

int check_json() {
  const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json j(in);
  if (j.text()) return 0;
  std::fprintf(stderr, "af-access: not JSON at byte %zu\n", j.at());
  return 1;
}

}  // namespace

// Where head -n leaves a file it shares (a shell's "{ head -n 1; cat; } <FILE"):
// its lines printed, the descriptor at their end.
int head_lines(long lines, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "af-access: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  char buf[8192];
  int rc = 0;
  while (lines > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    ssize_t used = 0;
    while (used < n && lines > 0)
      if (buf[used++] == '\n') --lines;
    std::fwrite(buf, 1, static_cast<size_t>(used), stdout);
    if (lines == 0 && lseek(fd, used - n, SEEK_CUR) < 0) {
      std::fprintf(stderr, "head: %s: cannot seek to relative offset %ld: %s\n", path.c_str(), static_cast<long>(used - n),
                   std::strerror(errno));
      rc = 1;
    }
  }
  std::printf("--- then\n");
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  close(fd);
  return rc;
}

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "write") return write_as(a[1], a[2]);
  if (a.size() == 3 && a[0] == "rename") return rename_iface(a[1], a[2]);
  if (a.size() == 5 && a[0] == "arp") return send_arp(a[1], a[2], a[3], std::atol(a[4].c_str()));
  if (a.size() == 1 && a[0] == "json") return check_json();
  if (a.size() == 3 && a[0] == "head") return head_lines(std::atol(a[1].c_str()), a[2]);
  std::fprintf(stderr, "usage: af-access write nocap|nocaps|userns|handoff|nobody TEXT | rename IFACE HEX |"
                       " arp IFACE MAC IP N | json | head N FILE\n");
  return 2;
}
