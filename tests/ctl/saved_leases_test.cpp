// The snooper's leases across a boot and a stepped clock: the time a saved
// lease has left, the file's checksum, the write delay; the status file; where
// its trust comes from; and a restore onto the module in the stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ctl/commands/commands.h"
#include "ctl/files/snooper_status.h"
#include "ctl/metrics/snooper_metrics.h"
#include "ctl/snoop/exempt_source.h"
#include "ctl/snoop/saved_leases.h"
#include "ctl/snoop/snoop_command.h"
#include "tests/ctl/host_files.h"

namespace ctl {
namespace snoop {
namespace {

// Checks the text form of saved leases and the arithmetic on their remaining time as plain
// functions, then the same path from a file through run_snoop onto a loaded module. Clock readings
// are passed in as Moments or set on a SteppedClock, so no test waits for time to pass.
// three_saved() gives the sample that the format test and both restore tests write out, and nth()
// ties its bindings to the expected lines. Module state outlives a test, so tests that load the
// module call hostk::reboot() before and after.
constexpr int64_t kDay = 86400;
// A wall clock that was set: 2026-12-25.
constexpr int64_t kSet = 1766620800;

// The number is pasted in as text, so 10 + n is read as two hex digits: nth(1) is
// 02:00:00:00:00:11 with 10.0.0.2. Keep n between 0 and 89 so that the last group stays two digits
// long; the result is dereferenced without a look at the error.
Binding nth(int n) {
  std::string error;
  return *parse_binding("02:00:00:00:00:" + std::to_string(10 + n), "10.0.0." + std::to_string(n + 1), &error);
}

// Time stands still at 0 until a test sets it. The two readings are independent and in different
// units, milliseconds since boot and wall seconds, so a test that means one instant has to set
// both.
class SteppedClock : public Clock {
 public:
  int64_t boot_ms() const override { return boot_ms_; }
  int64_t wall_seconds() const override { return wall_; }
  int64_t boot_ms_ = 0, wall_ = 0;
};

using aftest::scratch;

// A file that cannot be opened gives an empty string, not a failure here, so the caller's check of
// the content has to catch it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The three leases cover the different forms of a lease line: a name with the renewed mark, no
// name (written as "-"), and no end (written as "never"). The expected texts and counts in the
// tests depend on this order.
SavedLeases three_saved() {
  SavedLeases s{Moment{"6c1b0e52-8f0a-4bde-9a3e-0b0c2a1d4e5f", 5000, kSet}, {}};
  s.leases.push_back(SavedLease{nth(1), "alpha", 3600, true});
  s.leases.push_back(SavedLease{nth(2), "", 600, false});
  s.leases.push_back(SavedLease{nth(3), "gamma", kExpiryNever, false});
  return s;
}

TEST(SavedLeases, TheFileReadsBackWholeOrIsRefusedWithItsReason) {
  const std::string text = format_saved_leases(three_saved());
  // The end line carries the checksum, so the comparison stops before it and the expected text
  // needs no checksum value. Searching from the back finds the last "end ", which begins that
  // line.
  EXPECT_EQ(text.substr(0, text.rfind("end ")),
            "arpfilterctl snoop leases 1\n"
            "saved 6c1b0e52-8f0a-4bde-9a3e-0b0c2a1d4e5f 5000 1766620800\n"
            "lease 02:00:00:00:00:11 10.0.0.2 3600 alpha renewed\n"
            "lease 02:00:00:00:00:12 10.0.0.3 600 -\n"
            "lease 02:00:00:00:00:13 10.0.0.4 never gamma\n");
  std::string error;
  const std::optional<SavedLeases> back = parse_saved_leases(text, &error);
  ASSERT_TRUE(back) << error;
  // Formatting the parsed value again compares the moment, the leases, their order and the
  // checksum in one step.
  EXPECT_EQ(format_saved_leases(*back), text);

  // Every cut a power cut could leave, and every byte changed: none is taken.
  for (size_t n = 0; n < text.size(); ++n) {
    // The last cut, at size - 1, lacks only the final newline and is refused too: the newline is
    // part of what makes the file whole.
    EXPECT_FALSE(parse_saved_leases(text.substr(0, n), &error)) << "cut at " << n;
    std::string changed = text;
    // Flipping the lowest bit gives a different byte each time, and often one that still parses:
    // '0' becomes '1', so 3600 can turn into 3601, which only the checksum can tell.
    changed[n] = static_cast<char>(changed[n] ^ 0x01);
    EXPECT_FALSE(parse_saved_leases(changed, &error)) << "byte " << n << " changed";
  }
  // The reasons show the order of the checks: the first line, then a complete end line, then the
  // checksum. The last case keeps the header and end line but drops the leases between them, so it
  // is well formed and only its sum is wrong.
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "not a file of the snooper's saved leases"},
      {"# arpfilterctl's lease bindings\n", "not a file of the snooper's saved leases"},
      {text.substr(0, text.rfind("end ")), "cut short (no end line)"},
      {text.substr(0, text.size() - 1), "cut short (no end line)"},
      {text.substr(0, text.find("lease ")) + text.substr(text.rfind("end ")),
       "its checksum does not match (torn, or changed by hand)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_saved_leases(c.text, &error));
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(SavedLeases, ALeaseRunsNoLongerThanItHadLeftWhateverTheClocksDid) {
  const std::string boot = "6c1b0e52-8f0a-4bde-9a3e-0b0c2a1d4e5f", other = "0f7e1d2c-3b4a-4968-8776-655443322110";
  // Saved with 3600 s left, at 5000 s into the boot.
  const struct {
    // Within one boot only the boot clock counts: 5100 - 5000 = 100 s gone, 3500 left, end at 5100
    // + 3500 = 8600. After a reboot a usable wall clock tells the time gone, 1000 s here, leaving
    // 2600. The new boot's own uptime is the least that can have gone, so 1200 s of uptime
    // outweigh 1000 s of wall time, and with no usable wall clock 30 s of uptime leave 3570.
    const char* name;
    Moment saved, now;
    int64_t want;  // the lease's end on now's boot clock; 0: ended
  } cases[] = {
      {"the same boot, 100 s on", {boot, 5000, kSet}, {boot, 5100, kSet + 100}, 8600},
      {"the same boot, the wall clock a day on", {boot, 5000, kSet}, {boot, 5100, kSet + kDay}, 8600},
      {"the same boot, the wall clock a day back", {boot, 5000, kSet}, {boot, 5100, kSet - kDay}, 8600},
      {"the same boot, the wall clock from 1970 to now", {boot, 5000, 40}, {boot, 5100, kSet}, 8600},
      {"the same boot, past its end", {boot, 5000, kSet}, {boot, 8600, kSet}, 0},
      {"a reboot, both wall clocks set: the time they tell", {boot, 5000, kSet}, {other, 30, kSet + 1000}, 30 + 2600},
      {"a reboot, the wall clock set since longer than the boot", {boot, 5000, kSet}, {other, 1200, kSet + 1000},
       1200 + 2400},
      {"a reboot, the wall clock still at 1970", {boot, 5000, kSet}, {other, 30, 35}, 30 + 3570},
      {"a reboot, saved at 1970, the wall clock set now", {boot, 5000, 5005}, {other, 30, kSet}, 30 + 3570},
      {"a reboot, the wall clock behind the save's", {boot, 5000, kSet}, {other, 30, kSet - kDay}, 30 + 3570},
      {"a reboot, the wall clock a day on", {boot, 5000, kSet}, {other, 30, kSet + kDay}, 0},
      {"a reboot, the boot id unknown then and now", {"", 5000, kSet}, {"", 100, kSet - kDay}, 100 + 3500},
      {"a reboot, a boot longer than the time left", {boot, 5000, 40}, {other, 3600, 45}, 0},
  };
  for (const auto& c : cases) {
    SavedLeases saved{c.saved, {SavedLease{nth(1), "alpha", 3600, true}}};
    const std::vector<Lease> running = still_running(saved, c.now);
    // An ended lease is left out of the result altogether, so there is no element to compare.
    if (c.want == 0) {
      EXPECT_TRUE(running.empty()) << c.name;
      continue;
    }
    // This has to be an ASSERT, since the next lines index the first element.
    ASSERT_EQ(running.size(), 1u) << c.name;
    EXPECT_EQ(running[0], (Lease{nth(1), "alpha", c.want, true})) << c.name;
    // This holds the rule of the test's name apart from the wanted numbers: a wrong value in the
    // table could not hide a lease that grew past its 3600 s.
    EXPECT_LE(running[0].expires - c.now.boot_seconds, 3600) << c.name;
  }
  // A lease that never ends stays one, whatever the time gone.
  SavedLeases never{Moment{boot, 5000, kSet}, {SavedLease{nth(3), "", kExpiryNever, false}}};
  // Ten days of uptime and a hundred days of wall time would end a lease that was counted down.
  const std::vector<Lease> kept = still_running(never, Moment{other, 10 * kDay, kSet + 100 * kDay});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].expires, kExpiryNever);

