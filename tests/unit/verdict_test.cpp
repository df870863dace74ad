#include <cstring>

#include "hook/exempt_ports.h"
#include "platform/host/kernel/host_kernel.h"
#include "tests/unit/fixture.h"

namespace aftest {
namespace {

const Binding kBound{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {192, 168, 1, 1}};
// Shares one half of its pair with kBound, as the next one does with the other half: a lookup that
// compared just the MAC or just the address would accept one of them.
const Binding kSameMacOtherIp{kBound.first, {192, 168, 1, 2}};
const Binding kOtherMacSameIp{{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}, kBound.second};

// Ethernet header (with tags of the given types in front of the inner type),
// then an Ethernet/IPv4 ARP body.
std::vector<uint8_t> arp_frame(const Binding& sender, uint16_t op = 1, std::vector<uint16_t> tags = {},
                               uint16_t type = 0x0806) {
  // Broadcast destination, then a source MAC that differs from the ARP sender's, so a filter that
  // looked up the Ethernet source instead of the ARP body would fail the bound cases.
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1};
  // Four bytes per tag: the type, high byte first, then a TCI of 0x0007, which is VLAN 7 with
  // priority and DEI clear. One tag moves the inner type from offset 12 to 16.
  for (uint16_t tag : tags) f.insert(f.end(), {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0x00, 0x07});
  // Type, hardware type 1, protocol type 0x0800, address lengths 6 and 4, then the operation. Its
  // high byte is fixed at 0, so op must stay below 256.
  f.insert(f.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 8, 0, 6, 4, 0,
                     static_cast<uint8_t>(op)});
  f.insert(f.end(), sender.first.begin(), sender.first.end());
  f.insert(f.end(), sender.second.begin(), sender.second.end());
  // Six zero bytes (count, then value) for the target MAC. An untagged frame thus comes to 14 + 8
  // + 10 + 10 = 42 bytes.
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), {192, 168, 1, 254});
  return f;
}

// len must not exceed the frame's size, or the end iterator runs past the vector.
std::vector<uint8_t> prefix(const std::vector<uint8_t>& frame, size_t len) {
  return std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(len));
}

class VerdictTest : public ModuleTest {
 protected:
  // Calls the hook directly, with no bridge in between, so a tag in the frame is still there when
  // the hook looks. The cuts are the offsets at which the frame is split into pieces. A verdict
  // other than accept or drop fails the test instead of passing for a drop.
  static bool accepts(const std::vector<uint8_t>& frame, const char* port = "eth1",
                      const std::vector<size_t>& cuts = {}, bool mac_header = true) {
    const auto skb = hostk::make_skb(frame, cuts, mac_header);
    const auto state = hostk::make_hook_state(port);
    const unsigned v = brLocalArpFilter(nullptr, skb.get(), state.get());
    EXPECT_TRUE(v == KS_NF_ACCEPT || v == KS_NF_DROP);
    return v == KS_NF_ACCEPT;
  }
  // The all-ones pair is the switch, not a binding: with flag 1 it turns filtering on.
  static void filter_on() { write("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n"); }
};

struct FrameCase {
  const char* what;
  std::vector<uint8_t> frame;
  bool on_accepts;  // with the filter on and kBound the only binding
};

// Built at start-up from kBound and its variants, which must stay defined above it, since globals
// of one source file are initialised in order of definition. Rows accepted for their type or tags
// carry an unbound sender, so a hook that looked them up after all would drop them and fail the
// row.
const FrameCase kFrames[] = {
    {"bound request", arp_frame(kBound, 1), true},
    {"bound reply", arp_frame(kBound, 2), true},
    {"same MAC, other address", arp_frame(kSameMacOtherIp), false},
    {"other MAC, same address", arp_frame(kOtherMacSameIp), false},
    {"unbound reply", arp_frame(kSameMacOtherIp, 2), false},
    {"802.1Q bound", arp_frame(kBound, 1, {0x8100}), true},
    {"802.1Q unbound", arp_frame(kSameMacOtherIp, 1, {0x8100}), false},
    {"802.1ad outer tag: not looked at", arp_frame(kSameMacOtherIp, 1, {0x88a8}), true},
    {"802.1ad then 802.1Q: not looked at", arp_frame(kSameMacOtherIp, 1, {0x88a8, 0x8100}), true},
    {"two 802.1Q tags: inner type is a tag, not ARP", arp_frame(kSameMacOtherIp, 1, {0x8100, 0x8100}), true},
    {"IPv4", arp_frame(kSameMacOtherIp, 1, {}, 0x0800), true},
    {"IPv6", arp_frame(kSameMacOtherIp, 1, {}, 0x86dd), true},
    {"RARP", arp_frame(kSameMacOtherIp, 1, {}, 0x8035), true},
};

