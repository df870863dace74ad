// filter_local and allow_probes: their parse, the verdict each gives, and
// how the stats count and record it at each point.
#include <cstring>

#include "base/load_options.h"
#include "platform/host/kernel/host_kernel.h"
#include "stats/arp_stats.h"
#include "tests/unit/fixture.h"

namespace aftest {
namespace {

// Senders named kBound... are given bindings in SetUp; the other three must stay out of the table,
// or the cases expecting af::kArpUnbound would fail.
const Binding kBound{{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, {10, 9, 0, 2}};
const Binding kUnbound{{0x02, 0x00, 0x00, 0x00, 0x00, 0x03}, {10, 9, 0, 3}};
const Binding kBoundProbe{{0x02, 0x00, 0x00, 0x00, 0x00, 0x04}, {0, 0, 0, 0}};
const Binding kUnboundProbe{{0x02, 0x00, 0x00, 0x00, 0x00, 0x05}, {0, 0, 0, 0}};
// The low bit of a MAC's first byte marks a group address: 0x03 here, 0x01 and 0xff below. The
// 0x02 senders are unicast.
const Binding kBoundGroup{{0x03, 0x00, 0x00, 0x00, 0x00, 0x06}, {10, 9, 0, 6}};
const Binding kBroadcast{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {10, 9, 0, 7}};
const Binding kBoundGroupProbe{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x08}, {0, 0, 0, 0}};
constexpr uint16_t kRequest = 1, kReply = 2;
constexpr uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Builds 42 bytes: a 14-byte Ethernet header and 28 bytes of ARP, with the sender's MAC at offset
// 22 and its address at 28. The Ethernet source is the same 02:00:00:00:00:99 in each frame and
// differs from the ARP sender, so the cases vary only what the ARP part claims. Just the low byte
// of op is stored, which is enough for the values used here.
std::vector<uint8_t> arp(const Binding& sender, uint16_t op, const uint8_t* to = kBroadcastMac) {
  std::vector<uint8_t> f(to, to + 6);
  f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x99, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, static_cast<uint8_t>(op)});
  f.insert(f.end(), sender.first.begin(), sender.first.end());
  f.insert(f.end(), sender.second.begin(), sender.second.end());
  f.insert(f.end(), {0, 0, 0, 0, 0, 0, 10, 9, 0, 1});
  return f;
}

TEST(LoadSwitches, OnlyZeroOrOneIsTaken) {
  const struct {
    const char* value;
    bool taken, on;
  } cases[] = {
      {"0", true, false}, {"1", true, true},   {"", false, false},   {"2", false, false},
      {"01", false, false}, {"1 ", false, false}, {" 1", false, false}, {"y", false, false},
      {"1\n", false, false}, {nullptr, false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a parse that returns true without storing
    // anything is caught. Refused rows have on = false, so out starts true and must still be true
    // afterwards.
    bool out = !c.on;
    const bool unchanged = out;
    EXPECT_EQ(af::parse_load_switch(c.value, &out), c.taken) << (c.value ? c.value : "(null)");
    EXPECT_EQ(out, c.taken ? c.on : unchanged) << (c.value ? c.value : "(null)");
  }
}

class LoadSwitchesTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The bindings go in while the switch is still off; the control command after them turns
    // filtering on. A binding that failed to go in would show up later as a bound case counted as
    // unbound.
    for (const Binding& b : {kBound, kBoundProbe, kBoundGroup, kBoundGroupProbe}) write(command(b, 1));
    write("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
  }
  // The verdict of the hook the load registers at point (with allow_probes, its own).
  static unsigned judge(const std::vector<uint8_t>& frame, af::ArpPoint point, const char* port = "port2",
                        bool probes = false) {
    // Calls the verdict function directly, with no hook registered and no bridge involved. The
    // linear pointer refers to the caller's own bytes and len is their full number, so a shortened
    // vector stands for a short frame.
    const auto skb = hostk::make_skb(frame);
    const auto state = hostk::make_hook_state(port);
    const unsigned char* linear = frame.data();
    const int len = static_cast<int>(frame.size());
    if (point == af::kPointLocal)
      return (probes ? af_local_probe_frame_verdict : af_local_frame_verdict)(nullptr, skb.get(), state.get(), linear,
                                                                              len);
    return (probes ? af_probe_frame_verdict : af_frame_verdict)(nullptr, skb.get(), state.get(), linear, len);
  }
  static af::StatsSnapshot snapshot() {
    af::StatsSnapshot s;
    af_stats_snapshot(&s);
    return s;
  }
};

