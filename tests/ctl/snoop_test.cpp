// The snooper without a bridge: the parser on frames made to order (every
// cut of a frame too), the kernel filter on a local socket, and the state's
// answers to sequences of messages, compared line by line.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctl/snoop/dhcp_filter.h"
#include "ctl/snoop/dhcp_packet.h"
#include "ctl/snoop/port_capture.h"
#include "ctl/snoop/snoop_command.h"
#include "ctl/snoop/snoop_state.h"
#include "tests/support/dhcp_frames.h"

namespace ctl {
namespace snoop {
namespace {

using namespace dhcp_frames;

// Tests the snooper from the bottom up: frames built in memory go through the parser, the socket
// filter runs on real sockets, and parsed messages go through SnoopState. The builders start from
// Frame's defaults and change a few fields, so messages match by the same client MAC and
// transaction unless a test alters them. run_steps builds and parses each step, hands it to the
// state with a port, a trust flag and a time, and compares the effect as text. Times are plain
// numbers given by the steps, and the state carries over from step to step, so the order of steps
// matters.
const Ip kClientIp{10, 9, 0, 100};

// The server's side of an exchange. The 120 s default and the name alpha are what kBound and
// renewal() expect, so changing either breaks those texts.
Frame ack(uint32_t seconds = 120) {
  Frame f;
  f.yiaddr = kClientIp;
  f.options = cat({type(5), server_id({10, 9, 0, 1}), lease(seconds), hostname("alpha"), end()});
  return f;
}

// The frame's source is set to chaddr because the state ignores a client message where the two
// differ. The transaction is left at Frame's default, the same as in ack(), so that ack() answers
// this message.
Frame client(uint8_t t) {
  Frame f;
  f.op = 1;
  f.src = f.chaddr;
  f.sport = 68;
  f.dport = 67;
  f.ip_src = {0, 0, 0, 0};
  f.options = cat({type(t), end()});
  return f;
}

ParseResult parse(const Bytes& b, DhcpMessage* m) { return parse_dhcp_frame(b.data(), b.size(), m); }

// One table serves two tests: whole frames are compared with want, and cut ones use it to know
// whether the whole frame was acceptable.
struct ParseCase {
  const char* name;
  Bytes frame;
  ParseResult want;
};

std::vector<ParseCase> parse_cases() {
  std::vector<ParseCase> cases;
  // The frame is taken by value, so a change applies to that case alone.
  const auto with = [](Frame f, auto change) {
    change(f);
    return build(f);
  };
  cases.push_back({"an ACK", build(ack()), ParseResult::kOk});
  cases.push_back({"one 802.1Q tag", with(ack(), [](Frame& f) { f.tags = {0x8100}; }), ParseResult::kOk});
  cases.push_back({"802.1ad over 802.1Q", with(ack(), [](Frame& f) { f.tags = {0x88a8, 0x8100}; }), ParseResult::kOk});
  // At most two tags are stepped over. The third is then found where the IPv4 type is expected,
  // hence "not IPv4" and not an error of its own.
  cases.push_back({"three tags", with(ack(), [](Frame& f) { f.tags = {0x88a8, 0x8100, 0x8100}; }),
                   ParseResult::kNotIpv4});
  cases.push_back({"ARP", with(ack(), [](Frame& f) { f.ethertype = 0x0806; }), ParseResult::kNotIpv4});
  cases.push_back({"TCP", with(ack(), [](Frame& f) { f.protocol = 6; }), ParseResult::kNotDhcp});
  cases.push_back({"UDP to port 53", with(ack(), [](Frame& f) { f.dport = 53; }), ParseResult::kNotDhcp});
  // 0x2000 is the more-fragments flag and the next case has only an offset; either one makes the
  // frame a fragment. 0x4000, don't fragment, must not be mistaken for one.
  cases.push_back({"a first fragment", with(ack(), [](Frame& f) { f.fragment = 0x2000; }), ParseResult::kFragment});
  cases.push_back({"a later fragment", with(ack(), [](Frame& f) { f.fragment = 0x0010; }), ParseResult::kFragment});
  cases.push_back({"don't fragment set", with(ack(), [](Frame& f) { f.fragment = 0x4000; }), ParseResult::kOk});
  cases.push_back({"IP options", with(ack(), [](Frame& f) { f.ip_options = 2; }), ParseResult::kOk});
  Bytes b = build(ack());
  // Byte 14 is the first of the IP header, after 14 bytes of Ethernet. Its high half is the
  // version and its low half the header length in 4-byte words, so 0x44 claims version 4 and 16
  // bytes.
  b[14] = 0x44;  // header length 16
  cases.push_back({"an IP header shorter than 20", b, ParseResult::kBadIpHeader});
  b = build(ack());
  // 0x65 keeps the valid length of 20 bytes and changes only the version, so the refusal can come
  // from nothing else.
  b[14] = 0x65;
  cases.push_back({"IPv6's version", b, ParseResult::kBadIpHeader});
  b = build(ack());
  b[14] = 0x4f;  // 60 bytes: into the UDP header and BOOTP, so the ports are not 67/68
  cases.push_back({"a header length past UDP", b, ParseResult::kNotDhcp});
  b = build(ack());
  // Offset 16 is the IP total length. The packet begins at 14, so size - 14 + 1 claims one byte
  // more than the frame holds.
  put16(b, 16, static_cast<uint16_t>(b.size() - 14 + 1));
  cases.push_back({"an IP total length past the frame", b, ParseResult::kTruncated});
  b = build(ack());
  // 19 is one less than the 20 bytes of the header itself. That is a contradiction within the
  // header, not a cut frame, so the result differs from the case above.
  put16(b, 16, 19);
  cases.push_back({"an IP total length below the header's", b, ParseResult::kBadIpHeader});
  b = build(ack());
  // With a 20-byte IP header UDP begins at 34 and its length field is at 38. The value claims one
  // byte more than the IP payload has.
  put16(b, 38, static_cast<uint16_t>(b.size() - 34 + 1));
  cases.push_back({"a UDP length past the IP payload", b, ParseResult::kTruncated});
  b = build(ack());
  // The UDP header alone takes 8 bytes, so 7 is impossible.
  put16(b, 38, 7);
  cases.push_back({"a UDP length below its header's", b, ParseResult::kBadIpHeader});
  b = build(ack());
  // The packet ends where the IP total length says, not where the frame does; the 18 bytes after
  // it must be left unread.
  b.insert(b.end(), 18, 0);
  cases.push_back({"an Ethernet pad after the packet", b, ParseResult::kOk});
  cases.push_back({"no magic cookie", with(ack(), [](Frame& f) { f.cookie = false; }), ParseResult::kNotBootp});
  cases.push_back({"a hardware type not Ethernet", with(ack(), [](Frame& f) { f.htype = 6; }), ParseResult::kNotBootp});
  // Types and the op field have to agree in direction: an ACK comes only in a reply, and the
  // REQUEST of the next case only in a request.
  cases.push_back({"a reply type in a request", with(ack(), [](Frame& f) { f.op = 1; }), ParseResult::kNotBootp});
  cases.push_back({"a request type in a reply", with(client(3), [](Frame& f) { f.op = 2; }), ParseResult::kNotBootp});
  // Option 51 claims 200 bytes and two follow.
  cases.push_back({"an option past the packet's end",
                   with(ack(), [](Frame& f) { f.options = cat({type(5), {51, 200, 0, 0}}); }), ParseResult::kBadOptions});
  // The option code is the last byte, so the parser has to check for room before it reads the
  // length.
  cases.push_back({"an option's length byte missing",
                   with(ack(), [](Frame& f) { f.options = cat({type(5), {51}}); }), ParseResult::kBadOptions});
  // Options that run cleanly up to the packet's end are accepted without the end option.
  cases.push_back({"no end option", with(ack(), [](Frame& f) { f.options = cat({type(5), lease(60)}); }),
                   ParseResult::kOk});
  // Pads are valid options, but a message without a type cannot be handled, so the frame is
  // refused.
  cases.push_back({"pads and no message type", with(ack(), [](Frame& f) { f.options = Bytes(300, 0); }),
                   ParseResult::kBadOptions});
  cases.push_back({"a message type out of range", with(ack(), [](Frame& f) { f.options = cat({type(9), end()}); }),
                   ParseResult::kBadOptions});
  cases.push_back({"a message type two bytes long",
                   with(ack(), [](Frame& f) { f.options = cat({option(53, {5, 5}), end()}); }),
                   ParseResult::kBadOptions});
  // Option 52 with the value 1 says that the file field holds options too. The message type stands
  // only there, so the case passes only if that field is read.
  cases.push_back({"the type in the overloaded file field", with(ack(), [](Frame& f) {
                     f.options = cat({option(52, {1}), lease(60), end()});
                     f.file = cat({type(5), end()});
                   }),
                   ParseResult::kOk});
  // 126 pads and two bytes fill the 128 bytes of the file field exactly. The option then claims 4
  // bytes beyond it, and the parser must stop at the field's end although the packet goes on.
  cases.push_back({"an option past the file field's end", with(ack(), [](Frame& f) {
                     f.options = cat({option(52, {1}), type(5), end()});
                     f.file = Bytes(126, 0);
                     f.file.insert(f.file.end(), {51, 4});
                   }),
                   ParseResult::kBadOptions});
  // The value 3 names both fields, and the file field repeats the overload option. The repeat must
  // not send the parser round again.
  cases.push_back({"an overload into file and sname, looping back to itself", with(ack(), [](Frame& f) {
                     f.options = cat({option(52, {3}), type(5), end()});
                     f.file = cat({option(52, {3}), end()});
                   }),
                   ParseResult::kOk});
  // Only 1 to 3 have a meaning for this option.
  cases.push_back({"an overload value out of range",
                   with(ack(), [](Frame& f) { f.options = cat({option(52, {4}), type(5), end()}); }),
                   ParseResult::kBadOptions});
  return cases;
}

TEST(SnoopParser, TableOfFrames) {
  for (const ParseCase& c : parse_cases()) {
    DhcpMessage m;
    // Comparing names makes a failure readable. One side is wrapped in a std::string so that the
    // texts are compared and not two pointers.
    EXPECT_EQ(parse_result_name(parse(c.frame, &m)), std::string(parse_result_name(c.want))) << c.name;
  }
}

// Goes through each length of each frame in the table, the refused ones too, since a malformed
// length field is the likeliest to lead the parser past the end.
TEST(SnoopParser, EveryCutOfAFrameIsRefusedWithoutAReadPastIt) {
  for (const ParseCase& c : parse_cases()) {
    for (size_t len = 0; len < c.frame.size(); ++len) {
      // Copied to a buffer of exactly len bytes, so a read past it is ASan's.
      const Bytes cut(c.frame.begin(), c.frame.begin() + len);
      // At length 0 the vector is empty and its data() may be null, so the parser has to look at
      // the length before the bytes.
      DhcpMessage m;
      const ParseResult r = parse_dhcp_frame(cut.data(), cut.size(), &m);
      if (r == ParseResult::kOk) {
        // Only a cut of the Ethernet pad, or of options with no end, still reads.
        EXPECT_TRUE(c.want == ParseResult::kOk) << c.name << " cut to " << len;
      }
    }
  }
}

TEST(SnoopParser, ReadsTheFieldsTheStateNeeds) {
  Frame f = ack(3600);
  f.tags = {0x8100};
  // Replaces the options ack() made. The lease time and name are each given twice before the end
  // option, and a lease of 99 s follows it, so a parser that took the last value, or read on past
  // the end, would be caught.
  f.options = cat({type(5), hostname("first"), lease(3600), lease(10), hostname("second"),
                   server_id({10, 9, 0, 1}), end(), lease(99)});
  DhcpMessage m;
  ASSERT_EQ(parse(build(f), &m), ParseResult::kOk);
  EXPECT_EQ(m.type, DhcpType::kAck);
  EXPECT_EQ(m.chaddr, (Mac{0x02, 0, 0, 0, 0x0c, 0x01}));
  EXPECT_EQ(m.yiaddr, kClientIp);
  EXPECT_EQ(m.frame_source, f.src);
  // Both are optional fields and are dereferenced below, so the test has to stop here if either is
  // missing.
  ASSERT_TRUE(m.lease_seconds && m.server_id);
  EXPECT_EQ(*m.lease_seconds, 3600u);  // the first of a repeated option; nothing after the end
  EXPECT_EQ(*m.server_id, (Ip{10, 9, 0, 1}));
  EXPECT_EQ(m.hostname, "first");

  Frame decline = client(4);
  // A DECLINE names the address it gives back in option 50, not in ciaddr, and the state needs it
  // to find the binding.
  decline.options = cat({type(4), option(50, ip(kClientIp)), end()});
  ASSERT_EQ(parse(build(decline), &m), ParseResult::kOk);
  ASSERT_TRUE(m.requested_ip);
  EXPECT_EQ(*m.requested_ip, kClientIp);
}

// The filter as the kernel runs it: a datagram socket's filter sees the
// datagram from its first byte, as a packet socket's sees the frame.
TEST(SnoopFilter, PassesOnlyDhcpTaggedOrNot) {
  // The filter goes on sv[1], the receiving end, so a frame sent into sv[0] meets it on the way
  // in.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  std::vector<sock_filter> code = dhcp_filter();
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0) << std::strerror(errno);
  // Tells whether the filter let one frame through. A local datagram is queued, or dropped by the
  // filter, before send() returns, and send() reports the full size in both cases. The
  // non-blocking read right after it therefore gives a final answer without waiting.
  const auto passes = [&](const Bytes& frame) {
    EXPECT_EQ(send(sv[0], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    // The extra byte keeps the buffer larger than the frame, so the length check below compares
    // with what was really delivered.
    Bytes got(frame.size() + 1);
    const ssize_t n = recv(sv[1], got.data(), got.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // A filter's return value is the number of bytes to keep, so one that accepts with too small
      // a number would cut the frame.
      EXPECT_EQ(n, static_cast<ssize_t>(frame.size())) << "the whole frame kept";
    }
    return n >= 0;
  };
  const auto with = [](Frame f, auto change) {
    change(f);
    return build(f);
  };
  const Bytes whole = build(ack());
  // IP options push the UDP header back and each tag pushes everything after it back by 4 bytes,
  // so the filter cannot look for the ports at one fixed place. The port cases also show that a
  // client's source port 68 is not enough when the destination is 53.
  struct Case {
    const char* name;
    Bytes frame;
    bool pass;
  } cases[] = {
      {"a server's reply", whole, true},
      {"a client's request", build(client(3)), true},
      {"a relay's 67 to 67", with(ack(), [](Frame& f) { f.dport = 67; }), true},
      {"one tag", with(ack(), [](Frame& f) { f.tags = {0x8100}; }), true},
      {"two tags", with(client(1), [](Frame& f) { f.tags = {0x88a8, 0x8100}; }), true},
      {"IP options", with(ack(), [](Frame& f) { f.ip_options = 3; }), true},
      {"IP options under a tag", with(ack(), [](Frame& f) {
         f.ip_options = 1;
         f.tags = {0x8100};
       }),
       true},
      {"three tags", with(ack(), [](Frame& f) { f.tags = {0x8100, 0x8100, 0x8100}; }), false},
      {"ARP", with(ack(), [](Frame& f) { f.ethertype = 0x0806; }), false},
      {"IPv6's ethertype", with(ack(), [](Frame& f) { f.ethertype = 0x86dd; }), false},
      {"TCP to 67", with(ack(), [](Frame& f) { f.protocol = 6; }), false},
      {"UDP 53", with(ack(), [](Frame& f) { f.sport = f.dport = 53; }), false},
      {"UDP 68 to 53", with(client(1), [](Frame& f) { f.dport = 53; }), false},
      {"a fragment", with(ack(), [](Frame& f) { f.fragment = 0x2000; }), false},
      {"a frame cut in its Ethernet header", Bytes(whole.begin(), whole.begin() + 13), false},
  };
  // passes() takes back each frame that got through, so the queue is empty again before the next
  // case.
  for (const Case& c : cases) EXPECT_EQ(passes(c.frame), c.pass) << c.name;
  close(sv[0]);
  close(sv[1]);
}

// On a real packet socket, in a network namespace of its own (root only): a
// frame sent out of lo comes back in, and the socket sees both, the copy sent
// out and the one that came in. Only the one that came in is kept, by the
// filter alone (a kernel without PACKET_IGNORE_OUTGOING) and by the port's
// socket.
TEST(SnoopFilter, DropsTheCopySentOutOfThePort) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The namespace is changed in a child so that the rest of the test process keeps its own
  // network. gtest failures in the child would not reach the parent, so the child reports by its
  // exit code, and _exit skips the parent's cleanup handlers.
  if (child == 0) {
    // 77 is set apart for "not permitted" and becomes a skip in the parent.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // In a new network namespace lo is down, and nothing could be sent through it. Its flags are
    // read first so that IFF_UP is added to those already there.
    const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0) _exit(10);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(ctl, SIOCSIFFLAGS, &ifr) < 0) _exit(11);
    const int lo = static_cast<int>(if_nametoindex("lo"));
    // The filter on a socket of its own, without the kernel's option.
    const int raw = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    std::vector<sock_filter> code = dhcp_filter();
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = lo;
    // The filter is attached before the frame is sent, and binding to lo's index ties the socket
    // to that one interface.
    if (raw < 0 || setsockopt(raw, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0 ||
        bind(raw, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0)
      _exit(12);
    PortSocket port;
    // Both receiving sockets have to be open before the frame goes out, or the later one would
    // miss it.
    if (port.open("lo") != 0) _exit(13);
    // Protocol 0 makes a packet socket that receives nothing, so this one only sends and adds no
    // copy of its own.
    const int out = socket(AF_PACKET, SOCK_RAW, 0);
    const Bytes frame = build(client(3));
    sockaddr_ll to = at;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    if (sendto(out, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) _exit(14);
    // The receiving side runs apart from sendto(), and the reads below do not block, so the frame
    // gets 100 ms to arrive.
    usleep(100 * 1000);
    int kept = 0, outgoing = 0;
    for (;;) {
      uint8_t buf[2048];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      // The socket is non-blocking: the failed read on an empty queue is what ends the loop.
      if (recvfrom(raw, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) break;
      ++kept;
      if (from.sll_pkttype == PACKET_OUTGOING) ++outgoing;
    }
    // One frame kept and none of them outgoing is the only good result. Had both copies been kept,
    // the code would be 20 + 2 + 5 = 27.
    if (kept != 1 || outgoing != 0) _exit(20 + kept + 5 * outgoing);
    std::vector<uint8_t> buffer;
    size_t length = 0;
    int read = 0;
    while (port.receive(&buffer, &length) == 1) read += length == frame.size() ? 1 : 100;
    // A frame of the right length adds 1, so exactly one gives success and two would give exit
    // code 42.
    _exit(read == 1 ? 0 : 40 + read % 50);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this comes before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of its own (not root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20 + frames kept + 5 * outgoing ones; 40 + the port's frames read";
}

TEST(SnoopSocket, DropsAreToldAtMostOnceAMinuteWithAllSinceTheLastLine) {
  // 500 drops are told at 1001, which starts the minute. The 300 at 1002 and 200 at 1060 are held
  // back, and the call at 1061 tells the 500 together although it brings no new drop. At 1200
  // nothing is held, so nothing is told, and 7 at 1201 go out at once.
  DropReport r;
  struct Step {
    uint64_t dropped;
    int64_t at;
    bool told;
    uint64_t to_tell;
  } steps[] = {
      {0, 1000, false, 0},   {500, 1001, true, 500}, {300, 1002, false, 0},
      {200, 1060, false, 0}, {0, 1061, true, 500},   {0, 1200, false, 0},
      {7, 1201, true, 7},
  };
  for (const Step& st : steps) {
    // Set to 0 for each step, so the check below also shows that add() leaves it at 0 when there
    // is nothing to tell.
    uint64_t to_tell = 0;
    EXPECT_EQ(r.add(st.dropped, st.at, &to_tell), st.told) << st.at;
    EXPECT_EQ(to_tell, st.to_tell) << st.at;
  }
}

TEST(SnoopTrust, NamedPortsOrTheExemptPrefixes) {
  // The second argument is the list of named ports and the third the list of prefixes. A prefix
  // matches the beginning of a name, so eth5 covers eth5up too.
  EXPECT_TRUE(is_trusted("eth5", {}, {"wl", "eth5", "eth6"}));
  EXPECT_TRUE(is_trusted("eth5up", {}, {"wl", "eth5", "eth6"}));
  EXPECT_FALSE(is_trusted("eth1", {}, {"wl", "eth5", "eth6"}));
  EXPECT_FALSE(is_trusted("eth5", {"uplink"}, {"eth5"}));  // named ports replace the prefixes
  EXPECT_TRUE(is_trusted("uplink", {"uplink"}, {}));
  // A named port has to match whole, unlike a prefix: uplink does not cover uplink2.
  EXPECT_FALSE(is_trusted("uplink2", {"uplink"}, {}));
  EXPECT_FALSE(is_trusted("eth1", {}, {""}));
}

// The state: each step a message on a port at a time, and what it makes,
// its log lines and its events (ACTION MAC IP EXPIRES).
struct Step {
  Frame frame;
  const char* port;
  bool trusted;
  int64_t at;
  std::string want;  // the log lines, then the events, each ending in "\n"
};

// Turns an effect into the text the tables compare: log lines first, then the events, whatever
// order they were made in. An effect with neither gives an empty string, which is how a step says
// that nothing happens.
std::string effect_text(const Effect& e) {
  std::string s;
  for (const std::string& l : e.log) s += l + "\n";
  for (const LeaseEvent& ev : e.events)
    s += std::string(ev.action == LeaseEvent::kDel   ? "del "
                     : ev.action == LeaseEvent::kOld ? "old "
                     : ev.action == LeaseEvent::kEnd ? "end "
                                                     : "add ") +
         binding_text(ev.lease.binding) + " " + std::to_string(ev.lease.expires) +
         (ev.lease.renewed ? " renewed" : "") + "\n";
  return s;
}

// The address given up stands in ciaddr. Frame source and chaddr stay equal, as client() made
// them, so the source check lets the message through.
Frame release() {
  Frame f = client(7);
  f.ciaddr = kClientIp;
  f.ip_src = kClientIp;
  return f;
}

// The default transaction is Frame's own, so nak() answers client(), while nak(kForgedXid) answers
// only a forged request.
Frame nak(uint32_t xid = Frame{}.xid) {
  Frame f;
  f.xid = xid;
  f.options = cat({type(6), server_id({10, 9, 0, 1}), end()});
  return f;
}

// A second server with its own MAC, address and server id, speaking to the same client. By default
// it is an OFFER; 5 makes it an ACK. Log lines are limited per server, so its source has to differ
// from that of ack().
Frame rogue_offer(uint8_t t = 2) {
  Frame f = ack();
  f.src = {0x02, 0, 0, 0, 0x66, 0x66};
  f.ip_src = {10, 9, 0, 66};
  f.yiaddr = {10, 9, 0, 200};
  f.options = cat({type(t), server_id({10, 9, 0, 66}), lease(600), end()});
  return f;
}

// The effect of the first ACK when it is read at 1000: the event's end is 1000 + 120 = 1120,
// without the renewed mark.
const char kBound[] =
    "bound 02:00:00:00:0c:01 10.9.0.100 (alpha) on port3, a lease of 120 s from server 10.9.0.1 (02:00:00:00:00:01)\n"
    "old 02:00:00:00:0c:01 10.9.0.100 1120\n";

// The log line and the event of the client's renewal of its 120-second lease.
std::string renewal(int64_t expires, bool marked = false) {
  // expires is the time of the ACK plus 120, so an ACK at 1060 needs 1180. marked belongs to a
  // renewal that came at half the lease or later.
  return "renewed 02:00:00:00:0c:01 10.9.0.100 (alpha), a lease of 120 s from server 10.9.0.1 (02:00:00:00:00:01)\n"
         "old 02:00:00:00:0c:01 10.9.0.100 " + std::to_string(expires) + (marked ? " renewed" : "") + "\n";
}

// Without a state the sequence starts from an empty one of its own. A test passes its own state to
// go on from an earlier sequence or to call other methods in between.
void run_steps(const char* name, const std::vector<Step>& steps, SnoopState* state = nullptr) {
  SnoopState own;
  SnoopState& s = state ? *state : own;
  for (size_t i = 0; i < steps.size(); ++i) {
    DhcpMessage m;
    // The ASSERT leaves only this function; the calling test goes on with its next sequence.
    ASSERT_EQ(parse(build(steps[i].frame), &m), ParseResult::kOk) << name << " step " << i;
    EXPECT_EQ(effect_text(s.on_message(m, steps[i].port, steps[i].trusted, steps[i].at)), steps[i].want)
        << name << " step " << i;
  }
}

TEST(SnoopState, TableOfSequences) {
  const Frame request = client(3);
  Frame other_ip = ack();
  other_ip.yiaddr = {10, 9, 0, 101};
  Frame decline = client(4);
  decline.options = cat({type(4), option(50, ip(kClientIp)), end()});
  // All bits set is DHCP's value for an infinite lease. It must not be added to the time as a
  // number of seconds, and the event shows its end as 0.
  Frame infinite = ack(0xffffffff);
  Frame inform_ack = ack();
  // The ACK of an INFORM gives no address, so there is nothing to bind.
  inform_ack.yiaddr = {};
  Frame no_lease = ack();
  no_lease.options = cat({type(5), end()});
  Frame broadcast_chaddr = ack();
  broadcast_chaddr.chaddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  // The same ACK in the same second leaves the end at 1120, so neither a log line nor an event is
  // made.
  run_steps("bind, then the same ACK again",
            {{request, "port3", false, 990, ""}, {ack(), "eth5", true, 1000, kBound}, {ack(), "eth5", true, 1000, ""}});
  // 60 s into a lease of 120 s is half of it, so this ACK extends the lease to 1180 and sets the
  // renewed mark.
  run_steps("renew",
            {{request, "port3", false, 990, ""},
             {ack(), "eth5", true, 1000, kBound},
             {ack(), "eth5", true, 1060, renewal(1180, true)}});
  // The new address is bound on the same port with a fresh end, 1010 + 120 = 1130. No separate
  // event removes the old address.
  run_steps("a new address for the client",
            {{request, "port3", false, 990, ""},
             {ack(), "eth5", true, 1000, kBound},
             {other_ip, "eth5", true, 1010,
              "bound 02:00:00:00:0c:01 10.9.0.101 (alpha) on port3, a lease of 120 s from server 10.9.0.1 "
              "(02:00:00:00:00:01)\nold 02:00:00:00:0c:01 10.9.0.101 1130\n"}});
  // The second NAK finds no binding left and is passed over without a line.
  run_steps("NAK",
            {{request, "port3", false, 990, ""},
             {ack(), "eth5", true, 1000, kBound},
             {nak(), "eth5", true, 1010,
              "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): DHCPNAK from server 10.9.0.1 (02:00:00:00:00:01)\n"
              "del 02:00:00:00:0c:01 10.9.0.100 1120\n"},
             {nak(), "eth5", true, 1011, ""}});
  run_steps("a NAK on an untrusted port",
            {{request, "port3", false, 990, ""},
             {ack(), "eth5", true, 1000, kBound},
             {nak(), "port4", false, 1010,
              "refused DHCPNAK for 02:00:00:00:0c:01 from server 10.9.0.1 (02:00:00:00:00:01) on port4: not a "
              "trusted port\n"}});
  run_steps("release from the port it was bound on",
            {{request, "port3", false, 990, ""},
             {ack(), "eth5", true, 1000, kBound},
             {release(), "port3", false, 1010,
              "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): DHCPRELEASE on port3\n"
              "del 02:00:00:00:0c:01 10.9.0.100 1120\n"}});
  // The line at 1010 starts the minute. The release at 1020 and the decline at 1030 are counted
  // together, and the next line, at 1070, tells of 2 more. The victim's own decline from port3
  // still works after all of them.
  run_steps("a forged release and decline from another port, logged once a minute",
            {{request, "port3", false, 990, ""},
             {ack(), "eth5", true, 1000, kBound},
             {release(), "port4", false, 1010,
              "ignored DHCPRELEASE of 02:00:00:00:0c:01 10.9.0.100 on port4: it was bound on port3\n"},
             {release(), "port4", false, 1020, ""},
             {decline, "port4", false, 1030, ""},
             {release(), "port4", false, 1070,
              "ignored DHCPRELEASE of 02:00:00:00:0c:01 10.9.0.100 on port4: it was bound on port3 (and 2 more "
              "like it since the last such line)\n"},
             {decline, "port3", false, 1080,
              "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): DHCPDECLINE on port3\n"
              "del 02:00:00:00:0c:01 10.9.0.100 1120\n"}});
  run_steps("a release of another address changes nothing",
            {{request, "port3", false, 990, ""}, {ack(), "eth5", true, 1000, kBound},
             {[] { Frame f = release(); f.ciaddr = {10, 9, 0, 7}; return f; }(), "port3", false, 1010, ""}});
  // The OFFER at 1000 is logged, and the ACKs at 1001 and 1059 are only counted. The other
  // server's ACK at 1059 has its own limit and gets a line at once; at 1060 the minute is over and
  // the 2 held back are told.
  run_steps("a rogue server, logged once a minute per server",
            {{rogue_offer(), "port4", false, 1000,
              "refused DHCPOFFER for 02:00:00:00:0c:01 from server 10.9.0.66 (02:00:00:00:66:66) on port4: not a "
              "trusted port\n"},
             {rogue_offer(5), "port4", false, 1001, ""},
             {rogue_offer(5), "port4", false, 1059, ""},
             {ack(), "port4", false, 1059,
              "refused DHCPACK for 02:00:00:00:0c:01 from server 10.9.0.1 (02:00:00:00:00:01) on port4: not a "
              "trusted port\n"},
             {rogue_offer(5), "port4", false, 1060,
              "refused DHCPACK for 02:00:00:00:0c:01 from server 10.9.0.66 (02:00:00:00:66:66) on port4: not a "
              "trusted port (and 2 more like it since the last such line)\n"}});
  // An ACK may be read before its request, so it is kept for a while. It is judged only when a
  // later message is read: 2 s on it still waits, 3 s on it is given up. The releases serve just
  // to move the time, as there is no binding for them to remove.
  run_steps("an ACK that answers no request seen binds nothing, after it waited for one",
            {{ack(), "eth5", true, 1000, ""},
             {release(), "port3", false, 1002, ""},
             {release(), "port3", false, 1003,
              "ignored DHCPACK for 02:00:00:00:0c:01 10.9.0.100: it answers no request seen\n"}});
  run_steps("a lease that never ends",
            {{request, "port3", false, 990, ""},
             {infinite, "eth5", true, 1000,
              "bound 02:00:00:00:0c:01 10.9.0.100 (alpha) on port3, a lease that never ends from server 10.9.0.1 "
              "(02:00:00:00:00:01)\nold 02:00:00:00:0c:01 10.9.0.100 0\n"}});
  // Only the broadcast MAC is worth a log line; an ACK without an address or lease time is passed
  // over quietly.
  run_steps("no address, no lease time, no ordinary MAC: nothing bound",
            {{inform_ack, "eth5", true, 1000, ""},
             {no_lease, "eth5", true, 1000, ""},
             {broadcast_chaddr, "eth5", true, 1000,
              "ignored DHCPACK for ff:ff:ff:ff:ff:ff 10.9.0.100: " +
                  mac_warning({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) + "\n"}});
}

// The attacks as a client behind port4 makes them, against the victim bound
// on port3: each frame as crafted, the victim still bound after it.
const Mac kAttacker{0x02, 0, 0, 0, 0x0a, 0x01};
// Has to differ from Frame's default transaction, or a request carrying it would look like the
// victim's own.
constexpr uint32_t kForgedXid = 0x66000001;

// A client's message with the victim's chaddr, of transaction xid, from the
// attacker's own source or the victim's (forged).
Frame forged(uint8_t t, uint32_t xid, bool forged_source) {
  Frame f = client(t);
  f.xid = xid;
  // client() already made the source equal to chaddr, so the forged case needs no change and only
  // the honest source has to be set.
  if (!forged_source) f.src = kAttacker;
  return f;
}

// INIT-REBOOT: no server id, ciaddr 0, an address of another network asked.
Frame init_reboot(uint32_t xid, bool forged_source) {
  Frame f = forged(3, xid, forged_source);
  // The address asked for lies outside the server's 10.9.0 network, which is what makes a real
  // server answer with a NAK.
  f.options = cat({type(3), option(50, {192, 168, 77, 5}), end()});
  return f;
}

Frame with_options(Frame f, std::initializer_list<Bytes> options) {
  f.options = cat(options);
  return f;
}

// Another client's DISCOVER: what else the snooper reads, seconds later.
Frame bystander() {
  // Has its own MAC in both source and chaddr, so reading it changes nothing for the victim. It
  // only brings the later time at which answers still waiting are judged.
  Frame f = client(1);
  f.chaddr = f.src = {0x02, 0, 0, 0, 0x0b, 0x01};
  return f;
}

Frame ack_of(uint32_t xid, uint32_t seconds = 120) {
  Frame f = ack(seconds);
  f.xid = xid;
  return f;
}

TEST(SnoopAttacks, NoFrameFromAnotherPortUnbindsOrMovesTheVictim) {
  // The starting point of most sequences here: the victim bound on port3 from 1000 to 1120.
  const Step bind_victim[] = {{client(3), "port3", false, 990, ""}, {ack(), "eth5", true, 1000, kBound}};
  // Puts the two binding steps in front, so step numbers in a failure count them: the first step
  // of the attack is step 2.
  const auto with_victim = [&](std::vector<Step> attack) {
    attack.insert(attack.begin(), std::begin(bind_victim), std::end(bind_victim));
    return attack;
  };
  const char kStillBound[] = "";
  // The request came from port4 and the binding is on port3, so the NAK is not obeyed. It waits
  // first, in case the same transaction was also asked on port3 and is still to be read, and is
  // given up at 1013.
  run_steps("a forged INIT-REBOOT REQUEST and the server's NAK of it",
            with_victim({{init_reboot(kForgedXid, true), "port4", false, 1010, kStillBound},
                         // It waits for a copy of its transaction from port3, which never comes.
                         {nak(kForgedXid), "eth5", true, 1010, kStillBound},
                         {bystander(), "port5", false, 1013,
                          "ignored DHCPNAK for 02:00:00:00:0c:01 10.9.0.100: it answers a request on port4, and the "
                          "binding was made on port3\n"}}));
  // Here the transaction was seen on both ports, so it cannot be told whose request the NAK
  // answers. No waiting could settle that, so it is ignored at once.
  run_steps("the same with the victim's own transaction, copied from its broadcast",
            with_victim({{init_reboot(Frame{}.xid, true), "port4", false, 1010, kStillBound},
                         {nak(), "eth5", true, 1010,
                          "ignored DHCPNAK for 02:00:00:00:0c:01 10.9.0.100: its transaction was asked on port3 and "
                          "on port4 too\n"}}));
  // A request whose frame source differs from chaddr is not remembered at all, which leaves the
  // NAK without a request to answer.
  run_steps("the same from the attacker's own source: the request does not count, the NAK answers none",
            with_victim({{init_reboot(kForgedXid, false), "port4", false, 1010,
                          "ignored DHCPREQUEST for 02:00:00:00:0c:01 on port4: the frame's source is "
                          "02:00:00:00:0a:01\n"},
                         {nak(kForgedXid), "eth5", true, 1010, kStillBound},
                         {bystander(), "port5", false, 1013,
                          "ignored DHCPNAK for 02:00:00:00:0c:01 10.9.0.100: it answers no request seen\n"}}));
  // The ACK of the request from port4 must neither move the binding to port4 nor extend it, or the
  // release that follows from port4 would count. The victim's renewal at 1060 then moves the end
  // to 1180, and its release carries that end.
  run_steps("a REQUEST from another port, the server's ACK of it, then a forged RELEASE",
            with_victim({{forged(3, kForgedXid, true), "port4", false, 1010, kStillBound},
                         {ack_of(kForgedXid), "eth5", true, 1010, kStillBound},
                         {release(), "port4", false, 1011,
                          "ignored DHCPRELEASE of 02:00:00:00:0c:01 10.9.0.100 on port4: it was bound on port3\n"},
                         {bystander(), "port5", false, 1013,
                          "ignored DHCPACK for 02:00:00:00:0c:01 10.9.0.100: it answers a request on port4, and the "
                          "binding was made on port3\n"},
                         // The victim's own renewal and release still count.
                         {client(3), "port3", false, 1060, ""},
                         {ack(), "eth5", true, 1060,
                          renewal(1180, true)},
                         {release(), "port3", false, 1070,
                          "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): DHCPRELEASE on port3\n"
                          "del 02:00:00:00:0c:01 10.9.0.100 1180\n"}}));
  // The right port is not enough: the source check comes first, so another station behind port3
  // cannot release the victim's address this way.
  run_steps("a RELEASE from the victim's own port with another source",
            with_victim({{[] { Frame f = release(); f.src = kAttacker; return f; }(), "port3", false, 1010,
                          "ignored DHCPRELEASE for 02:00:00:00:0c:01 on port3: the frame's source is "
                          "02:00:00:00:0a:01\n"}}));
  // port4 is logged at 1000, and its DISCOVER at 1001 is counted with it; port5 has a limit of its
  // own. At 1060 port4's line tells of that 1 more. The ACK to transaction 4 then finds no
  // request, as none of these was remembered.
  run_steps("mismatched sources, logged once a minute per port and counted",
            {{forged(3, 1, false), "port4", false, 1000,
              "ignored DHCPREQUEST for 02:00:00:00:0c:01 on port4: the frame's source is 02:00:00:00:0a:01\n"},
             {forged(1, 2, false), "port4", false, 1001, ""},
             {forged(3, 3, false), "port5", false, 1002,
              "ignored DHCPREQUEST for 02:00:00:00:0c:01 on port5: the frame's source is 02:00:00:00:0a:01\n"},
             {forged(3, 4, false), "port4", false, 1060,
              "ignored DHCPREQUEST for 02:00:00:00:0c:01 on port4: the frame's source is 02:00:00:00:0a:01 (and 1 "
              "more like it since the last such line)\n"},
             {ack_of(4), "eth5", true, 1060, ""},
             {bystander(), "port5", false, 1063,
              "ignored DHCPACK for 02:00:00:00:0c:01 10.9.0.100: it answers no request seen\n"}});
  // The sockets of two ports are read one after the other, so the answer can come up first. The
  // request then yields the whole effect of the binding, with port3 taken from it.
  run_steps("an ACK read before the request it answers (another port's socket) binds once the request is read",
            {{ack(), "eth5", true, 1000, ""}, {client(3), "port3", false, 1000, kBound}});
  // Both requests carry the same transaction and the ACK has no name in it. The port and the name
  // have to come from the same request, port3's, so "evil" never reaches the log or the lease.
  run_steps("a host name sent from another port is not the binding's",
            {{with_options(client(3), {type(3), hostname("alpha"), end()}), "port3", false, 990, ""},
             {with_options(forged(3, Frame{}.xid, true), {type(3), hostname("evil"), end()}), "port4", false, 995, ""},
             {with_options(ack(), {type(5), server_id({10, 9, 0, 1}), lease(120), end()}), "eth5", true, 1000,
              kBound}});
  // To the snooper a real move looks the same as a forged request from another port, so it gets
  // the same answer: the binding stays on port3.
  run_steps("a client that moved keeps its binding until its lease ends",
            with_victim({{forged(3, kForgedXid, true), "port6", false, 1010, kStillBound},
                         {ack_of(kForgedXid), "eth5", true, 1010, kStillBound},
                         {bystander(), "port5", false, 1013,
                          "ignored DHCPACK for 02:00:00:00:0c:01 10.9.0.100: it answers a request on port6, and the "
                          "binding was made on port3\n"}}));
}

// Half the lease is counted from 1000, when the binding was made, and not from the last ACK: the
// one at 1059 moves the end to 1179 without the mark, and one second later the mark is set.
// Counted from the last ACK, a client that keeps asking would never reach half.
TEST(SnoopAttacks, AskingTwiceIsNoRenewal) {
  // Made at 1000 with a lease of 120 s: a renewal counts from 1060 (T1).
  run_steps("the repeated REQUEST",
            {{client(3), "port3", false, 990, ""},
             {ack(), "eth5", true, 1000, kBound},
             {client(3), "port3", false, 1001, ""},
             {ack(), "eth5", true, 1001,
              renewal(1121)},
             {client(3), "port3", false, 1059, ""},
             {ack(), "eth5", true, 1059,
              renewal(1179)},
             {client(3), "port3", false, 1060, ""},
             {ack(), "eth5", true, 1060,
              renewal(1180, true)},
             // Renewed once, it stays so.
             {client(3), "port3", false, 1061, ""},
             {ack(), "eth5", true, 1061,
              renewal(1181, true)}});
}

// Through the lease state's seniority rule: a full table of real clients,
// none at half its lease yet, and fakes from another port that each ask
// twice, a second apart. A fake's second ACK is no renewal: the fakes push
// out each other, never a real client.
TEST(SnoopAttacks, FakesAskingTwicePushOutNoRealClient) {
  SnoopState snooper;
  ModuleState module;
  LeaseState leases;
  // Carries one frame through the whole chain: parsed, read by the snooper, each event planned
  // against the present module and leases, the steps applied, and the leases brought up to date.
  // The next event has to see this result, so both states are updated inside the loop.
  const auto take = [&](const Frame& f, const char* port, bool trusted, int64_t now) {
    DhcpMessage m;
    ASSERT_EQ(parse(build(f), &m), ParseResult::kOk);
    for (const LeaseEvent& ev : snooper.on_message(m, port, trusted, now).events) {
      const LeasePlan p = plan_lease(module, leases, {}, ev, now);
      // The qualified name is needed because this file has a Step of its own.
      for (const ctl::Step& st : p.steps) module = after_step(module, st);
      leases = current_leases(p.next, module, {});
    }
  };
  // kind and n go into both the MAC and the address, so real clients (0x0c) and fakes (0x0f)
  // cannot collide. The request and the answer share chaddr and the default transaction, so they
  // belong together.
  const auto client_of = [](uint8_t kind, uint8_t n) {
    Frame request = client(3), answer = ack(3600);
    request.chaddr = request.src = answer.chaddr = {0x02, 0, 0, 0, kind, n};
    answer.yiaddr = {10, 9, kind, n};
    return std::make_pair(request, answer);
  };
  // These leases run 3600 s from 1000, so half is reached at 2800, long after the last fake. The
  // counter is a uint8_t, so the loop ends only while kDefaultMaxBindings is at most 255.
  for (uint8_t n = 0; n < kDefaultMaxBindings; ++n) {
    const auto real = client_of(0x0c, n);
    take(real.first, "port3", false, 1000);
    take(real.second, "eth5", true, 1000);
  }
  // The table must be full, or the fakes would find free places and push out nobody.
  ASSERT_EQ(module.bindings.size(), static_cast<size_t>(kDefaultMaxBindings));
  for (uint8_t n = 0; n < 20; ++n) {
    const auto fake = client_of(0x0f, n);
    // Fake n asks at 1100 + 2n and again a second later, the last at 1139. Only a renewal at half
    // the lease gives seniority, so the second request earns none.
    for (int64_t at : {1100 + 2 * n, 1101 + 2 * n}) {
      Frame answer = fake.second;
      take(fake.first, "port4", false, at);
      take(answer, "eth5", true, at);
    }
  }
  int real_bound = 0;
  for (uint8_t n = 0; n < kDefaultMaxBindings; ++n)
    real_bound += module.contains(Binding{{0x02, 0, 0, 0, 0x0c, n}, {10, 9, 0x0c, n}});
  EXPECT_EQ(real_bound, kDefaultMaxBindings - 1) << "the first fake took the newest real client's place, and no more";
}

TEST(SnoopAttacks, AFloodOnAnotherPortPushesOutNoClientOfThisOne) {
  SnoopState s;
  run_steps("the victim asks", {{client(3), "port3", false, 1000, ""}}, &s);
  // Sends twice as many requests as a port may keep, half for new clients and half for the
  // victim's MAC, so port4's store overflows. The victim's request lives under port3 and must not
  // be the one dropped.
  for (uint32_t i = 0; i < 2 * kMaxClientsPerPort; ++i) {
    // New clients, and the victim's chaddr with its source forged, each a new transaction.
    Frame f = client(3);
    f.xid = i;
    // Three bytes of the MAC spell out i, which makes each odd step a client not seen before.
    if (i % 2) f.chaddr = f.src = {0x02, 0x01, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i), 0};
    DhcpMessage m;
    ASSERT_EQ(parse(build(f), &m), ParseResult::kOk);
    EXPECT_EQ(effect_text(s.on_message(m, "port4", false, 1000)), "");
  }
  run_steps("the server's ACK of the victim's request", {{ack(), "eth5", true, 1000, kBound}}, &s);
}

TEST(SnoopState, ExpiryAndARestart) {
  SnoopState s;
  run_steps("bound", {{client(3), "port3", false, 990, ""}, {ack(), "eth5", true, 1000, kBound}}, &s);
  LeaseState file;
  const Binding b{{0x02, 0, 0, 0, 0x0c, 0x01}, kClientIp};
  const Binding other{{0x02, 0, 0, 0, 0x0d, 0x01}, {10, 9, 0, 102}};
  // The first lease matches what the snooper saw itself. The second has an unknown end, so it does
  // not end by the clock; what ends for that binding is its entry in removed, at 1050.
  file.leases = {Lease{b, "alpha", 1120, false, "port3"}, Lease{other, "", kExpiryUnknown, false}};
  file.removed = {Lease{other, "", 1050, false}};
  // An end is told as such, for the lease state under the writers' lock to
  // judge again: a renewal written since this read stands.
  EXPECT_EQ(effect_text(s.expire(file, 1120)), "end 02:00:00:00:0d:01 10.9.0.102 1050\n");
  // The lease's own end, 1120, is still valid at 1120 in the call above; 1121 is the first second
  // past it.
  EXPECT_EQ(effect_text(s.expire(file, 1121)),
            "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): its lease ended\n"
            "end 02:00:00:00:0c:01 10.9.0.100 1120\n");
  // One that did not take (the lease state still holds the lease) is told
  // again a minute later, not every second.
  EXPECT_EQ(effect_text(s.expire(file, 1122)), "");
  // The removed entry was last told at 1120, so it is due again at 1180. The lease was told a
  // second later and comes up at 1181: each one keeps its own minute.
  EXPECT_EQ(effect_text(s.expire(file, 1180)), "end 02:00:00:00:0d:01 10.9.0.102 1050\n");
  EXPECT_EQ(effect_text(s.expire(file, 1181)),
            "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): its lease ended\n"
            "end 02:00:00:00:0c:01 10.9.0.100 1120\n");
  // The lease ended: a release now has nothing to remove.
  run_steps("after its end", {{release(), "port3", false, 1122, ""}}, &s);

  // A restart: the file's lease (renewed by another writer, so its end is
  // later than the one this snooper saw) is known again, with its port.
  file.leases[0].expires = 1300;
  SnoopState restarted;
  // restore() gives the new state the leases and ports of the file, since it has seen none of the
  // requests. The end of 1300 in the file also keeps the lease alive at 1200 below.
  restarted.restore(file);
  EXPECT_EQ(effect_text(restarted.expire(file, 1200)), "end 02:00:00:00:0d:01 10.9.0.102 1050\n");
  // After the restart the ACK at 1211 extends the lease to 1331 without the mark, and the one at
  // 1271, 60 s or half a lease later, sets it. The release from port3 then removes the binding
  // with the last end, 1391.
  run_steps("a restart keeps the port: a forged release refused, the renewal half a lease on not renewed yet",
            {{release(), "port4", false, 1205,
              "ignored DHCPRELEASE of 02:00:00:00:0c:01 10.9.0.100 on port4: it was bound on port3\n"},
             {client(3), "port3", false, 1210, ""},
             {ack(), "eth5", true, 1211,
              renewal(1331)},
             {client(3), "port3", false, 1271, ""},
             {ack(), "eth5", true, 1271,
              renewal(1391, true)},
             {release(), "port3", false, 1272,
              "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): DHCPRELEASE on port3\n"
              "del 02:00:00:00:0c:01 10.9.0.100 1391\n"}},
            &restarted);

  // A lease state without the port (the lease script's, or an older file):
  // no release, decline or NAK is taken until the client's next request
  // that the server answers shows it.
  file.leases[0].port.clear();
  SnoopState without;
  without.restore(file);
  // Without a known port even the release from port3 is refused. The request from port3 and the
  // ACK at 1211 give the binding its port again, so the same release is obeyed at 1212.
  run_steps("a restart without the port",
            {{release(), "port3", false, 1205,
              "ignored DHCPRELEASE of 02:00:00:00:0c:01 10.9.0.100 on port3: the port it was bound on is not known "
              "since the start\n"},
             {client(3), "port3", false, 1210, ""},
             {ack(), "eth5", true, 1211,
              renewal(1331)},
             {release(), "port3", false, 1212,
              "unbound 02:00:00:00:0c:01 10.9.0.100 (alpha): DHCPRELEASE on port3\n"
              "del 02:00:00:00:0c:01 10.9.0.100 1331\n"}},
            &without);
}

TEST(SnoopState, AFloodOfClientsAndServersStaysBounded) {
  SnoopState s;
  size_t lines = 0;
  for (uint32_t i = 0; i < 3 * kMaxClientsPerPort; ++i) {
    Frame f = client(1);
    f.chaddr = f.src = {0x02, 0x01, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i), 0};
    DhcpMessage m;
    ASSERT_EQ(parse(build(f), &m), ParseResult::kOk);
    // These DISCOVERs overflow what is kept for port5. Only the replies below are counted in
    // lines, so the effect is dropped here.
    s.on_message(m, "port5", false, 1000);
    // A server of a new address each reply: at most 20 lines a minute.
    Frame r = rogue_offer();
    r.src = f.chaddr;
    ASSERT_EQ(parse(build(r), &m), ParseResult::kOk);
    // The integer division comes first: replies 0 to 999 are read at 1000, the next thousand at
    // 1060, and so on.
    lines += s.on_message(m, "port5", false, 1000 + i / 1000 * 60).log.size();  // a minute a thousand
  }
  // 13 minutes of 20 lines make 260, and each minute but the first adds one line about those held
  // back: 272 in all. This needs 3 * kMaxClientsPerPort to be above 12000 and at most 13000.
  EXPECT_EQ(lines, 20u * 13 + 12);  // 13 minutes, each after the first saying how many the one before held back
  DhcpMessage m;
  ASSERT_EQ(parse(build(rogue_offer()), &m), ParseResult::kOk);
  // Opens the minute after the flood. The last one held the replies past 12000, of which 20 were
  // logged, and the rest are the number told here ahead of the new line.
  EXPECT_EQ(effect_text(s.on_message(m, "port4", false, 1000 + 13 * 60)),
            "and " + std::to_string(3 * kMaxClientsPerPort - 12000 - 20) +
                " more refused or ignored messages not logged in the minute before, "
            "past 20 lines\nrefused DHCPOFFER for 02:00:00:00:0c:01 from server 10.9.0.66 (02:00:00:00:66:66) on "
            "port4: not a trusted port\n");
  // The real client still binds, with the port its request came from.
  run_steps("after the flood", {{client(3), "port3", false, 2000, ""},
                                {ack(), "eth5", true, 2000,
                                 "bound 02:00:00:00:0c:01 10.9.0.100 (alpha) on port3, a lease of 120 s from server "
                                 "10.9.0.1 (02:00:00:00:00:01)\nold 02:00:00:00:0c:01 10.9.0.100 2120\n"}},
            &s);
}

}  // namespace
}  // namespace snoop
}  // namespace ctl