TEST_F(VerdictTest, SwitchOffAcceptsEverything) {
  // With a binding present, the unbound rows can pass only because the switch is off, not because
  // the table is empty.
  write(command(kBound, 1));
  for (const FrameCase& c : kFrames) EXPECT_TRUE(accepts(c.frame)) << c.what;
}

TEST_F(VerdictTest, SwitchOnFiltersArpByBinding) {
  write(command(kBound, 1));
  filter_on();
  for (const FrameCase& c : kFrames) EXPECT_EQ(accepts(c.frame), c.on_accepts) << c.what;
}

TEST_F(VerdictTest, SwitchOnEmptyTableDropsArpFromOrdinaryPorts) {
  filter_on();
  // Near misses of the default prefixes: neighbours such as eth4 and eth7, names that stop short
  // such as "w" and "eth", and another case in "Wl0".
  for (const char* port : {"eth0", "eth1", "eth4", "eth7", "lan1", "br0", "w", "wx0", "Wl0", "eth", "et", ""}) {
    EXPECT_FALSE(accepts(arp_frame(kBound), port)) << port;
    EXPECT_FALSE(accepts(arp_frame(kBound, 1, {0x8100}), port)) << port;
  }
}

TEST_F(VerdictTest, ExemptPortPrefixesAcceptWithoutLookup) {
  filter_on();
  // The table is empty, so acceptance can come only from the port's name. A prefix is enough:
  // eth50 passes by way of eth5.
  for (const char* port : {"wl", "wl0", "wl0.1", "wlan0", "eth5", "eth50", "eth5.7", "eth6", "eth60", "eth6x"})
    EXPECT_TRUE(accepts(arp_frame(kBound), port)) << port;
}

// The table the module starts with is the default text's, parsed.
TEST(ExemptPorts, TheStaticTableIsTheDefaultsParse) {
  af::ExemptPorts parsed;
  // Filled with a non-zero pattern so that the comparison below also covers unused entries and
  // padding: a byte the parse left unwritten would still hold 0xa5.
  std::memset(&parsed, 0xa5, sizeof parsed);
  int at = -1;
  ASSERT_EQ(af::parse_exempt_ports(KS_EXEMPT_PORTS_DEFAULT, &parsed, &at), af::ExemptPortsFault::none);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(std::memcmp(&parsed, &af::gexemptPorts, sizeof parsed), 0);
}

TEST(ExemptPorts, ParseRefusesWhatNoPortsNameCouldMatchAndSaysWhere) {
  using F = af::ExemptPortsFault;
  // The position counts entries from 1, and 0 means no fault. Eight entries of up to 15 bytes fit.
  // A comma after the eighth starts a ninth entry, reported as too_many at 9 even though it is
  // empty, whereas "wl," is reported as empty at 2.
  const struct {
    const char* value;
    F fault;
    int at;
  } cases[] = {
      {"a,b,c,d,e,f,g,h", F::none, 0},
      {"abcdefghijklmno", F::none, 0},
      {"a,b,c,d,e,f,g,h,i", F::too_many, 9},
      {"a,b,c,d,e,f,g,h,", F::too_many, 9},
      {"wl,,eth5", F::empty, 2},
      {",", F::empty, 1},
      {"wl,", F::empty, 2},
      {"abcdefghijklmnop", F::too_long, 1},
      {"wl,eth0/1", F::bad_byte, 2},
      {"eth0:1", F::bad_byte, 1},
      {"wl eth5", F::bad_byte, 1},
      {"wl\teth5", F::bad_byte, 1},
      {"wl\n", F::bad_byte, 1},
      {"wl\r", F::bad_byte, 1},
  };
  for (const auto& c : cases) {
    af::ExemptPorts table = af::gexemptPorts;
    int at = -1;
    EXPECT_EQ(af::parse_exempt_ports(c.value, &table, &at), c.fault) << c.value;
    EXPECT_EQ(at, c.at) << c.value;
    if (c.fault != F::none) {
      // A refused list must leave the caller's table as it was, not half replaced.
      EXPECT_EQ(std::memcmp(&table, &af::gexemptPorts, sizeof table), 0) << c.value;
    }
  }
}