// The same table at either point: each case's verdict and the one counter it
// lands in, with allow_probes off (today's verdict exactly) and on.
TEST_F(LoadSwitchesTest, ProbesAndGroupSendersAtEachPoint) {
  const struct {
    const char* what;
    Binding sender;
    uint16_t op;
    bool off_accepts;
    af::ArpOutcome off_counted;
    bool on_accepts;
    af::ArpOutcome on_counted;
  } cases[] = {
      {"bound request", kBound, kRequest, true, af::kArpBound, true, af::kArpBound},
      {"bound reply", kBound, kReply, true, af::kArpBound, true, af::kArpBound},
      {"unbound reply", kUnbound, kReply, false, af::kArpUnbound, false, af::kArpUnbound},
      {"probe, unbound", kUnboundProbe, kRequest, false, af::kArpUnbound, true, af::kArpProbe},
      {"probe, MAC bound to 0.0.0.0", kBoundProbe, kRequest, true, af::kArpBound, true, af::kArpBound},
      {"reply from 0.0.0.0, unbound", kUnboundProbe, kReply, false, af::kArpUnbound, false, af::kArpBadSender},
      {"reply from 0.0.0.0, bound", kBoundProbe, kReply, true, af::kArpBound, false, af::kArpBadSender},
      {"operation 3 from 0.0.0.0, unbound", kUnboundProbe, 3, false, af::kArpUnbound, false, af::kArpUnbound},
      {"group sender, bound", kBoundGroup, kReply, true, af::kArpBound, false, af::kArpBadSender},
      {"broadcast sender, unbound", kBroadcast, kRequest, false, af::kArpUnbound, false, af::kArpBadSender},
      {"group sender probing, bound", kBoundGroupProbe, kRequest, true, af::kArpBound, false, af::kArpBadSender},
  };
  for (const bool probes : {false, true}) {
    for (const af::ArpPoint point : {af::kPointForward, af::kPointLocal}) {
      for (const auto& c : cases) {
        const std::string what = std::string(c.what) + (probes ? ", allow_probes" : "") +
                                 (point == af::kPointLocal ? ", local" : ", forward");
        // Counters add up over all 44 judgements of this test, so each case is measured by the
        // difference between two snapshots.
        const af::StatsSnapshot before = snapshot();
        EXPECT_EQ(judge(arp(c.sender, c.op), point, "port2", probes) == KS_NF_ACCEPT,
                  probes ? c.on_accepts : c.off_accepts)
            << what;
        const af::StatsSnapshot after = snapshot();
        const af::ArpOutcome counted = probes ? c.on_counted : c.off_counted;
        // Walks the whole grid, so a frame counted twice, or at the other point, fails as surely
        // as one not counted.
        for (int p = 0; p < af::kArpPoints; ++p)
          for (int i = 0; i < af::kArpOutcomes; ++i)
            EXPECT_EQ(after.count[p][i] - before.count[p][i], p == point && i == counted ? 1u : 0u)
                << what << ": counter " << p << "/" << i;
      }
    }
  }
}

// Exempt ports, the switch and short frames at the local-in point as at the
// forward one.
TEST_F(LoadSwitchesTest, LocalInKeepsExemptPortsTheSwitchAndShortFrames) {
  const std::vector<uint8_t> unbound = arp(kUnbound, kReply);
  EXPECT_EQ(judge(unbound, af::kPointLocal, "wl0"), KS_NF_ACCEPT);
  // The first 31 bytes end one short of the sender's address, which fills offsets 28 to 31, so the
  // pair cannot be read in full and the frame is dropped as truncated.
  EXPECT_EQ(judge(std::vector<uint8_t>(unbound.begin(), unbound.begin() + 31), af::kPointLocal), KS_NF_DROP);
  // Switching off comes last because the truncated drop above is checked with filtering on. The
  // same unbound reply then passes, counted as filter-off.
  write("ff:ff:ff:ff:ff:ff 255.255.255.255 0\n");
  EXPECT_EQ(judge(unbound, af::kPointLocal), KS_NF_ACCEPT);
  const af::StatsSnapshot s = snapshot();
  EXPECT_EQ(s.count[af::kPointLocal][af::kArpExempt], 1u);
  EXPECT_EQ(s.count[af::kPointLocal][af::kArpTruncated], 1u);
  EXPECT_EQ(s.count[af::kPointLocal][af::kArpFilterOff], 1u);
  for (int i = 0; i < af::kArpOutcomes; ++i) EXPECT_EQ(s.count[af::kPointForward][i], 0u) << i;
}