  // What is saved: the time each bound lease has left on the boot clock; none ended or without an end.
  const std::vector<Lease> bound = {Lease{nth(1), "alpha", 8600, true}, Lease{nth(2), "", 4999, false},
                                    Lease{nth(3), "", kExpiryUnknown, false}, Lease{nth(4), "", kExpiryNever, false}};
  // The time left is the end minus 5000: 8600 gives 3600, while 4999 is already past and is
  // dropped. The unknown end is dropped as well, and the lease without end is kept as "never".
  const SavedLeases s = leases_to_save(bound, Moment{boot, 5000, kSet});
  EXPECT_EQ(format_saved_leases(s).substr(0, format_saved_leases(s).rfind("end ")),
            "arpfilterctl snoop leases 1\nsaved " + boot + " 5000 1766620800\n"
            "lease 02:00:00:00:00:11 10.0.0.2 3600 alpha renewed\n"
            "lease 02:00:00:00:00:14 10.0.0.5 never -\n");
}

// The delay is 300 s from the last write, not from the last change. After the write at 10, the
// change at 11 waits until 310; by 900 the write at 310 is long past, so that change is due at
// once.
TEST(SavedLeases, TheWriteDelaySparesTheFlash) {
  // Each step: a change (or none) at a time, then whether a write is due.
  WriteDelay d(300 * 1000);
  const struct {
    int64_t at_s;
    bool change, due;
  } steps[] = {
      {10, false, false},   // nothing to write
      {10, true, true},     // the first change: nothing written yet
      {11, true, false},    // written at 10: the next waits
      {309, false, false},  // 299 s on
      {310, false, true},   // 300 s on
      {400, false, false},  // written at 310, nothing new
      {900, true, true},    // long after the last write: at once
  };
  for (const auto& s : steps) {
    if (s.change) d.changed();
    EXPECT_EQ(d.due(s.at_s * 1000), s.due) << "at " << s.at_s;
    // due() is asked twice at the same time, so the question itself must leave the pending change
    // in place. Only written() clears it and starts the next delay.
    if (d.due(s.at_s * 1000)) d.written(s.at_s * 1000);
  }
  EXPECT_FALSE(d.pending());
  d.changed();
  // pending() takes no time: it tells of an unwritten change even while the delay still holds it
  // back.
  EXPECT_TRUE(d.pending());  // what the stop writes
}

TEST(SnooperStatusFile, ReadsBackAndARunningSnooperIsItsPids) {
  SnooperStatus s;
  s.pid = 4242;
  s.bridge = "br0";
  s.bridge_present = true;
  s.trusted = {"up0", "lan9"};
  s.trust_from = "--trusted";
  s.absent = {"lan9"};
  s.started = 12;
  // The status text below is asked for at 352, which makes this message 12 s old.
  s.last_event = 340;
  s.bindings_made = 50;
  s.refusals = 10;
  s.evictions = 2;
  s.replies_refused = 7;
  EXPECT_EQ(format_snooper_status(s),
            "pid 4242\nbridge br0\nbridge_present yes\ntrusted up0 lan9\ntrust_from --trusted\nabsent lan9\n"
            "started 12\nlast_event 340\nbindings_made 50\nrefusals 10\nevictions 2\nreplies_refused 7\n");
  // The round trip uses the type's own ==, so a field added to the status but not to its text
  // would show here once it is set.
  EXPECT_EQ(parse_snooper_status(format_snooper_status(s)), s);

  const std::string dir = scratch("snoopers"), proc = scratch("proc");
  // mkdir makes one level at a time, so proc has to come before the process directories inside it.
  for (const std::string& d : {dir, proc, proc + "/4242", proc + "/4243"}) mkdir(d.c_str(), 0755);
  // The arguments in a cmdline file are separated by NUL bytes. The explicit length of 50 keeps
  // them; without it the string would end after the program's path.
  std::ofstream(proc + "/4242/cmdline") << std::string("/usr/sbin/arpfilterctl\0--lease-state\0/x\0snoop\0br0\0", 50);
  // The literal is split so that the NUL and the digits after it are not read together as one
  // octal escape.
  std::ofstream(proc + "/4243/cmdline") << std::string("sleep\0" "100\0", 10);
  std::ofstream(dir + "/snoop-br0.status") << format_snooper_status(s);
  s.bridge = "br1";
  s.pid = 4243;  // another program by now: this snooper was killed
  std::ofstream(dir + "/snoop-br1.status") << format_snooper_status(s);
  // Its content looks like a status, but its name does not have the snoop-BRIDGE.status form, so
  // it must not be counted among the two below.
  std::ofstream(dir + "/other") << "pid 1\nbridge x\n";
  std::vector<SnooperSeen> seen = read_snoopers(dir, proc);
  ASSERT_EQ(seen.size(), 2u);
  // The checks go by position, so read_snoopers has to return the bridges in a settled order, br0
  // before br1.
  EXPECT_EQ(seen[0].status.bridge, "br0");
  EXPECT_TRUE(seen[0].running);
  EXPECT_EQ(seen[1].status.bridge, "br1");
  EXPECT_FALSE(seen[1].running);

  // What status and metrics show of them.
  EXPECT_EQ(snooper_status_text(seen[0], 352),
            "snooper on br0: running (pid 4242); last DHCP message 12 s ago\n"
            "  trusted ports: up0, lan9 (named with --trusted); no port of the bridge: lan9\n"
            "  since its start: 50 clients bound, 10 refused (the table full), 2 pushed out to make room, 7 server "
            "replies refused (untrusted ports)\n");
  // A snooper that is gone gets this one line, although its file still holds ports and counters.
  EXPECT_EQ(snooper_status_text(seen[1], 352), "snooper on br1: not running (pid 4243 gone)\n");
  // A snooper that has read nothing yet: the counters keep their defaults, and without a last
  // event the text says so instead of giving an age.
  SnooperSeen waiting{SnooperStatus{}, true};
  waiting.status.pid = 7;
  waiting.status.bridge = "br9";
  waiting.status.trusted = {"wl", "eth5"};
  waiting.status.absent = {"wl*", "eth5*"};
  waiting.status.trust_from = "modprobe.d";
  EXPECT_EQ(snooper_status_text(waiting, 352),
            "snooper on br9: running (pid 7); bridge br9 does not exist; no DHCP message yet\n"
            "  trusted ports: wl*, eth5* (the exempt_ports the module will be loaded with (modprobe.d)); no port of "
            "the bridge: wl*, eth5*\n"
            "  since its start: 0 clients bound, 0 refused (the table full), 0 pushed out to make room, 0 server "
            "replies refused (untrusted ports)\n");
  // A quote and a backslash have to be escaped inside a label value of the Prometheus text format,
  // or the sample line would not parse.
  seen[1].status.bridge = "b\"r\\1";
  // HELP and TYPE come once for a metric, with the samples of both bridges under them. The snooper
  // that stopped shows 0 for up, but the counters from its file are still given.
  EXPECT_EQ(format_snooper_metrics(seen),
            "# HELP arp_filter_snooper_up Whether the DHCP snooper of the bridge runs (1) or not (0).\n"
            "# TYPE arp_filter_snooper_up gauge\n"
            "arp_filter_snooper_up{bridge=\"br0\"} 1\n"
            "arp_filter_snooper_up{bridge=\"b\\\"r\\\\1\"} 0\n"
            "# HELP arp_filter_lease_refusals_total Leases the snooper could not bind since its start: the table full, "
            "the client cut off.\n"
            "# TYPE arp_filter_lease_refusals_total counter\n"
            "arp_filter_lease_refusals_total{bridge=\"br0\"} 10\n"
            "arp_filter_lease_refusals_total{bridge=\"b\\\"r\\\\1\"} 10\n"
            "# HELP arp_filter_lease_evictions_total Lease bindings pushed out since the snooper's start to make room "
            "for another lease.\n"
            "# TYPE arp_filter_lease_evictions_total counter\n"
            "arp_filter_lease_evictions_total{bridge=\"br0\"} 2\n"
            "arp_filter_lease_evictions_total{bridge=\"b\\\"r\\\\1\"} 2\n"
            "# HELP arp_filter_snoop_replies_refused_total DHCP server replies refused since the snooper's start: they "
            "came from an untrusted port.\n"
            "# TYPE arp_filter_snoop_replies_refused_total counter\n"
            "arp_filter_snoop_replies_refused_total{bridge=\"br0\"} 7\n"
            "arp_filter_snoop_replies_refused_total{bridge=\"b\\\"r\\\\1\"} 7\n"
            "# HELP arp_filter_snoop_bindings_made_total Clients the snooper bound since its start.\n"
            "# TYPE arp_filter_snoop_bindings_made_total counter\n"
            "arp_filter_snoop_bindings_made_total{bridge=\"br0\"} 50\n"
            "arp_filter_snoop_bindings_made_total{bridge=\"b\\\"r\\\\1\"} 50\n");
  // Without a snooper not even the HELP and TYPE lines are written.
  EXPECT_EQ(format_snooper_metrics({}), "");
}

TEST(ExemptSource, TheModulesValueElseModprobesElseTheBuiltIn) {
  const std::string etc = scratch("modprobe-etc"), lib = scratch("modprobe-lib");
  mkdir(etc.c_str(), 0755);
  mkdir(lib.c_str(), 0755);
  EXPECT_EQ(modprobe_exempt_ports({etc, lib}), "");
  std::ofstream(lib + "/arp_filter.conf") << "options arp_filter exempt_ports=wl\n";
  EXPECT_EQ(modprobe_exempt_ports({etc, lib}), "wl");
  // The admin's file of the same name hides the package's; a later file sets it last.
  std::ofstream(etc + "/arp_filter.conf") << "# options arp_filter exempt_ports=no\noptions  arp-filter  debug=1 "
                                             "exempt_ports=\"up,lan\"\n";
  // The commented line is skipped, arp-filter with a dash names the same module as arp_filter,
  // other parameters on the line are passed over, and the quotes are removed.
  EXPECT_EQ(modprobe_exempt_ports({etc, lib}), "up,lan");
  std::ofstream(lib + "/zz-local.conf") << "options arp_filter exempt_ports=\noptions other exempt_ports=x\n";
  // The single comma tells "set to nothing" from "not set", which is the empty string at the top
  // of this test. The options line of the other module must not leak its x into the result.
  EXPECT_EQ(modprobe_exempt_ports({etc, lib}), ",");  // none exempt: set so on purpose

  aftest::HostFiles files;
  // No module is loaded after this, so the search has to go on to the configuration directories.
  hostk::reboot();
  EXPECT_EQ(find_exempt_ports(files, {etc, lib}).from, "modprobe.d");
  // The directory was never made; a missing one counts as holding no setting, not as an error.
  EXPECT_EQ(find_exempt_ports(files, {scratch("nowhere")}).from, "built-in");
  EXPECT_EQ(find_exempt_ports(files, {scratch("nowhere")}).value, kBuiltInExemptPorts);
  ASSERT_EQ(hostk::module_load(hostk::default_module_path(), "exempt_ports=up0"), 0);
  const ExemptSource loaded = find_exempt_ports(files, {etc, lib});
  EXPECT_EQ(loaded.from, "exempt_ports");
  // The value is kept as it was read from the module, newline included, so whoever splits it has
  // to cope with that.
  EXPECT_EQ(loaded.value, "up0\n");
  // Unloads the module so that its exempt_ports value does not reach a later test in this process.
  hostk::reboot();
}

TEST(SnoopOptionsCheck, ANameNoInterfaceHasIsRefusedInOneLine) {
  // An empty line means the options are accepted. Linux interface names hold at most 15 characters
  // and no space, so the 22-character bridge name and "up0 lan9" cannot exist; the comma is
  // refused because it points to two names run together.
  const struct {
    std::string bridge;
    std::vector<std::string> trusted;
    std::string line;
  } cases[] = {
      {"br0", {"up0", "lan9"}, ""},
      {"br0", {"up0,lan9"},
       "arpfilterctl snoop: trusted port 'up0,lan9' is no interface name; name each port with its own --trusted (in "
       "ARP_FILTER_SNOOP_TRUSTED, separated by spaces)"},
      {"br0", {"up0 lan9"},
       "arpfilterctl snoop: trusted port 'up0 lan9' is no interface name; name each port with its own --trusted (in "
       "ARP_FILTER_SNOOP_TRUSTED, separated by spaces)"},
      {"br0,br1", {}, "arpfilterctl snoop: 'br0,br1' is no interface name (one bridge a snooper)"},
      {"", {}, "arpfilterctl snoop: a BRIDGE is required (but with --restore-only)"},
      {"a-bridge-name-too-long", {}, "arpfilterctl snoop: 'a-bridge-name-too-long' is no interface name (one bridge a snooper)"},
  };
  for (const auto& c : cases) {
    SnoopOptions o;
    o.bridge = c.bridge;
    o.trusted = c.trusted;
    EXPECT_EQ(check_snoop_options(o), c.line) << c.bridge;
  }
}

// A stream that fails its first write, as a log on a full /var/log does.
class FullOnceBuffer : public std::stringbuf {
 protected:
  // Reporting 0 characters written makes the ostream set its bad state, and inserts after that do
  // nothing until the state is cleared. Only the first call fails; later ones reach the string
  // buffer.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (full_) {
      full_ = false;
      return 0;
    }
    return std::stringbuf::xsputn(s, n);
  }