class ExemptPortsVerdictTest : public VerdictTest {
 protected:
  // These tests parse into the live table the hook reads, so the default has to be restored or
  // later tests would run with the last list chosen here.
  void TearDown() override {
    int at = 0;
    af::parse_exempt_ports(KS_EXEMPT_PORTS_DEFAULT, &af::gexemptPorts, &at);
    VerdictTest::TearDown();
  }
};

// Prefix tests, byte for byte, that read no byte past a name's end.
TEST_F(ExemptPortsVerdictTest, AChosenListReplacesTheDefault) {
  const struct {
    const char* value;
    std::vector<const char*> exempt, filtered;
  } cases[] = {
      {"lan4,up", {"lan4", "lan4x", "up", "up0", "upper"}, {"lan1", "lan", "u", "wl0", "eth5", "eth6", "Up0", ""}},
      {"", {}, {"wl0", "eth5", "eth6", "lan4", "a", ""}},
      {"e,eth5", {"e", "eth0", "eth5a"}, {"wl0", "f", ""}},
      {"abcdefghijklmno", {"abcdefghijklmno"}, {"abcdefghijklmn", "abcdefghijklmnO"}},
      {"\xc3\xa9", {"\xc3\xa9th0"}, {"\xc3", "\xc3\xa8"}},
  };
  filter_on();
  for (const auto& c : cases) {
    int at = 0;
    // Stops on a refused list, since the checks below would otherwise run against the previous
    // row's table.
    ASSERT_EQ(af::parse_exempt_ports(c.value, &af::gexemptPorts, &at), af::ExemptPortsFault::none) << c.value;
    for (const char* port : c.exempt) EXPECT_TRUE(accepts(arp_frame(kBound), port)) << c.value << ": " << port;
    for (const char* port : c.filtered) EXPECT_FALSE(accepts(arp_frame(kBound), port)) << c.value << ": " << port;
  }
}

TEST_F(VerdictTest, FrameWithoutLinkLayerHeaderIsAccepted) {
  filter_on();
  // The same frame with its link-layer header is dropped in SwitchOnFiltersArpByBinding, so the
  // missing header alone decides here.
  EXPECT_TRUE(accepts(arp_frame(kSameMacOtherIp), "eth1", {}, false));
}

// Every length from nothing to the whole frame: a frame that says ARP but is
// too short for the sender fields is dropped while the filter is on; one whose
// type cannot be read is not ARP. Nothing is read past the end (AddressSanitizer).
TEST_F(VerdictTest, TruncatedFrames) {
  write(command(kBound, 1));
  for (const bool tagged : {false, true}) {
    const std::vector<uint8_t> full = tagged ? arp_frame(kBound, 1, {0x8100}) : arp_frame(kBound);
    const size_t type_end = tagged ? 18 : 14;
    // Eight bytes of fixed ARP fields, then the sender's MAC (6) and address (4): 14 + 18 = 32
    // untagged, 36 tagged. The target fields are not needed for a verdict.
    const size_t sender_end = type_end + 18;
    for (size_t len = 0; len <= full.size(); ++len) {
      const std::vector<uint8_t> frame = prefix(full, len);
      // Starts over for each length because the previous round left the filter on, and the first
      // check needs it off.
      restart();
      write(command(kBound, 1));
      EXPECT_TRUE(accepts(frame)) << "filter off, length " << len << (tagged ? " tagged" : "");
      filter_on();
      // Untagged, lengths 0 to 13 pass as not ARP, 14 to 31 are dropped, and 32 to 42 pass because
      // the sender is bound. Tagged, the drops run from 18 to 35.
      const bool expected = len < type_end || len >= sender_end;
      EXPECT_EQ(accepts(frame), expected) << "length " << len << (tagged ? " tagged" : "");
    }
  }
}

// A frame held in pieces (a linear head and fragments) gets the verdict of its bytes, whatever the cuts.
TEST_F(VerdictTest, NonLinearFramesAtEveryCut) {
  write(command(kBound, 1));
  filter_on();
  for (const FrameCase& c : kFrames) {
    // Both ends are included, so a cut may also fall before the first byte or after the last.
    for (size_t cut = 0; cut <= c.frame.size(); ++cut) {
      EXPECT_EQ(accepts(c.frame, "eth1", {cut}), c.on_accepts) << c.what << ", cut at " << cut;
      EXPECT_EQ(accepts(c.frame, "eth1", {cut / 2, cut}), c.on_accepts) << c.what << ", cuts " << cut / 2;
    }
  }
}