// The same spoofed pair at both points: a row for each, told apart by its
// point, and each repeat added to its own.
TEST_F(LoadSwitchesTest, DropsAtEachPointKeepRowsOfTheirOwn) {
  const std::vector<uint8_t> spoof = arp(kUnbound, kReply);
  // Each round drops forward, forward, local. The second forward drop joins the row just made, and
  // the local one starts a new row, so nine drops leave six rows: three forward with count 2 and
  // three local with count 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(judge(spoof, af::kPointForward), KS_NF_DROP);
    EXPECT_EQ(judge(spoof, af::kPointForward), KS_NF_DROP);
    EXPECT_EQ(judge(spoof, af::kPointLocal), KS_NF_DROP);
  }
  const af::StatsSnapshot s = snapshot();
  EXPECT_EQ(s.count[af::kPointForward][af::kArpUnbound], 6u);
  EXPECT_EQ(s.count[af::kPointLocal][af::kArpUnbound], 3u);
  ASSERT_EQ(s.drops, 6);  // each repeat follows the other point's row, so none merges
  for (int i = 0; i < s.drops; ++i) {
    EXPECT_EQ(std::memcmp(s.drop[i].mac, kUnbound.first.data(), 6), 0);
    EXPECT_EQ(std::memcmp(s.drop[i].ip, kUnbound.second.data(), 4), 0);
  }
  // Rows come newest first: the last drop judged was local, and the forward pair before it shares
  // the next row.
  EXPECT_EQ(s.drop[0].point, af::kPointLocal);
  EXPECT_EQ(s.drop[0].count, 1u);
  EXPECT_EQ(s.drop[1].point, af::kPointForward);
  EXPECT_EQ(s.drop[1].count, 2u);
}

// Through the stand-in's bridge: a broadcast is judged on each port it
// leaves by and once more as the device takes it; a frame to the bridge's
// own address only as the device takes it; with filter_local off, the
// load registers no local-in hook and the device takes the spoof.
TEST_F(LoadSwitchesTest, TheBridgeJudgesAFloodedAndDeliveredFrameAtEachPoint) {
  for (const char* port : {"port1", "port2", "port3"}) hostk::bridge_add_port(port);
  ks_nf_hook_ops_fill(&l_arpfilter, KS_NFPROTO_BRIDGE, KS_NF_BR_FORWARD, KS_NF_BR_PRI_FILTER_BRIDGED, 0);
  ks_nf_hook_ops_fill(&l_arpfilter_local, KS_NFPROTO_BRIDGE, KS_NF_BR_LOCAL_IN, KS_NF_BR_PRI_FILTER_BRIDGED, 0);
  struct nf_hook_ops* const hooks[] = {&l_arpfilter, &l_arpfilter_local};
  ASSERT_EQ(ks_nf_register_hooks(hooks, 2), 0);
  bool delivered = true;
  // The return value tells whether a port sent the frame on, and delivered tells whether the
  // bridge device took it. A broadcast entering port2 is judged for port1 and port3 and once at
  // local-in, so this drop adds two forward and one local.
  EXPECT_FALSE(hostk::bridge_receive("port2", arp(kUnbound, kReply), nullptr, &delivered));
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(hostk::bridge_receive("port2", arp(kBound, kReply), nullptr, &delivered));
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(hostk::bridge_receive("port2", arp(kUnbound, kReply, hostk::kBridgeMac), nullptr, &delivered));
  EXPECT_FALSE(delivered);
  // Even a bound sender gives false here: a frame to the bridge's own address leaves by no port,
  // so only delivered shows that it was accepted.
  EXPECT_FALSE(hostk::bridge_receive("port2", arp(kBound, kReply, hostk::kBridgeMac), nullptr, &delivered));
  EXPECT_TRUE(delivered);
  af::StatsSnapshot s = snapshot();
  // Two broadcasts gave two forward judgements each, one bound and one unbound. Each of the four
  // frames was judged once at local-in, which makes two bound and two unbound there.
  EXPECT_EQ(s.count[af::kPointForward][af::kArpUnbound], 2u);
  EXPECT_EQ(s.count[af::kPointForward][af::kArpBound], 2u);
  EXPECT_EQ(s.count[af::kPointLocal][af::kArpUnbound], 2u);
  EXPECT_EQ(s.count[af::kPointLocal][af::kArpBound], 2u);
  // Both hooks come off first, because init_hook fills l_arpfilter again and registers it alone.
  ks_nf_unregister_hooks(hooks, 2);

  ASSERT_EQ(init_hook(), 0);
  EXPECT_FALSE(hostk::bridge_receive("port2", arp(kUnbound, kReply, hostk::kBridgeMac), nullptr, &delivered));
  EXPECT_TRUE(delivered);
  fini_hook();
}

}  // namespace
}  // namespace aftest