 private:
  bool full_ = true;
};

// Each test starts with a freshly loaded module, no lease state and its own options, then writes
// the saved file it needs before calling restore().
class SnoopRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostk::reboot();
    // A lease state left by an earlier test would otherwise be read along with the saved leases.
    unlink(files_.lease_state_path().c_str());
    ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
    options_.bridge = "br0";
    options_.state_dir = scratch("state");
    options_.status_dir = "";
    options_.static_path = scratch("no-static");
    options_.restore_only = true;
    // The result is not checked because the directory may remain from an earlier test in the same
    // process.
    mkdir(options_.state_dir.c_str(), 0755);
  }
  void TearDown() override { hostk::reboot(); }
  // The exit code is expected to be kExitOk even when the saved file is refused: a bad file costs
  // the leases, not the run.
  void restore(std::ostream& log) { EXPECT_EQ(run_snoop(options_, files_, log, clock_), kExitOk); }
  std::string listing() {
    std::string text;
    EXPECT_EQ(files_.read_control(&text), 0);
    return text;
  }
  aftest::HostFiles files_;
  SnoopOptions options_;
  SteppedClock clock_;
};

TEST_F(SnoopRestoreTest, AfterAPowerCutTheLeasesStillRunningAreBoundAgain) {
  SavedLeases saved = three_saved();
  saved.leases[1].left = 20;  // ends 20 s into the next boot
  std::ofstream(saved_leases_path(options_.state_dir, "br0")) << format_saved_leases(saved);
  clock_.boot_ms_ = 25 * 1000;  // a board without a clock: 1970, 25 s after the power came back
  clock_.wall_ = 25;
  std::ostringstream log;
  restore(log);
  // At 25 s into this boot the lease with 20 s left is over, which makes 2 of 3 restored and 1
  // ended.
  EXPECT_EQ(log.str(), "arpfilterctl snoop: restored 2 of the 3 leases saved in " +
                           saved_leases_path(options_.state_dir, "br0") + " (1 ended since)\n");
  // The module lists gamma's binding ahead of alpha's, the reverse of their order in the lease
  // state checked below.
  EXPECT_EQ(listing(), "arp filter enable = 0\nMAC\t\t\t\tip\n02:00:00:00:00:13\t 10.0.0.4\n02:00:00:00:00:11\t 10.0.0.2\n");
  // The lease state's ends are on this boot's clock: 3600 s left at the save, 25 s of them gone.
  const LeaseState leases = parse_lease_state(read_file(files_.lease_state_path()));
  ASSERT_EQ(leases.leases.size(), 2u);
  EXPECT_EQ(leases.leases[0], (Lease{nth(1), "alpha", 25 + 3575, true}));
  EXPECT_EQ(leases.leases[1], (Lease{nth(3), "gamma", kExpiryNever, false}));
}

TEST_F(SnoopRestoreTest, ATornFileIsRefusedInOneLineAndTheLogWritesAgainAfterAFailure) {
  const std::string text = format_saved_leases(three_saved());
  const std::string path = saved_leases_path(options_.state_dir, "br0");
  // Half of the text still has its first line, so the refusal names the missing end line and not a
  // foreign file.
  std::ofstream(path) << text.substr(0, text.size() / 2);
  FullOnceBuffer buffer;
  std::ostream log(&buffer);
  restore(log);  // its line lost to the full log
  restore(log);
  // The buffer holds exactly one line: the first run's was lost and left the stream bad, and the
  // second run's appears only if the stream's state is cleared before writing.
  EXPECT_EQ(buffer.str(), "arpfilterctl snoop: ignored the saved leases in " + path + ": cut short (no end line)\n");
  // None of the leases in the readable half may be bound, because the file is taken whole or not
  // at all.
  EXPECT_EQ(listing(), "arp filter enable = 0\nMAC\t\t\t\tip\n");
}

}  // namespace
}  // namespace snoop
}  // namespace ctl