// End to end through the bridge's receive path, which takes one outer tag off first.
TEST_F(VerdictTest, ReceivePathTakesOffTheOuterTag) {
  for (const char* port : {"eth1", "eth2"}) hostk::bridge_add_port(port);
  ASSERT_EQ(init_hook(), 0);
  write(command(kBound, 1));
  filter_on();
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    bool accepted;
  } cases[] = {
      {"untagged bound", arp_frame(kBound), true},
      {"untagged unbound", arp_frame(kSameMacOtherIp), false},
      {"802.1ad bound", arp_frame(kBound, 1, {0x88a8}), true},
      {"802.1ad unbound: filtered like untagged", arp_frame(kSameMacOtherIp, 1, {0x88a8}), false},
      {"802.1Q unbound", arp_frame(kSameMacOtherIp, 1, {0x8100}), false},
      {"802.1ad + 802.1Q unbound: inner tag left", arp_frame(kSameMacOtherIp, 1, {0x88a8, 0x8100}), false},
      {"802.1ad + 802.1Q bound", arp_frame(kBound, 1, {0x88a8, 0x8100}), true},
      {"under 14 bytes: never delivered", std::vector<uint8_t>(13, 0x02), false},
      {"tagged, under 20 bytes: dropped on receive", prefix(arp_frame(kBound, 1, {0x8100}), 19), false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostk::bridge_receive("eth1", c.frame), c.accepted) << c.what;
  fini_hook();
}

// The two receive paths the stand-in follows, with the filter off: Linux 4.1
// takes a tag off a frame of 18 bytes or more (6.1 wants 20), and a tag with
// DEI set leaves a 4.1 bridge with DEI cleared, whatever the verdict.
TEST_F(VerdictTest, ReceivePathOfLinux41AndOf61) {
  for (const char* port : {"eth1", "eth2"}) hostk::bridge_add_port(port);
  ASSERT_EQ(init_hook(), 0);
  std::vector<uint8_t> dei = arp_frame(kBound, 1, {0x8100});
  // Bytes 12 and 13 hold the tag's type, so byte 14 is the high byte of its TCI and 0x10 the DEI
  // bit: 0x0007 becomes 0x1007.
  dei[14] |= 0x10;
  std::vector<uint8_t> dei_cleared = arp_frame(kBound, 1, {0x8100});
  std::vector<uint8_t> inner_dei = arp_frame(kBound, 1, {0x88a8, 0x8100});
  // Behind a 4-byte outer tag, the inner tag's TCI starts at 18 instead of 14.
  inner_dei[18] |= 0x10;
  const std::vector<uint8_t> none;
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    bool accepted_6_1, accepted_4_1;
    // Empty stands for a frame that leaves unchanged, so the comparison below falls back to the
    // frame sent in.
    std::vector<uint8_t> left_4_1;  // how it leaves 4.1; 6.1 leaves every frame as it came
  } cases[] = {
      {"tagged, 20 bytes", prefix(arp_frame(kBound, 1, {0x8100}), 20), true, true, none},
      {"tagged, 19 bytes", prefix(arp_frame(kBound, 1, {0x8100}), 19), false, true, none},
      {"tagged, 18 bytes", prefix(arp_frame(kBound, 1, {0x8100}), 18), false, true, none},
      {"tagged, 17 bytes", prefix(arp_frame(kBound, 1, {0x8100}), 17), false, false, none},
      {"untagged, 14 bytes", prefix(arp_frame(kBound), 14), true, true, none},
      {"outer tag with DEI", dei, true, true, dei_cleared},
      {"inner tag with DEI: left alone", inner_dei, true, true, none},
  };
  for (const auto path : {hostk::ReceivePath::linux_6_1, hostk::ReceivePath::linux_4_1}) {
    hostk::set_receive_path(path);
    const bool is_4_1 = path == hostk::ReceivePath::linux_4_1;
    for (const Case& c : cases) {
      std::vector<uint8_t> left;
      const bool accepted = hostk::bridge_receive("eth1", c.frame, &left);
      EXPECT_EQ(accepted, is_4_1 ? c.accepted_4_1 : c.accepted_6_1) << c.what << (is_4_1 ? " on 4.1" : " on 6.1");
      // What leaves the bridge is compared only for accepted frames.
      if (accepted) {
        EXPECT_EQ(left, is_4_1 && !c.left_4_1.empty() ? c.left_4_1 : c.frame) << c.what << (is_4_1 ? " on 4.1" : " on 6.1");
      }
    }
  }
  // The path is shared state: ReceivePathTakesOffTheOuterTag sets none itself and expects the
  // 20-byte limit of 6.1.
  hostk::set_receive_path(hostk::ReceivePath::linux_6_1);
  fini_hook();
}

}  // namespace
}  // namespace aftest
