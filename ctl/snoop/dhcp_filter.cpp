#include "ctl/snoop/dhcp_filter.h"

#include <linux/if_packet.h>

#include <map>
#include <stdexcept>
#include <string>

namespace ctl {
namespace snoop {
namespace {

// Classic BPF jumps only forward, by a count of instructions: the program is
// written with labels, resolved once it is whole.
class Program {
 public:
  void label(const std::string& name) { labels_[name] = code_.size(); }
  void op(uint16_t code, uint32_t k) { code_.push_back({code, 0, 0, k}); }
  // Jump to t when the test holds, to f when not ("" for the next instruction).
  void jump(uint16_t code, uint32_t k, const std::string& t, const std::string& f) {
    fixups_.push_back({code_.size(), t, f});
    code_.push_back({static_cast<uint16_t>(BPF_JMP | code), 0, 0, k});
  }
  std::vector<sock_filter> done() {
    for (const Fixup& x : fixups_) {
      code_[x.at].jt = offset(x.at, x.t);
      code_[x.at].jf = offset(x.at, x.f);
    }
    return code_;
  }

 private:
  struct Fixup {
    size_t at;
    std::string t, f;
  };
  uint8_t offset(size_t at, const std::string& to) const {
    if (to.empty()) return 0;
    const size_t target = labels_.at(to);
    if (target <= at || target - at - 1 > 255) throw std::logic_error("dhcp_filter: bad jump to " + to);
    return static_cast<uint8_t>(target - at - 1);
  }
  std::vector<sock_filter> code_;
  std::map<std::string, size_t> labels_;
  std::vector<Fixup> fixups_;
};

constexpr uint32_t kIpv4 = 0x0800, kTag = 0x8100, kOuterTag = 0x88a8;

}  // namespace

std::vector<sock_filter> dhcp_filter() {
  Program p;
  // The bridge's copy of a frame it sends out of the port: seen already where
  // it came in, and it must not take the socket's room (a flood of broadcasts
  // on one port would take every other port's).
  p.op(BPF_LD | BPF_W | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE);
  p.jump(BPF_JEQ | BPF_K, PACKET_OUTGOING, "drop", "");
  // The ethertype after no, one or two tags; the IPv4 header at 14, 18 or 22.
  p.op(BPF_LD | BPF_H | BPF_ABS, 12);
  p.jump(BPF_JEQ | BPF_K, kIpv4, "ip14", "");
  p.jump(BPF_JEQ | BPF_K, kTag, "tag1", "");
  p.jump(BPF_JEQ | BPF_K, kOuterTag, "tag1", "drop");
  p.label("tag1");
  p.op(BPF_LD | BPF_H | BPF_ABS, 16);
  p.jump(BPF_JEQ | BPF_K, kIpv4, "ip18", "");
  p.jump(BPF_JEQ | BPF_K, kTag, "tag2", "");
  p.jump(BPF_JEQ | BPF_K, kOuterTag, "tag2", "drop");
  p.label("tag2");
  p.op(BPF_LD | BPF_H | BPF_ABS, 20);
  p.jump(BPF_JEQ | BPF_K, kIpv4, "ip22", "drop");
  for (const uint32_t at : {14u, 18u, 22u}) {
    const std::string n = std::to_string(at);
    p.label("ip" + n);
    p.op(BPF_LD | BPF_B | BPF_ABS, at + 9);  // protocol
    p.jump(BPF_JEQ | BPF_K, 17, "", "drop");
    p.op(BPF_LD | BPF_H | BPF_ABS, at + 6);  // flags and fragment offset
    p.jump(BPF_JSET | BPF_K, 0x3fff, "drop", "");
    p.op(BPF_LDX | BPF_B | BPF_MSH, at);     // X: the header's length
    p.op(BPF_LD | BPF_H | BPF_IND, at);      // source port
    p.jump(BPF_JEQ | BPF_K, 67, "dport" + n, "");
    p.jump(BPF_JEQ | BPF_K, 68, "dport" + n, "drop");
    p.label("dport" + n);
    p.op(BPF_LD | BPF_H | BPF_IND, at + 2);  // destination port
    p.jump(BPF_JEQ | BPF_K, 67, "keep", "");
    p.jump(BPF_JEQ | BPF_K, 68, "keep", "drop");
  }
  p.label("keep");
  p.op(BPF_RET | BPF_K, kFilterKeeps);
  p.label("drop");
  p.op(BPF_RET | BPF_K, 0);
  return p.done();
}

}  // namespace snoop
}  // namespace ctl
