// arpfilterctl's commands on the module loaded in the host stand-in of the
// kernel: what each does to the listing, what it prints, and its refusals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ctl/commands/commands.h"
#include "ctl/metrics/prometheus_text.h"
#include "tests/ctl/host_files.h"
#include "platform/host/kernel/host_kernel.h"
#include "tests/system/module_host.h"
#include "tools/scenario/frames.h"

namespace ctl {
namespace {

using aftest::HostFiles;

// MAC, one space, IPv4: the form binding() splits and a line of a bindings file takes, so the
// tests also paste these constants into files. The module's listing puts a tab and a space between
// the two, which is why the expected listings are spelled out.
const char kA[] = "10:22:33:44:55:66 192.168.1.1";
const char kB[] = "00:11:22:33:44:55 10.0.0.1";
// What a command prints when the module is absent and systemd_ is true; the second text below is
// for systemd_ false. Both are compared whole, so a change of wording in the tool has to be made
// here too.
const char kNotLoaded[] =
    "arpfilterctl: the arp_filter module is not loaded (/proc/arp_security/arpfilter does not exist); load it with "
    "'modprobe arp_filter', or with 'systemctl restart arp-filter', which also applies /etc/arp_filter/bindings\n";
// A device without systemd: the init script.
const char kNotLoadedNoSystemd[] =
    "arpfilterctl: the arp_filter module is not loaded (/proc/arp_security/arpfilter does not exist); load it with "
    "'modprobe arp_filter', or with '/etc/init.d/arp-filter restart', which also applies its bindings file\n";

// A file that cannot be opened reads as an empty string, the same as an empty file. Where a test
// has to tell the two apart it calls access() instead.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text must hold a well-formed pair: the parsed result is dereferenced at once, and the
// message left in error is dropped. The split is at the first space, so one space exactly
// separates the MAC from the address.
Binding binding(const std::string& text) {
  std::string error;
  const size_t space = text.find(' ');
  return *parse_binding(text.substr(0, space), text.substr(space + 1), &error);
}

Binding nth(int n) { return binding("02:00:00:00:00:" + std::to_string(10 + n) + " 10.0.0." + std::to_string(n + 1)); }

// Gives each test a freshly loaded module with an empty table, and runs commands through run(),
// whose output the test then compares. What carries over from one command to the next is the
// module, the files on disk and the members here; a test moves time or changes the surroundings by
// assigning to those members between commands.
class CtlCommandsTest : public ::testing::Test {
 protected:
  // The lease state and the snoopers' directory are real files on the test machine, so they are
  // cleared by hand: what an earlier test left would otherwise show up in status or silence a
  // warning. The unlink's result is ignored, since the file need not be there. A failed ASSERT
  // here keeps the test's body from running.
  void SetUp() override {
    hostk::reboot();
    unlink(files_.lease_state_path().c_str());  // under /run: gone at a boot
    ASSERT_EQ(std::system(("rm -rf " + snoopers_ + " && mkdir -p " + snoopers_).c_str()), 0);
    ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  }
  void TearDown() override {
    hostk::reboot();
    EXPECT_TRUE(hostk::take_warnings().empty());
  }
  // Runs one command; what it printed is in out() and err() until the next.
  template <typename F>
  int run(F command) {
    // Cleared before the command and not after it, so out() and err() speak of the last run alone.
    // A check such as out() + err() == "" after several runs therefore covers just the last of
    // them.
    out_.str("");
    err_.str("");
    // A new object for each command, as each call of the tool is a new process: nothing a command
    // keeps in the object can help the next one. What has to last must go through the module or a
    // file.
    Commands c(files_, out_, err_);
    c.set_systemd(systemd_);
    c.set_clock(&clocks_);
    // The first directory is where tests write the snoopers' status files, the second where they
    // place an enabled unit. Both lie under the test's scratch directory, so that snoopers set up
    // on the machine running the tests do not change what is printed.
    c.set_snooper_dirs(snoopers_, snoopers_ + "/systemd");
    return command(c);
  }
  // Chooses which remedy the not-loaded message names: systemctl when true, the init script when
  // false. run() hands it over each time, so a test may change it between commands.
  bool systemd_ = true;
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  // The read is checked with EXPECT because ASSERT returns without a value and so cannot be used
  // in a function that returns a string. After a failed read the caller gets whatever text holds,
  // and its own comparison goes on from there.
  std::string listing() {
    std::string text;
    EXPECT_EQ(files_.read_control(&text), 0);
    return text;
  }
  // The same name gives the same path, and an existing file is overwritten; the lease test uses
  // this to edit its static file between two applies. The stream is a temporary that closes at the
  // end of its statement, so the file is complete when the path is returned.
  std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = aftest::scratch(name);
    std::ofstream(path) << text;
    return path;
  }

  // One object for the whole test, so its writes count adds up over the runs. A test takes the
  // count before a command and compares it after, which shows that nothing was sent to the module
  // even where the listing would look the same either way.
  HostFiles files_;
  std::ostringstream out_, err_;
  // Lease ends are judged by it: an hour and twenty minutes before the leases' of these tests.
  int64_t clock_ = 1766580000;
  // The boot clock is clock_; the wall clock, clock_ and wall_step_ (stepped by NTP or an admin).
  int64_t wall_step_ = 0;
  // Declared ahead of its use in run() and emptied by SetUp; a test that wants a snooper to be
  // seen writes its files below this path.
  const std::string snoopers_ = aftest::scratch("snoopers");
  // Reads the fixture's fields at each call, so a test moves time by changing clock_ or wall_step_
  // and needs no new clock. With clock_ at 1766580000 and wall_step_ at 86400, boot_ms() stays
  // 1766580000000 while wall_seconds() gives 1766666400: a stepped wall clock leaves the boot
  // clock alone.
  class Clocks : public Clock {
   public:
    explicit Clocks(const CtlCommandsTest& t) : t_(t) {}
    int64_t boot_ms() const override { return t_.clock_ * 1000; }
    int64_t wall_seconds() const override { return t_.clock_ + t_.wall_step_; }

   private:
    const CtlCommandsTest& t_;
  } clocks_{*this};
};

// The module's stats file: no frame has been judged.
const char kNoCounters[] =
    "counters:\n  arp_exempt      0\n  arp_filter_off  0\n  arp_bound       0\n  arp_unbound     0\n"
    "  arp_truncated   0\nlast drops: 0\n";
// The JSON pieces begin with a comma and a space, and carry no closing brace, because the tests
// append them after the bindings array and add the final "}\n" themselves. The order of the pieces
// is the order in which status prints the keys.
const char kNoCountersJson[] =
    ", \"counters\": {\"arp_exempt\": 0, \"arp_filter_off\": 0, \"arp_bound\": 0, \"arp_unbound\": 0, "
    "\"arp_truncated\": 0}, \"last_drops\": []";
// A module loaded without parameters: its default exempt ports, its switches off.
const char kDefaultSwitches[] = "filter_local: off\nallow_probes: off\n";
const char kDefaultSwitchesJson[] = ", \"filter_local\": false, \"allow_probes\": false";
// The text form marks each prefix with a star, as in wl*, and the JSON form gives the bare prefix.
// The switches are joined on because status prints them right after the exempt ports.
const std::string kDefaultExempt = std::string("exempt ports: wl* eth5* eth6*\n") + kDefaultSwitches;
const std::string kDefaultExemptJson = std::string(", \"exempt_ports\": [\"wl\", \"eth5\", \"eth6\"]") + kDefaultSwitchesJson;

TEST_F(CtlCommandsTest, EachCommandsEffectAndOutput) {
  EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  EXPECT_EQ(out(), std::string("filter: off\nbindings: 0 of 50\n") + kNoCounters + kDefaultExempt);
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  EXPECT_EQ(run([](Commands& c) { return c.add(binding(kA), false); }), 0);
  EXPECT_EQ(run([](Commands& c) { return c.add(binding(kB), false); }), 0);
  EXPECT_EQ(out() + err(), "");
  // Newest first: kB was added after kA and is listed before it. The status output below keeps
  // this order, while save turns it round.
  EXPECT_EQ(listing(), "arp filter enable = 1\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1\n10:22:33:44:55:66\t 192.168.1.1\n");
  EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  EXPECT_EQ(out(),
            "filter: on\n"
            "bindings: 2 of 50, newest first\n"
            "MAC                IPv4             ORIGIN\n"
            "00:11:22:33:44:55  10.0.0.1         static\n"
            "10:22:33:44:55:66  192.168.1.1      static\n" +
                std::string(kNoCounters) + kDefaultExempt);
  EXPECT_EQ(run([](Commands& c) { return c.status(true); }), 0);
  EXPECT_EQ(out(),
            "{\"filter\": \"on\", \"limit\": 50, \"bindings\": [{\"mac\": \"00:11:22:33:44:55\", \"ip\": \"10.0.0.1\", "
            "\"origin\": \"static\"}, {\"mac\": \"10:22:33:44:55:66\", \"ip\": \"192.168.1.1\", \"origin\": \"static\"}]" +
                std::string(kNoCountersJson) + kDefaultExemptJson + "}\n");
  EXPECT_EQ(run([](Commands& c) { return c.save(std::nullopt); }), 0);
  // save writes the oldest binding first, so that applying the file adds them in their old order
  // and the listing comes out the same. The slice starts at the switch line and leaves the
  // header's wording untested; were there no such line, npos + 1 would wrap to 0 and the whole
  // output would be compared, and fail.
  EXPECT_EQ(out().substr(out().find("\nfilter ") + 1), "filter on\n10:22:33:44:55:66 192.168.1.1\n00:11:22:33:44:55 10.0.0.1\n");

  // What changes nothing writes nothing.
  const int writes = files_.writes;
  EXPECT_EQ(run([](Commands& c) { return c.add(binding(kA), false); }), 0);
  EXPECT_EQ(err(), "arpfilterctl: 10:22:33:44:55:66 192.168.1.1 is bound already; nothing written\n");
  // nth(7) was never added. Asking for a state that already holds, here a pair that is absent,
  // succeeds with exit 0 and a note on stderr, so that a script may repeat a command without harm.
  EXPECT_EQ(run([](Commands& c) { return c.remove(nth(7)); }), 0);
  EXPECT_EQ(err(), "arpfilterctl: 02:00:00:00:00:17 10.0.0.8 is not bound; nothing written\n");
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  EXPECT_EQ(files_.writes, writes);

  EXPECT_EQ(run([](Commands& c) { return c.remove(binding(kA)); }), 0);
  EXPECT_EQ(listing(), "arp filter enable = 1\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1\n");
  // The switch goes off before the flush on purpose: emptying the table with the filter on would
  // print the warning about a filter with no bindings, and the last line of this test expects
  // silence.
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(false); }), 0);
  EXPECT_EQ(run([](Commands& c) { return c.flush(); }), 0);
  EXPECT_EQ(listing(), "arp filter enable = 0\nMAC\t\t\t\tip\n");
  EXPECT_EQ(out() + err(), "");
}

TEST_F(CtlCommandsTest, SaveToAFileAndApplyItAfterAReload) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(run([i](Commands& c) { return c.add(nth(i), false); }), 0);
  ASSERT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  const std::string before = listing();
  const std::string path = aftest::scratch("saved-bindings");
  ASSERT_EQ(run([&](Commands& c) { return c.save(path); }), 0);
  // The reload empties the table and turns the switch off, so whatever the listing shows after the
  // apply came from the file. Comparing the whole listing also covers the order of the five
  // bindings and the switch.
  ASSERT_EQ(hostk::module_unload(), 0);
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  EXPECT_EQ(run([&](Commands& c) { return c.apply(path); }), 0);
  EXPECT_EQ(out(), path + ": 5 added, 0 removed, filter on\n");
  EXPECT_EQ(listing(), before);
  const int writes = files_.writes;
  // The second apply finds the five bindings and the switch as the file wants them. Both the
  // message and the unchanged write count are checked, since the message by itself would not prove
  // that no command was sent.
  EXPECT_EQ(run([&](Commands& c) { return c.apply(path); }), 0);
  EXPECT_EQ(out(), path + ": the module matches it already; nothing written\n");
  EXPECT_EQ(files_.writes, writes);
}

TEST_F(CtlCommandsTest, ApplyConvergesFromSeveralStates) {
  // kA stands before kB, so kB is added last and is listed first in want. Each start below must
  // end in this same listing, order included.
  const std::string path = write_file("converge", "# site\nfilter on\n" + std::string(kA) + "\n" + kB + "\n");
  const std::string want = "arp filter enable = 1\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1\n10:22:33:44:55:66\t 192.168.1.1\n";
  // One state of the module before the apply. The order of bindings is their age, as they are
  // added one by one, and summary is what apply must print after the path.
  struct Start {
    const char* what;
    std::vector<Binding> bindings;  // added in this order
    bool on;
    const char* summary;
  };
  // In the second case kA is held already, so kB alone is added and the two strangers go: 1 added,
  // 2 removed. In the third the table is full at 50 and none of it is wanted, so room has to be
  // made for two new pairs; the summary names three of those removed, oldest first, and counts the
  // rest, 50 - 3 = 47.
  const Start starts[] = {
      {"fresh", {}, false, ": 2 added, 0 removed, filter on\n"},
      {"one of them and strangers", {nth(1), binding(kA), nth(2)}, true, ": 1 added, 2 removed (02:00:00:00:00:11 10.0.0.2 and 02:00:00:00:00:12 10.0.0.3), filter on\n"},
      {"fifty strangers", [] { std::vector<Binding> v; for (int i = 0; i < 50; ++i) v.push_back(nth(i)); return v; }(),
       false, ": 2 added, 50 removed (02:00:00:00:00:10 10.0.0.1, 02:00:00:00:00:11 10.0.0.2, 02:00:00:00:00:12 "
       "10.0.0.3 and 47 more), filter on\n"},
  };
  for (const Start& s : starts) {
    // SetUp loads the module once per test, not once per case, so each case needs its own reload
    // to drop what the one before it left.
    ASSERT_EQ(hostk::module_unload(), 0);
    ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
    for (const Binding& b : s.bindings) ASSERT_EQ(run([&](Commands& c) { return c.add(b, false); }), 0);
    if (s.on) {
      ASSERT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
    }
    EXPECT_EQ(run([&](Commands& c) { return c.apply(path); }), 0) << s.what << err();
    EXPECT_EQ(out(), path + s.summary) << s.what;
    EXPECT_EQ(listing(), want) << s.what;
  }
}

TEST_F(CtlCommandsTest, ABadFileWritesNothing) {
  const std::string path = write_file("bad", "filter on\n10:22:33:44:55:66 192.168.1.1\n10:22:33:44:55:66 192.168.1.1\n");
  EXPECT_EQ(run([&](Commands& c) { return c.apply(path); }), 1);
  EXPECT_EQ(err(), path + ":3: 10:22:33:44:55:66 192.168.1.1 is listed already on line 2\narpfilterctl: " + path +
                       ": 1 error; nothing written\n");
  EXPECT_EQ(files_.writes, 0);
  EXPECT_EQ(run([&](Commands& c) { return c.check(path); }), 1);
  EXPECT_EQ(run([&](Commands& c) { return c.apply(path + "-missing"); }), 1);
  EXPECT_EQ(err(), "arpfilterctl: " + path + "-missing: No such file or directory\n");
  const std::string good = write_file("good", "10:22:33:44:55:66 192.168.1.1\n");
  EXPECT_EQ(run([&](Commands& c) { return c.check(good); }), 0);
  // The file has no filter line, which is valid: the switch is then not the file's concern, and
  // the message says so in place of on or off.
  EXPECT_EQ(out(), good + ": 1 binding, switch left as it is\n");
  EXPECT_EQ(files_.writes, 0);
}

TEST_F(CtlCommandsTest, AFullTableRefusesAnAddUnlessTheOldestMayGo) {
  // Fills the table to the default limit of 50. nth(0) goes in first, so it is the oldest and the
  // one that both messages below name.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(run([i](Commands& c) { return c.add(nth(i), false); }), 0);
  const std::string full = listing();
  EXPECT_EQ(run([](Commands& c) { return c.add(binding(kA), false); }), 1);
  EXPECT_EQ(err(),
            "arpfilterctl: the module holds 50 bindings, its limit, all static; remove one first, or give --replace-oldest to "
            "replace the oldest, 02:00:00:00:00:10 10.0.0.1\n");
  EXPECT_EQ(listing(), full);
  EXPECT_EQ(run([](Commands& c) { return c.add(binding(kA), true); }), 0);
  EXPECT_EQ(out(), "replaced the oldest binding, 02:00:00:00:00:10 10.0.0.1\n");
  const std::string now = listing();
  // The first header line takes 22 characters and the second 10, so the first row begins at
  // position 32 and position 36 lies inside it. The search from there finds the end of that row,
  // and the slice is the header with the newest binding.
  EXPECT_EQ(now.substr(0, now.find('\n', 36) + 1), "arp filter enable = 0\nMAC\t\t\t\tip\n10:22:33:44:55:66\t 192.168.1.1\n");
  EXPECT_EQ(now.find("02:00:00:00:00:10\t"), std::string::npos);
}

// Every rule of a full table follows the size the module is loaded with, never
// a built-in 50: status and metrics show it, add and apply refuse past it, a
// file longer than it is refused, and with no module loaded check takes the
// size that /etc/modprobe.d gives the next load, and says whose size it is.
TEST_F(CtlCommandsTest, TheTablesSizeIsTheModules) {
  hostk::reboot();
  // SetUp has loaded the module with its default size already; the reboot above clears that, as
  // the size is given as a parameter at load.
  ASSERT_EQ(hostk::module_load(hostk::default_module_path(), "max_bindings=3"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run([i](Commands& c) { return c.add(nth(i), false); }), 0);
  EXPECT_EQ(run([](Commands& c) { return c.add(binding(kA), false); }), 1);
  EXPECT_EQ(err(),
            "arpfilterctl: the module holds 3 bindings, its limit, all static; remove one first, or give --replace-oldest to "
            "replace the oldest, 02:00:00:00:00:10 10.0.0.1\n");
  ASSERT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  // "filter: off" and its newline take 12 characters, so the search from 12 finds the end of the
  // second line and the slice is the first two lines.
  EXPECT_EQ(out().substr(0, out().find('\n', 12) + 1), "filter: off\nbindings: 3 of 3, newest first\n");
  ASSERT_EQ(run([](Commands& c) { return c.status(true); }), 0);
  EXPECT_NE(out().find("\"limit\": 3,"), std::string::npos) << out();
  ASSERT_EQ(run([](Commands& c) { return c.metrics(std::nullopt); }), 0);
  // The newline in front ties the match to the start of a line, so that a HELP or TYPE comment
  // naming the metric cannot satisfy it.
  EXPECT_NE(out().find("\narp_filter_bindings_limit 3\n"), std::string::npos) << out();

  // Four lines, a binding too many; three, which apply puts in place of the three held.
  std::string four, three;
  // nth(10) to nth(13) share nothing with the nth(0) to nth(2) that the module holds, so a
  // successful apply has to replace the whole table.
  for (int i = 10; i < 14; ++i) four += binding_text(nth(i)) + "\n";
  for (int i = 10; i < 13; ++i) three += binding_text(nth(i)) + "\n";
  const std::string too_many = write_file("four", four), fits = write_file("three", three);
  const std::string fourth = binding_text(nth(13));
  // The limit is tested through both commands, since check has to refuse what apply would refuse.
  // The loop runs over pointers to member functions, which works as the two take the same
  // argument.
  for (auto cmd : {&Commands::check, &Commands::apply}) {
    EXPECT_EQ(run([&](Commands& c) { return (c.*cmd)(too_many); }), 1);
    EXPECT_NE(err().find(too_many + ":4: " + fourth + " is binding 4: the module holds at most 3\n"), std::string::npos)
        << err();
  }
  // The table is full at 3 of 3, so the old bindings must make room for the new. With three
  // removed the summary names each of them, joined by "and", where a larger number would end in
  // "and N more".
  EXPECT_EQ(run([&](Commands& c) { return c.apply(fits); }), 0) << err();
  EXPECT_EQ(out(), fits + ": 3 added, 3 removed (" + binding_text(nth(0)) + ", " + binding_text(nth(1)) + " and " +
                       binding_text(nth(2)) + "), filter off\n");

  // No module: the size the next load is given, and where from.
  ASSERT_EQ(hostk::module_unload(), 0);
  const std::string dir = files_.modprobe_dir();
  mkdir(dir.c_str(), 0755);
  // The directory exists but sets no size yet, so the default of 50 applies and four lines fit.
  // The same file is then checked under sizes 3, 16 and 0, and the answer changes with the option
  // alone.
  EXPECT_EQ(run([&](Commands& c) { return c.check(too_many); }), 0) << err();
  // max_bindings stands after another option on the line, so the reader has to look through the
  // options and cannot rely on the first.
  std::ofstream(dir + "/arp_filter.conf") << "# a device's\noptions arp_filter exempt_ports=lan4 max_bindings=3\n";
  EXPECT_EQ(run([&](Commands& c) { return c.check(too_many); }), 1);
  EXPECT_NE(err().find(too_many + ":4: " + fourth + " is binding 4: the module, not loaded, will hold at most 3 " +
                       "(max_bindings in " + dir + "/arp_filter.conf)\n"),
            std::string::npos)
      << err();
  // A later file's option is the one the load gets, in any base the kernel
  // reads; modprobe reads '-' as '_'.
  std::ofstream(dir + "/zz-local.conf") << "options arp-filter max_bindings=0x10\n";
  // 0x10 is 16, which leaves room for the four lines, and it wins over the 3 in arp_filter.conf
  // because zz-local.conf sorts later. Read as decimal, or taken from the first file, the check
  // would fail.
  EXPECT_EQ(run([&](Commands& c) { return c.check(too_many); }), 0) << err();
  std::ofstream(dir + "/zz-local.conf") << "options arp-filter max_bindings=0\n";
  EXPECT_EQ(run([&](Commands& c) { return c.check(too_many); }), 1);
  // The size itself is refused here, before any line of the bindings file is blamed: with 0 the
  // module would not load, so there is no limit to measure the file against.
  EXPECT_EQ(err(), "arpfilterctl: " + dir + "/zz-local.conf loads the module with max_bindings=0, which it refuses " +
                       "(1 to 16384)\n");
  // Both option files go, so that the last case runs with a directory that names no size. The 51
  // lines then pass the default limit by one, and the message says that no max_bindings was found
  // there.
  unlink((dir + "/zz-local.conf").c_str());
  unlink((dir + "/arp_filter.conf").c_str());
  std::string fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one += binding_text(nth(i)) + "\n";
  const std::string long_file = write_file("fifty-one", fifty_one);
  EXPECT_EQ(run([&](Commands& c) { return c.check(long_file); }), 1);
  EXPECT_NE(err().find(long_file + ":51: " + binding_text(nth(50)) +
                       " is binding 51: the module, not loaded, will hold at most 50 (no max_bindings in " + dir + ")\n"),
            std::string::npos)
      << err();
  // rmdir takes an empty directory only, which holds here because the two option files were
  // removed above.
  rmdir(dir.c_str());
}

// Builds the event from the same "MAC IP" text as the other helpers. The defaults, no host name
// and an unknown end, suit the kDel events, where the pair alone matters.
LeaseEvent lease_event(LeaseEvent::Action a, const char* pair, const char* host = "", int64_t expires = kExpiryUnknown) {
  return LeaseEvent{a, Lease{binding(pair), host, expires}};
}

TEST_F(CtlCommandsTest, LeasesBindBesideStaticBindingsAndNeverPushOneOut) {
  // The end of a lease is printed in local time, and the expected strings are in UTC. tzset()
  // makes the C library take up the new TZ before a time is formatted.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string statics = write_file("static", std::string("filter on\n") + kA + "\n");
  auto lease = [&](LeaseEvent::Action a, const char* pair, const char* host = "", int64_t expires = kExpiryUnknown) {
    return run([&](Commands& c) { return c.lease(lease_event(a, pair, host, expires), statics); });
  };
  ASSERT_EQ(run([&](Commands& c) { return c.apply(statics); }), 0);
  // The end is 4805 seconds after clock_, that is 1 h 20 min 5 s after 12:40:00, which status
  // prints as 14:00:05.
  EXPECT_EQ(lease(LeaseEvent::kAdd, "0a:00:00:00:00:01 10.1.0.1", "laptop", 1766584805), 0);
  EXPECT_EQ(lease(LeaseEvent::kAdd, "0a:00:00:00:00:02 10.1.0.2", "", kExpiryNever), 0);
  EXPECT_EQ(lease(LeaseEvent::kAdd, kA, "gateway", 1766584805), 0);  // static already: stays so
  EXPECT_EQ(out() + err(), "");
  EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  EXPECT_EQ(out().substr(0, out().find("counters:")),
            "filter: on\n"
            "bindings: 3 of 50, newest first\n"
            "MAC                IPv4             ORIGIN\n"
            "0a:00:00:00:00:02  10.1.0.2         lease, never expires\n"
            "0a:00:00:00:00:01  10.1.0.1         lease laptop, expires 2025-12-24 14:00:05\n"
            "10:22:33:44:55:66  192.168.1.1      static\n");
  EXPECT_EQ(run([](Commands& c) { return c.status(true); }), 0);
  // JSON writes a lease without a host name as null and one that never ends as 0, while the text
  // form leaves the name out and says "never expires". A static binding has neither key.
  EXPECT_EQ(out().substr(0, out().find(", \"counters\"")),
            "{\"filter\": \"on\", \"limit\": 50, \"bindings\": ["
            "{\"mac\": \"0a:00:00:00:00:02\", \"ip\": \"10.1.0.2\", \"origin\": \"lease\", \"hostname\": null, \"expires\": 0}, "
            "{\"mac\": \"0a:00:00:00:00:01\", \"ip\": \"10.1.0.1\", \"origin\": \"lease\", \"hostname\": \"laptop\", "
            "\"expires\": 1766584805}, "
            "{\"mac\": \"10:22:33:44:55:66\", \"ip\": \"192.168.1.1\", \"origin\": \"static\"}]");

  // save writes the static ones; apply of the static file keeps the leases'.
  EXPECT_EQ(run([](Commands& c) { return c.save(std::nullopt); }), 0);
  // The two lease bindings are held but not written: were they saved, a later apply of the file
  // would make them static and they would outlive their leases.
  EXPECT_EQ(out().substr(out().find("\nfilter ") + 1), std::string("filter on\n") + kA + "\n");
  write_file("static", std::string("filter on\n") + kA + "\n" + kB + "\n");
  EXPECT_EQ(run([&](Commands& c) { return c.apply(statics); }), 0);
  // kB is new in the file, hence 1 added. The two lease bindings are not in the file either, yet
  // they do not count as strangers to be removed; a second line tells how many were kept.
  EXPECT_EQ(out(), statics + ": 1 added, 0 removed, filter on\n" + statics + ": 2 lease bindings kept\n");
  // The lease of a pair of the static file ends: the pair stays.
  EXPECT_EQ(lease(LeaseEvent::kDel, kB), 0);
  EXPECT_EQ(lease(LeaseEvent::kDel, "0a:00:00:00:00:02 10.1.0.2"), 0);
  EXPECT_EQ(listing(),
            "arp filter enable = 1\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1\n0a:00:00:00:00:01\t 10.1.0.1\n"
            "10:22:33:44:55:66\t 192.168.1.1\n");

  // Full: the newest lease binding never renewed makes room; with none the lease is refused.
  for (int i = 0; i < 47; ++i) ASSERT_EQ(run([i](Commands& c) { return c.add(nth(i), false); }), 0);
  // The three bindings left above and nth(0) to nth(46) make 3 + 47 = 50, a full table. Of these
  // only 0a:00:00:00:00:01 is from a lease, so it is the one that gives way to the phone.
  EXPECT_EQ(lease(LeaseEvent::kAdd, "0a:00:00:00:00:03 10.1.0.3", "phone"), 0);
  EXPECT_EQ(err(),
            "arpfilterctl: lease 0a:00:00:00:00:03 10.1.0.3 (phone): the table is full; removing the newest lease "
            "binding never renewed, 0a:00:00:00:00:01 10.1.0.1 (laptop)\n");
  std::string now = listing();
  EXPECT_EQ(now.find("0a:00:00:00:00:01"), std::string::npos);
  EXPECT_EQ(now.substr(0, now.find('\n', 36) + 1), "arp filter enable = 1\nMAC\t\t\t\tip\n0a:00:00:00:00:03\t 10.1.0.3\n");
  EXPECT_EQ(lease(LeaseEvent::kDel, "0a:00:00:00:00:03 10.1.0.3"), 0);
  // The end of the phone's lease left 49 bindings, all static, and this one makes 50. The next
  // lease then has nothing it may push out: it is refused with exit 1 and the listing stays as it
  // was.
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(47), false); }), 0);
  now = listing();
  EXPECT_EQ(lease(LeaseEvent::kOld, "0a:00:00:00:00:04 10.1.0.4", "tv"), 1);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "arpfilterctl: lease 0a:00:00:00:00:04 10.1.0.4 (tv) refused: all 50 bindings are static\n");
  EXPECT_EQ(listing(), now);
}

TEST_F(CtlCommandsTest, NotLoadedIsSaidSo) {
  ASSERT_EQ(hostk::module_unload(), 0);
  const std::string path = write_file("any", "filter on\n");
  // Commands that need the loaded module, readers and writers alike. check is not among them, as
  // it can judge a file without the module, taking the size from modprobe's options.
  const std::function<int(Commands&)> commands[] = {
      [](Commands& c) { return c.status(false); },     [](Commands& c) { return c.set_filter(true); },
      [](Commands& c) { return c.add(nth(1), false); }, [](Commands& c) { return c.remove(nth(1)); },
      [](Commands& c) { return c.flush(); },            [](Commands& c) { return c.save(std::nullopt); },
      [&](Commands& c) { return c.apply(path); },       [&](Commands& c) { return c.save(path); },
  };
  for (const bool systemd : {true, false}) {
    systemd_ = systemd;
    for (const auto& command : commands) {
      EXPECT_EQ(run(command), 1);
      EXPECT_EQ(err(), systemd ? kNotLoaded : kNotLoadedNoSystemd);
      EXPECT_EQ(out(), "");
    }
  }
  // The second argument of save is the --if-unchanged the service gives at its stop. It turns the
  // missing module from an error into a note with exit 0; the plain save in the list above fails
  // with 1.
  systemd_ = true;
  // The service's stop, after the module went: nothing to save is no failure.
  EXPECT_EQ(run([&](Commands& c) { return c.save(path, true); }), 0);
  EXPECT_EQ(err(), "arpfilterctl: the arp_filter module is not loaded; nothing to save, " + path +
                       " left as it is\n");
  EXPECT_EQ(read_file(path), "filter on\n");
}

TEST_F(CtlCommandsTest, ANonRootWriterIsToldWhy) {
  // Any uid other than 0 would do. Reading stays open to it, as the status below shows; the change
  // of the switch is what is refused.
  hostk::set_current_uid(65534);
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(true); }), 1);
  EXPECT_EQ(err(), "arpfilterctl: /proc/arp_security/arpfilter: Permission denied (changing the filter needs root)\n");
  EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  // EXPECT does not end the test when it fails, so this line is reached either way and what runs
  // next is root again.
  hostk::set_current_uid(0);
}

TEST_F(CtlCommandsTest, RootWithoutTheCapabilityIsToldWhy) {
  // Root passes the file's permissions but lacks the capability, so the error is "Operation not
  // permitted" and not the "Permission denied" of the test above. The hint in brackets has to
  // follow the error, since advice to become root would be no help here.
  hostk::set_current_net_admin(false);
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(true); }), 1);
  EXPECT_EQ(err(),
            "arpfilterctl: /proc/arp_security/arpfilter: Operation not permitted (changing the filter needs "
            "CAP_NET_ADMIN)\n");
  EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  hostk::set_current_net_admin(true);
}

// Hidden names are included, which the save test relies on to see a leftover temporary file. The
// names are sorted because readdir() gives them in no fixed order. A directory that cannot be
// opened yields an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Devices often link /etc files to persistent storage: save writes the file
// the link names, as it was (mode, owner), and leaves nothing beside it.
TEST_F(CtlCommandsTest, SaveWritesTheLinkedFileAndKeepsItsModeAndOwner) {
  // The layout is etc/bindings, a relative link to ../data/bindings. The link has to be resolved
  // from its own directory, not from the one the test runs in.
  const std::string dir = aftest::scratch("save");
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir + "/etc " + dir + "/data").c_str()), 0);
  const std::string target = dir + "/data/bindings", link = dir + "/etc/bindings";
  std::ofstream(target) << "filter off\n";
  ASSERT_EQ(symlink("../data/bindings", link.c_str()), 0);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // Only root may give a file to another owner, so an ordinary user's run leaves out the ownership
  // checks and still tests the mode.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  // What a save killed between its link and its rename leaves.
  std::ofstream(dir + "/data/.bindings.arpfilterctl-new") << "half";
  // The save needs something to write that differs from the old content, or an unchanged file
  // could pass for a saved one.
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(1), false); }), 0);
  EXPECT_EQ(run([&](Commands& c) { return c.save(link); }), 0) << err();
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // 0600 is not the 0644 a new file gets further down, so a save that replaced the file without
  // carrying its mode over would be caught here.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(read_file(target), "filter off\n02:00:00:00:00:11 10.0.0.2\n");
  // One name means two things: the save left no temporary file of its own, and the half-written
  // one placed above did not stop it and is gone as well.
  EXPECT_EQ(entries(dir + "/data"), std::vector<std::string>{"bindings"});
  EXPECT_EQ(entries(dir + "/etc"), std::vector<std::string>{"bindings"});
  // A new file, through a dangling link.
  ASSERT_EQ(symlink("../data/new", (dir + "/etc/new").c_str()), 0);
  EXPECT_EQ(run([&](Commands& c) { return c.save(dir + "/etc/new"); }), 0) << err();
  ASSERT_EQ(stat((dir + "/data/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Saving to the control file would send the text of a bindings file to the module as commands,
  // so the path is refused by name with a message of its own.
  EXPECT_EQ(run([](Commands& c) { return c.save(std::string(kDefaultControlPath)); }), 1);
  EXPECT_EQ(err(), "arpfilterctl: /proc/arp_security/arpfilter is one of the module's files; save writes a bindings "
                   "file (or, without FILE, to standard output)\n");
  const std::pair<std::string, std::string> not_files[] = {{dir, "a directory"}, {"/dev/null", "a character device"}};
  for (const auto& f : not_files) {
    // A save replaces the file under the given name, which for /dev/null would put a regular file
    // where the device was. The kind of file is therefore checked first, and the message names it.
    EXPECT_EQ(run([&](Commands& c) { return c.save(f.first); }), 1);
    EXPECT_EQ(err(), "arpfilterctl: " + f.first + ": " + f.second +
                         ", not a bindings file; save replaces a regular file (or, without FILE, writes to standard "
                         "output)\n");
  }
  // The service's stop leaves it as it is, as it leaves an edited file.
  EXPECT_EQ(run([&](Commands& c) { return c.save(dir, true); }), 0);
  EXPECT_EQ(err(), "arpfilterctl: " + dir + ": a directory, not a bindings file; not saved over\n");
}

// The administrator's comments and order stay; the module's bindings and
// switch are what changes (the cases of the file's lines in parse_test).
TEST_F(CtlCommandsTest, ASaveOverAFileKeepsItsComments) {
  const std::string path =
      write_file("commented", "# the office\nfilter off\n" + binding_text(nth(1)) + "   # the printer\n" +
                                  binding_text(nth(2)) + "\n# the end\n");
  // The apply comes first so that the file counts as known: the save with --if-unchanged below
  // would otherwise leave it alone as an edit not yet applied.
  ASSERT_EQ(run([&](Commands& c) { return c.apply(path); }), 0);
  ASSERT_EQ(run([](Commands& c) { return c.remove(nth(2)); }), 0);
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(3), false); }), 0);
  ASSERT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  EXPECT_EQ(run([&](Commands& c) { return c.save(path, true); }), 0) << err();
  EXPECT_EQ(err(), "");
  // The file's lines traced: "filter off" becomes "filter on" in its place, nth(1) keeps its
  // trailing comment, the line of nth(2) goes, and nth(3), which the file never had, is added
  // after the last comment.
  EXPECT_EQ(read_file(path), "# the office\nfilter on\n" + binding_text(nth(1)) + "   # the printer\n# the end\n" +
                                 binding_text(nth(3)) + "\n");
  // A new file gets the tool's header.
  const std::string fresh = aftest::scratch("fresh");
  unlink(fresh.c_str());
  EXPECT_EQ(run([&](Commands& c) { return c.save(fresh); }), 0) << err();
  EXPECT_EQ(read_file(fresh).substr(0, 2), "# ");
  EXPECT_EQ(run([](Commands& c) { return c.save(std::nullopt); }), 0);
  // With no old file to keep comments from, the text is the same as that written to standard
  // output.
  EXPECT_EQ(read_file(fresh), out());
}

// A FIFO (or a device) would block a read, or never end: refused before any open.
TEST_F(CtlCommandsTest, CheckAndApplyReadOnlyRegularFiles) {
  const std::string fifo = aftest::scratch("fifo");
  unlink(fifo.c_str());
  // Nothing opens the other end, so a plain open for reading would wait for a writer and the test
  // would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "a FIFO"}, {"/dev/null", "a character device"}, {::testing::TempDir(), "a directory"}};
  for (const auto& c : cases) {
    EXPECT_EQ(run([&](Commands& cmd) { return cmd.check(c.first); }), 1);
    EXPECT_EQ(err(), "arpfilterctl: " + c.first + ": " + c.second + ", not a bindings file\n");
    EXPECT_EQ(run([&](Commands& cmd) { return cmd.apply(c.first); }), 1);
    EXPECT_EQ(err(), "arpfilterctl: " + c.first + ": " + c.second + ", not a bindings file\n");
  }
  EXPECT_EQ(files_.writes, 0);
  unlink(fifo.c_str());
}

// The service's stop saves with --if-unchanged: an edit not yet applied is
// kept, so that the start of a restart applies it.
TEST_F(CtlCommandsTest, TheAdminsAddPushesOutALeaseAndEndedLeasesGo) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string statics = write_file("static", std::string("filter on\n") + kA + "\n");
  ASSERT_EQ(run([&](Commands& c) { return c.apply(statics); }), 0);
  // kA and nth(0) to nth(45) make 47 static bindings; the three leases that follow fill the table
  // to 50. The first lease is bound twice and so counts as renewed, which makes the tv's the
  // newest never renewed, with the phone's next in line.
  for (int i = 0; i < 46; ++i) ASSERT_EQ(run([i](Commands& c) { return c.add(nth(i), false); }), 0);
  auto lease = [&](const char* pair, const char* host, int64_t expires) {
    return run([&](Commands& c) { return c.lease(lease_event(LeaseEvent::kAdd, pair, host, expires), statics); });
  };
  ASSERT_EQ(lease("0a:00:00:00:00:01 10.1.0.1", "laptop", clock_ + 100), 0);
  ASSERT_EQ(lease("0a:00:00:00:00:01 10.1.0.1", "laptop", clock_ + 160), 0);  // renewed
  ASSERT_EQ(lease("0a:00:00:00:00:02 10.1.0.2", "phone", clock_ + 100), 0);
  ASSERT_EQ(lease("0a:00:00:00:00:03 10.1.0.3", "tv", clock_ + 300), 0);
  // Full: the admin's add removes a lease binding, the newest never renewed, and says so.
  EXPECT_EQ(run([](Commands& c) { return c.add(binding(kB), false); }), 0);
  EXPECT_EQ(out(), "the table was full; removed the newest lease binding never renewed, 0a:00:00:00:00:03 10.1.0.3 (tv)\n");
  EXPECT_EQ(err(), "");
  std::string now = listing();
  EXPECT_EQ(now.find("0a:00:00:00:00:03"), std::string::npos);
  EXPECT_NE(now.find("00:11:22:33:44:55\t 10.0.0.1"), std::string::npos);
  // --replace-oldest too takes a lease binding while one is held, never the oldest static one.
  EXPECT_EQ(run([](Commands& c) { return c.add(nth(46), true); }), 0);
  EXPECT_EQ(out(), "the table was full; removed the newest lease binding never renewed, 0a:00:00:00:00:02 10.1.0.2 (phone)\n");
  EXPECT_NE(listing().find("10:22:33:44:55:66"), std::string::npos);

  // The admin's add of a pair a lease bound makes it static: save keeps it.
  ASSERT_EQ(run([](Commands& c) { return c.remove(nth(1)); }), 0);
  // The removal above freed a place, so this lease is bound without pushing out another. The add
  // that follows does not change the listing; what changes is the recorded origin, and the save
  // proves it by writing the pair.
  ASSERT_EQ(lease("0a:00:00:00:00:05 10.1.0.5", "pc", clock_ + 100), 0);
  EXPECT_EQ(run([](Commands& c) { return c.add(binding("0a:00:00:00:00:05 10.1.0.5"), false); }), 0);
  EXPECT_EQ(out(), "0a:00:00:00:00:05 10.1.0.5 is bound already, by a lease; static now\n");
  EXPECT_EQ(run([](Commands& c) { return c.save(std::nullopt); }), 0);
  EXPECT_NE(out().find("0a:00:00:00:00:05 10.1.0.5\n"), std::string::npos);

  // The wall clock stepped a day on, then a day back: no lease ends or
  // outlives its end, whoever judges them; status shows each end by the wall
  // clock as it is.
  const std::string held = listing();
  // The laptop's lease ends at clock_ + 160, which is 12:42:40. With the wall clock a day ahead
  // the same end is shown a day later, and a day behind, a day earlier: the time left is 160
  // seconds in each case. Judged by the stepped wall clock, the first step would have ended the
  // lease.
  const struct {
    int64_t step;
    const char* shown;
  } steps[] = {{86400, "2025-12-25 12:42:40"}, {-86400, "2025-12-23 12:42:40"}};
  for (const auto& s : steps) {
    wall_step_ = s.step;
    EXPECT_EQ(run([](Commands& c) { return c.expire_leases(); }), 0);
    EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
    EXPECT_EQ(err(), "");
    EXPECT_NE(out().find("0a:00:00:00:00:01  10.1.0.1         lease laptop, expires " + std::string(s.shown) + "\n"),
              std::string::npos)
        << out();
    EXPECT_EQ(listing(), held);
  }
  wall_step_ = 0;

  // Past its end, a lease binding goes at the next status, and says so.
  clock_ += 200;
  // The clock has moved 200 seconds and the end was at 160, hence "40 s ago". status is a reading
  // command, yet it removes ended leases before it prints, so the binding is missing from its own
  // output too.
  EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  EXPECT_EQ(err(), "arpfilterctl: the lease of 0a:00:00:00:00:01 10.1.0.1 (laptop) ended 40 s ago; its binding removed\n");
  EXPECT_EQ(out().find("0a:00:00:00:00:01"), std::string::npos);
  EXPECT_EQ(listing().find("0a:00:00:00:00:01"), std::string::npos);
  // Nothing more to end: expire-leases writes nothing.
  const int writes = files_.writes;
  EXPECT_EQ(run([](Commands& c) { return c.expire_leases(); }), 0);
  EXPECT_EQ(out() + err(), "");
  EXPECT_EQ(files_.writes, writes);
  // A lease bound again, then ended: expire-leases unbinds it.
  ASSERT_EQ(run([](Commands& c) { return c.remove(nth(0)); }), 0);
  ASSERT_EQ(lease("0a:00:00:00:00:04 10.1.0.4", "", clock_ + 5), 0);
  clock_ += 6;
  EXPECT_EQ(run([](Commands& c) { return c.expire_leases(); }), 0);
  // Bound for 5 seconds and looked at after 6. The lease has no host name, so the message has no
  // brackets after the pair.
  EXPECT_EQ(err(), "arpfilterctl: the lease of 0a:00:00:00:00:04 10.1.0.4 ended 1 s ago; its binding removed\n");
  EXPECT_EQ(listing().find("0a:00:00:00:00:04"), std::string::npos);
}

TEST_F(CtlCommandsTest, ASaveOnStopKeepsEditsNotYetApplied) {
  const std::string path = write_file("on-stop", "filter on\n" + binding_text(nth(1)) + "\n");
  // The save as the service makes it at its stop. It returns 0 in each case here, whether it
  // writes or leaves the file, because a file left alone must not make the stop fail; the tests
  // read the message and the file to tell which it was.
  auto save_on_stop = [&](Commands& c) { return c.save(path, true); };
  EXPECT_EQ(run(save_on_stop), 0);
  EXPECT_EQ(err(), "arpfilterctl: " + path + " was not applied or saved since the boot; not saved over, so that its "
                   "edits are kept (apply it, or save without --if-unchanged)\n");
  EXPECT_EQ(read_file(path), "filter on\n" + binding_text(nth(1)) + "\n");

  ASSERT_EQ(run([&](Commands& c) { return c.apply(path); }), 0);
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(2), false); }), 0);
  EXPECT_EQ(run(save_on_stop), 0);
  EXPECT_EQ(err(), "");
  const std::string saved = read_file(path);
  // The apply made the file known, so the binding added after it is saved. nth(2) follows nth(1),
  // in the order they were added.
  EXPECT_NE(saved.find(binding_text(nth(1)) + "\n" + binding_text(nth(2)) + "\n"), std::string::npos) << saved;
  // Saved, it is the file as last saved: a second stop saves again.
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(3), false); }), 0);
  EXPECT_EQ(run(save_on_stop), 0);
  EXPECT_NE(read_file(path).find(binding_text(nth(3))), std::string::npos);

  const std::string edited = "# edited\nfilter on\n" + binding_text(nth(4)) + "\n";
  std::ofstream(path) << edited;
  EXPECT_EQ(run(save_on_stop), 0);
  EXPECT_EQ(err(), "arpfilterctl: " + path + " changed since it was last applied or saved; not saved over, so that "
                   "its edits are kept (apply it, or save without --if-unchanged)\n");
  // The edit survives although the module's state differs from it. The apply that follows, as in
  // the start of a restart, then takes it up: nth(4) is added, and nth(1), nth(2) and nth(3) go.
  EXPECT_EQ(read_file(path), edited);
  EXPECT_EQ(run([&](Commands& c) { return c.apply(path); }), 0);
  EXPECT_EQ(out(), path + ": 1 added, 3 removed (02:00:00:00:00:11 10.0.0.2, 02:00:00:00:00:12 10.0.0.3 and "
                   "02:00:00:00:00:13 10.0.0.4), filter on\n");

  // Deleted since it was applied: a change too, and it stays deleted.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(run(save_on_stop), 0);
  EXPECT_EQ(err(), "arpfilterctl: " + path + " was deleted since it was last applied or saved; not saved, so that it "
                   "stays deleted (save without --if-unchanged to write it)\n");
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  // Never applied nor saved since the boot, and absent: nothing to keep, so made.
  const std::string fresh = aftest::scratch("on-stop-fresh");
  unlink(fresh.c_str());
  // The absent file is treated in two ways: one that was applied and then deleted stays deleted,
  // as above, while one never seen since the boot is created.
  EXPECT_EQ(run([&](Commands& c) { return c.save(fresh, true); }), 0) << err();
  EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
  unlink(fresh.c_str());
}

TEST_F(CtlCommandsTest, AFilterOnWithNoBindingIsWarnedOf) {
  const char kWarning[] =
      "arpfilterctl: warning: the filter is on with no bindings: every ARP frame the bridge forwards is dropped\n";
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  EXPECT_EQ(err(), kWarning);
  // A binding silences the warning; taking the last one away, just below, brings it back. The
  // warning thus follows the state a command leaves behind, not the switch command alone.
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(1), false); }), 0);
  EXPECT_EQ(run([](Commands& c) { return c.remove(nth(1)); }), 0);
  EXPECT_EQ(err(), kWarning);
  const std::string empty = write_file("empty-on", "filter on\n");
  EXPECT_EQ(run([&](Commands& c) { return c.apply(empty); }), 0);
  // An apply with nothing to write still warns, as the state it confirms is the one that drops
  // frames. The note is on stdout and the warning on stderr, so the sum puts the note first.
  EXPECT_EQ(out() + err(), empty + ": the module matches it already; nothing written\n" + kWarning);
  EXPECT_EQ(run([&](Commands& c) { return c.check(empty); }), 0);
  EXPECT_EQ(err(), "arpfilterctl: warning: " + empty +
                       " switches the filter on with no bindings: every ARP frame the bridge forwards would be "
                       "dropped\n");
  // The lowest bit of the first byte, 01, marks a group address. The pair is bound all the same,
  // with exit 0 and a warning. The table is then not empty, which is why the warning about no
  // bindings does not appear.
  EXPECT_EQ(run([](Commands& c) { return c.add(binding("01:00:5e:00:00:01 10.0.0.9"), false); }), 0);
  EXPECT_EQ(err(), "arpfilterctl: warning: 01:00:5e:00:00:01 is a multicast MAC address, which no ARP sender has: "
                   "the binding lets no frame through\n");
  EXPECT_EQ(run([](Commands& c) { return c.flush(); }), 0);
  EXPECT_EQ(err(), kWarning);

  // Where a snooper binds the clients as their leases come, an empty table
  // switched on is the state before the first: a unit enabled, or a snooper
  // that ran.
  ASSERT_EQ(run([](Commands& c) { return c.set_filter(false); }), 0);
  // An empty file under the unit's name in the wants directory is enough to stand for an enabled
  // unit. The quiet switch-on that follows has the same empty table as the first command of this
  // test, which warned.
  ASSERT_EQ(std::system(("mkdir -p " + snoopers_ + "/systemd/multi-user.target.wants && touch " + snoopers_ +
                         "/systemd/multi-user.target.wants/arp-filter-snoop@br0.service").c_str()),
            0);
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  EXPECT_EQ(err(), "");
  // With the unit gone the warning must return; this shows that the unit's file, and not something
  // else done since, kept the command quiet.
  ASSERT_EQ(std::system(("rm -r " + snoopers_ + "/systemd").c_str()), 0);
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(1), false); }), 0);
  ASSERT_EQ(run([](Commands& c) { return c.flush(); }), 0);
  EXPECT_EQ(err(), kWarning);
  ASSERT_EQ(run([](Commands& c) { return c.add(nth(1), false); }), 0);
  SnooperStatus s;
  // No such process has to be running: a status file left by a snooper is enough to hold the
  // warning back.
  s.pid = 999999;
  s.bridge = "br0";
  std::ofstream(snooper_status_path(snoopers_, "br0")) << format_snooper_status(s);
  EXPECT_EQ(run([](Commands& c) { return c.flush(); }), 0);
  EXPECT_EQ(err(), "");
}

// Each snooper's lines after the module's, from its status file.
TEST_F(CtlCommandsTest, StatusAndMetricsShowTheSnoopers) {
  SnooperStatus s;
  s.pid = getpid();  // running as arpfilterctl snoop it is not: shown as not running
  s.bridge = "br0";
  s.bridge_present = true;
  s.trusted = {"up0"};
  s.trust_from = "--trusted";
  s.started = clock_ - 100;
  // status turns the moment into an age by the test's clock: clock_ - (clock_ - 4) gives the
  // last_event_age of 4 expected below.
  s.last_event = clock_ - 4;
  s.bindings_made = 50;
  s.refusals = 10;
  std::ofstream(snooper_status_path(snoopers_, "br0")) << format_snooper_status(s);
  ASSERT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  const std::string text = out();
  // The text form says no more of a snooper that is not running than its bridge and its pid. JSON
  // keeps the fields of the status file, with "running" false for the reader to weigh them by.
  EXPECT_EQ(text.substr(text.find("exempt ports:")),
            "exempt ports: wl* eth5* eth6*\nfilter_local: off\nallow_probes: off\nsnooper on br0: not running (pid " +
                std::to_string(getpid()) + " gone)\n");
  ASSERT_EQ(run([](Commands& c) { return c.status(true); }), 0);
  EXPECT_NE(out().find(", \"snoopers\": [{\"bridge\": \"br0\", \"running\": false, \"pid\": " + std::to_string(getpid()) +
                       ", \"bridge_present\": true, \"trusted\": [\"up0\"], \"trusted_from\": \"--trusted\", "
                       "\"absent\": [], \"last_event_age\": 4, \"bindings_made\": 50, \"refusals\": 10, "
                       "\"evictions\": 0, \"replies_refused\": 0}]}\n"),
            std::string::npos)
      << out();
  ASSERT_EQ(run([](Commands& c) { return c.metrics(std::nullopt); }), 0);
  // A snooper that is gone is exported as 0 and not left out, so that an alert can be set on the
  // value; its count of refusals is still given.
  EXPECT_NE(out().find("\narp_filter_snooper_up{bridge=\"br0\"} 0\n"), std::string::npos) << out();
  EXPECT_NE(out().find("\narp_filter_lease_refusals_total{bridge=\"br0\"} 10\n"), std::string::npos);
}

// Two writers at once: each waits for the other's lock, so both succeed and
// the module ends in the state of one of them, run after the other.
TEST_F(CtlCommandsTest, WritersTakeTurns) {
  std::string a = "filter on\n", b = "filter off\n";
  // The two sets share no binding and hold 40 each, so together they would pass the limit of 50.
  // The switches differ as well, so a mixture of the two applies would show.
  for (int i = 0; i < 40; ++i) {
    a += binding_text(nth(i)) + "\n";
    b += binding_text(binding("04:00:00:00:00:" + std::to_string(10 + i) + " 172.16.0." + std::to_string(i + 1))) + "\n";
  }
  const std::string file_a = write_file("turns-a", a), file_b = write_file("turns-b", b);
  // Each thread has its own HostFiles, streams and Commands, as two processes would. run() cannot
  // be used here, because it clears and fills the fixture's own streams.
  auto apply = [](const std::string& path, int* rc, std::string* said) {
    HostFiles files;
    std::ostringstream out, err;
    Commands c(files, out, err);
    *rc = c.apply(path);
    *said = err.str();
  };
  for (int round = 0; round < 4; ++round) {
    int rc_a = -1, rc_b = -1;
    std::string err_a, err_b;
    std::thread ta(apply, file_a, &rc_a, &err_a), tb(apply, file_b, &rc_b, &err_b);
    ta.join();
    tb.join();
    // The threads have been joined, so their codes and texts can be read without a lock. Success
    // for both shows that the later one waited and did not give up.
    EXPECT_EQ(rc_a, 0) << err_a;
    EXPECT_EQ(rc_b, 0) << err_b;
    const std::string now = listing();
    std::ostringstream out_a, out_b, err;
    HostFiles files;
    Commands c(files, out_a, err);
    // Whichever went last, the module matches its file and nothing is left of the other.
    const bool a_last = now.find("\t 10.0.0.1\n") != std::string::npos;
    EXPECT_EQ(c.apply(a_last ? file_a : file_b), 0);
    EXPECT_EQ(out_a.str(), (a_last ? file_a : file_b) + ": the module matches it already; nothing written\n") << now;
  }

  // An add during an apply: the add comes before it (and is removed) or after it (and stays).
  const Binding extra = binding(kA);
  int rc_apply = -1, rc_add = -1;
  std::string err_apply, err_add;
  std::thread tapply(apply, file_a, &rc_apply, &err_apply);
  // The table holds 40 bindings from the rounds above, so the extra one has room under 50
  // whichever thread gets the lock first.
  std::thread tadd([&] {
    HostFiles files;
    std::ostringstream out, err;
    Commands c(files, out, err);
    rc_add = c.add(extra, false);
    err_add = err.str();
  });
  tapply.join();
  tadd.join();
  EXPECT_EQ(rc_apply, 0) << err_apply;
  EXPECT_EQ(rc_add, 0) << err_add;
  const std::string now = listing();
  const std::string extra_line = "10:22:33:44:55:66\t 192.168.1.1\n";
  EXPECT_EQ(now.find("\t 172.16."), std::string::npos) << now;
  // Two header lines and the 40 bindings of file_a make 42 lines; the extra binding, if it came
  // after the apply, makes 43. Another number would mean that one writer worked from a listing the
  // other had changed.
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), now.find(extra_line) == std::string::npos ? 42 : 43) << now;
}

TEST_F(CtlCommandsTest, AHeldLockIsWaitedForThenSaidSo) {
  WriterLock other;
  // A wait of 0 ms suffices, as nobody holds the lock yet. It is held through the writers and
  // readers below until release().
  ASSERT_EQ(other.acquire(files_.writer_lock_path(), std::chrono::milliseconds(0)), 0);
  const std::string file = write_file("locked", "filter on\n");
  const std::function<int(Commands&)> writers[] = {
      [](Commands& c) { return c.set_filter(true); },      [](Commands& c) { return c.add(nth(1), false); },
      [](Commands& c) { return c.remove(nth(1)); },        [](Commands& c) { return c.flush(); },
      [&](Commands& c) { return c.apply(file); },          [&](Commands& c) { return c.save(file); },
  };
  for (const auto& writer : writers) {
    std::ostringstream out, err;
    // Built directly and not by run(), to pass a short wait: each of the six writers waits its
    // full time, and the message quotes the 30 ms.
    Commands c(files_, out, err, std::chrono::milliseconds(30));
    EXPECT_EQ(writer(c), 1);
    EXPECT_EQ(err.str(), "arpfilterctl: another arpfilterctl is changing the filter (it holds " +
                             files_.writer_lock_path() + "); gave up after waiting 30 ms, nothing written\n");
  }
  EXPECT_EQ(files_.writes, 0);
  // Readers do not wait.
  EXPECT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  // save to standard output is a reader and goes ahead, while save to a file is among the writers
  // above and has to wait for the lock.
  EXPECT_EQ(run([](Commands& c) { return c.save(std::nullopt); }), 0);
  EXPECT_EQ(run([&](Commands& c) { return c.check(file); }), 0);
  // Released, the next writer has it at once.
  other.release();
  EXPECT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
}

// A module that takes a command and does not do it (another writer got in
// between, say): the check afterwards says what the listing shows.
class DeafFiles : public HostFiles {
 public:
  // Returns the line's length, which is what a write taken whole returns, and passes nothing on to
  // the module. The command can then learn of the failure only by reading the listing again.
  long write_control(const std::string& line) override { return static_cast<long>(line.size()); }
};

TEST(CtlCommandsCheck, AnUnexpectedOutcomeIsAnError) {
  hostk::reboot();
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  DeafFiles files;
  std::ostringstream out, err;
  Commands c(files, out, err);
  // The write reported success, so the exit code 1 comes from the check after it, which finds the
  // switch off, no bindings and the new pair absent.
  EXPECT_EQ(c.add(binding(kA), false), 1);
  EXPECT_EQ(err.str(),
            "arpfilterctl: after 'add 10:22:33:44:55:66 192.168.1.1', the listing shows the switch off and 0 "
            "bindings; without 10:22:33:44:55:66 192.168.1.1\n");
  hostk::reboot();
}

// The counters, where the module has its counters file.
class CountingFiles : public HostFiles {
 public:
  // Fixed text in place of the module's stats file, so that the ages are known and can be
  // compared. The second port's name comes escaped already, as the file gives it: \x5c and \x1b
  // are four characters each here.
  long read_stats(std::string* text) override {
    *text =
        "arp_exempt 3\narp_filter_off 0\narp_bound 12\narp_unbound 2\narp_truncated 0\n"
        "last drops (newest first):\nport\tnetns\tmac\tip\tcount\tage_ms\n"
        "eth1\t4026531840\t02:00:00:00:00:09\t10.0.0.9\t1\t1500\n"
        "a\"b\\x5c\\x1b\t4026532281\t02:00:00:00:00:08\t10.0.0.8\t12\t2600\n";
    return 0;
  }
};

TEST(CtlCommandsCounters, StatusShowsThem) {
  hostk::reboot();
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  CountingFiles files;
  std::ostringstream out, err;
  Commands c(files, out, err);
  EXPECT_EQ(c.status(false), 0);
  // The PORT column is as wide as its longest name, here 11 characters, and two spaces follow. The
  // name is printed as the file has it, with no second round of escaping.
  EXPECT_EQ(out.str(),
            "filter: off\n"
            "bindings: 0 of 50\n"
            "counters:\n"
            "  arp_exempt      3\n"
            "  arp_filter_off  0\n"
            "  arp_bound       12\n"
            "  arp_unbound     2\n"
            "  arp_truncated   0\n"
            "last drops: 2, newest first\n"
            "PORT         NETNS       MAC                IPv4             COUNT  AGE_MS\n"
            "eth1         4026531840  02:00:00:00:00:09  10.0.0.9         1      1500\n"
            "a\"b\\x5c\\x1b  4026532281  02:00:00:00:00:08  10.0.0.8         12     2600\n" +
                std::string(kDefaultExempt));
  out.str("");
  EXPECT_EQ(c.status(true), 0);
  // JSON escapes the name once more by its own rules: the quote becomes \" and each backslash is
  // doubled. A parser undoes that and gets back the name as the stats file spells it.
  EXPECT_EQ(out.str(),
            "{\"filter\": \"off\", \"limit\": 50, \"bindings\": [], \"counters\": {\"arp_exempt\": 3, "
            "\"arp_filter_off\": 0, \"arp_bound\": 12, \"arp_unbound\": 2, \"arp_truncated\": 0}, \"last_drops\": "
            "[{\"port\": \"eth1\", \"netns\": 4026531840, \"mac\": \"02:00:00:00:00:09\", \"ip\": \"10.0.0.9\", "
            "\"count\": 1, \"age_ms\": 1500}, {\"port\": \"a\\\"b\\\\x5c\\\\x1b\", \"netns\": 4026532281, \"mac\": "
            "\"02:00:00:00:00:08\", \"ip\": \"10.0.0.8\", \"count\": 12, \"age_ms\": 2600}]" +
                std::string(kDefaultExemptJson) + "}\n");
  EXPECT_EQ(err.str(), "");
  hostk::reboot();
}

// What a reader in a container's network namespace is given: its own drops,
// no counters.
class ContainerFiles : public HostFiles {
 public:
  // No counter lines before the drops. Both forms of status must then leave the counters out and
  // not print zeros, which would claim that no frame had been judged.
  long read_stats(std::string* text) override {
    *text =
        "last drops (newest first):\nport\tnetns\tmac\tip\tcount\tage_ms\n"
        "port2\t4026532281\t02:00:00:00:00:08\t10.0.0.8\t12\t2600\n";
    return 0;
  }
};

TEST(CtlCommandsCounters, StatusInAContainerShowsItsDropsWithoutCounters) {
  hostk::reboot();
  ASSERT_EQ(hostk::module_load(hostk::default_module_path()), 0);
  ContainerFiles files;
  std::ostringstream out, err;
  Commands c(files, out, err);
  EXPECT_EQ(c.status(false), 0);
  EXPECT_EQ(out.str(),
            "filter: off\n"
            "bindings: 0 of 50\n"
            "last drops: 1, newest first\n"
            "PORT   NETNS       MAC                IPv4             COUNT  AGE_MS\n"
            "port2  4026532281  02:00:00:00:00:08  10.0.0.8         12     2600\n" +
                std::string(kDefaultExempt));
  out.str("");
  EXPECT_EQ(c.status(true), 0);
  EXPECT_EQ(out.str(),
            "{\"filter\": \"off\", \"limit\": 50, \"bindings\": [], \"last_drops\": [{\"port\": \"port2\", "
            "\"netns\": 4026532281, \"mac\": \"02:00:00:00:00:08\", \"ip\": \"10.0.0.8\", \"count\": 12, "
            "\"age_ms\": 2600}]" +
                std::string(kDefaultExemptJson) + "}\n");
  EXPECT_EQ(err.str(), "");
  hostk::reboot();
}

// The prefixes are the loaded module's, as its parameter shows them; bytes a
// terminal or JSON must not be given raw come escaped.
TEST_F(CtlCommandsTest, StatusShowsTheModulesExemptPorts) {
  // args goes to the module at load; text and json are what status must print for it. The third
  // case has a backslash, a control byte and two bytes above 0x7f, each shown as \x and two
  // digits, with the backslash doubled in JSON.
  const struct {
    const char* args;
    const char* text;
    const char* json;
  } cases[] = {
      {"exempt_ports=lan4,up", "exempt ports: lan4* up*\n", "[\"lan4\", \"up\"]"},
      {"exempt_ports=", "exempt ports: none\n", "[]"},
      {"exempt_ports=a\\b\x01,\xc3\xa9", "exempt ports: a\\x5cb\\x01* \\xc3\\xa9*\n",
       "[\"a\\\\x5cb\\\\x01\", \"\\\\xc3\\\\xa9\"]"},
  };
  for (const auto& c : cases) {
    hostk::reboot();
    ASSERT_EQ(hostk::module_load(hostk::default_module_path(), c.args), 0) << c.args;
    ASSERT_EQ(run([](Commands& cmd) { return cmd.status(false); }), 0);
    const std::string text = out();
    EXPECT_EQ(text.substr(text.rfind("exempt ports:")), c.text + std::string(kDefaultSwitches)) << c.args;
    ASSERT_EQ(run([](Commands& cmd) { return cmd.status(true); }), 0);
    const std::string json = out();
    const size_t at = json.find("\"exempt_ports\": ");
    ASSERT_NE(at, std::string::npos) << json;
    // The key with its quotes, colon and space is 16 characters long, so the slice begins at the
    // array and runs to the end of the output.
    EXPECT_EQ(json.substr(at + 16), std::string(c.json) + kDefaultSwitchesJson + "}\n") << c.args;
    EXPECT_EQ(err(), "");
  }
}

// The load switches as the loaded module shows them, and with filter_local
// the point each drop was judged at: a broadcast spoof dropped on the one
// other port and as the device took it.
TEST_F(CtlCommandsTest, StatusShowsTheLoadSwitchesAndEachDropsPoint) {
  hostk::reboot();
  ASSERT_EQ(hostk::module_load(hostk::default_module_path(), "filter_local=1 allow_probes=1"), 0);
  for (const char* p : {"port1", "port2"}) hostk::bridge_add_port(p);
  ASSERT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  ASSERT_FALSE(hostk::bridge_receive("port1", scenario::arp_frame({2, 0, 0, 0, 0, 9}, {10, 0, 0, 9},
                                                                  scenario::ArpOp::reply, -1)));
  ASSERT_EQ(run([](Commands& c) { return c.status(false); }), 0);
  std::string text = out();
  EXPECT_EQ(text.substr(text.rfind("filter_local:")), "filter_local: on\nallow_probes: on\n");
  const size_t drops = text.find("last drops: ");
  ASSERT_NE(drops, std::string::npos) << text;
  std::string table = text.substr(drops, text.find("exempt ports:") - drops);
  // The ages are the real milliseconds since the drops (more than 0 on a loaded machine).
  table = std::regex_replace(table, std::regex(" [0-9]+ +(local|forward)\n"), " -       $1\n");
  EXPECT_EQ(table,
            "last drops: 2, newest first\n"
            "PORT   NETNS       MAC                IPv4             COUNT  AGE_MS  AT\n"
            "port1  4026531840  02:00:00:00:00:09  10.0.0.9         1      -       local\n"
            "port1  4026531840  02:00:00:00:00:09  10.0.0.9         1      -       forward\n");
  ASSERT_EQ(run([](Commands& c) { return c.status(true); }), 0);
  // Parsed and not compared as text, because the real ages in it differ from run to run.
  const nlohmann::json doc = nlohmann::json::parse(out());
  EXPECT_EQ(doc["filter_local"], true);
  EXPECT_EQ(doc["allow_probes"], true);
  EXPECT_EQ(doc["last_drops"].at(0)["at"], "local");
  EXPECT_EQ(doc["last_drops"].at(1)["at"], "forward");
  EXPECT_EQ(doc["counters"]["local_arp_unbound"], 1);
  EXPECT_EQ(doc["counters"]["arp_unbound"], 1);
  EXPECT_EQ(err(), "");
  hostk::reboot();
}

// Each point's counters a family of their own: the forward point's as
// always, the local-in point's apart, and the probes' verdicts in both.
TEST(CtlMetrics, TheLocalInPointsCountersAreAFamilyOfTheirOwn) {
  std::string error;
  MetricsSample sample;
  sample.state = ModuleState{};
  // The values run from 1 to 14 with no repeat, 1 to 7 for the forward point and 8 to 14 for the
  // local one, so a counter put under the wrong verdict or family shows as a wrong number.
  sample.counters = parse_counters(
      "arp_exempt 1\narp_filter_off 2\narp_bound 3\narp_unbound 4\narp_truncated 5\narp_probe 6\n"
      "arp_bad_sender 7\nlocal_arp_exempt 8\nlocal_arp_filter_off 9\nlocal_arp_bound 10\nlocal_arp_unbound 11\n"
      "local_arp_truncated 12\nlocal_arp_probe 13\nlocal_arp_bad_sender 14\nlast drops (newest first):\n"
      "port\tnetns\tmac\tip\tcount\tage_ms\tat\nport3\t4026531840\t02:00:00:00:00:03\t10.9.0.2\t2\t1500\tlocal\n",
      &error);
  ASSERT_TRUE(sample.counters) << error;
  ASSERT_EQ(sample.counters->last_drops.size(), 1u);
  EXPECT_EQ(sample.counters->last_drops[0].point, "local");
  const std::string text = format_metrics(sample);
  // The slice runs from one HELP line to another and covers the two families as neighbours; the
  // metrics around them are left out of this test.
  const size_t from = text.find("# HELP arp_filter_frames_total");
  const size_t to = text.find("# HELP arp_filter_last_drop_age_seconds");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << text;
  EXPECT_EQ(text.substr(from, to - from),
            "# HELP arp_filter_frames_total Forwarded ARP frames the filter judged since the module was loaded, by "
            "verdict.\n# TYPE arp_filter_frames_total counter\n"
            "arp_filter_frames_total{verdict=\"exempt\"} 1\narp_filter_frames_total{verdict=\"filter_off\"} 2\n"
            "arp_filter_frames_total{verdict=\"bound\"} 3\narp_filter_frames_total{verdict=\"unbound\"} 4\n"
            "arp_filter_frames_total{verdict=\"truncated\"} 5\narp_filter_frames_total{verdict=\"probe\"} 6\n"
            "arp_filter_frames_total{verdict=\"bad_sender\"} 7\n"
            "# HELP arp_filter_local_frames_total ARP frames the bridge delivered to the device that the filter judged "
            "since the module was loaded, by verdict.\n# TYPE arp_filter_local_frames_total counter\n"
            "arp_filter_local_frames_total{verdict=\"exempt\"} 8\narp_filter_local_frames_total{verdict=\"filter_off\"} 9\n"
            "arp_filter_local_frames_total{verdict=\"bound\"} 10\narp_filter_local_frames_total{verdict=\"unbound\"} 11\n"
            "arp_filter_local_frames_total{verdict=\"truncated\"} 12\narp_filter_local_frames_total{verdict=\"probe\"} 13\n"
            "arp_filter_local_frames_total{verdict=\"bad_sender\"} 14\n");
  // A seventh column that is no point, or a row short of it, is refused.
  for (const char* row : {"port3\t4026531840\t02:00:00:00:00:03\t10.9.0.2\t2\t1500\there\n",
                          "port3\t4026531840\t02:00:00:00:00:03\t10.9.0.2\t2\t1500\n"})
    EXPECT_FALSE(parse_counters(std::string("arp_bound 3\nlast drops (newest first):\n"
                                            "port\tnetns\tmac\tip\tcount\tage_ms\tat\n") + row, &error))
        << row;
}

// A port's name is bytes, not text: one that is not UTF-8 reaches JSON as the
// stats file escapes it, every byte readable back.
TEST_F(CtlCommandsTest, APortNameThatIsNotUtf8ComesThroughJsonByteForByte) {
  const std::string port = "e\xff\xc3(\\\"\x01\xe2\x82";  // bad UTF-8, a backslash, a quote, a control byte
  // The second port gives the broadcast somewhere to be forwarded, so that the filter has a frame
  // to judge and a drop to record.
  for (const std::string& p : {port, std::string("eth2")}) hostk::bridge_add_port(p);
  ASSERT_EQ(run([](Commands& c) { return c.set_filter(true); }), 0);
  ASSERT_FALSE(hostk::bridge_receive(port, scenario::arp_frame({2, 0, 0, 0, 0, 9}, {10, 0, 0, 9}, scenario::ArpOp::request, -1)));
  ASSERT_EQ(run([](Commands& c) { return c.status(true); }), 0);
  const std::string text = out();
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) << text;
  const nlohmann::json doc = nlohmann::json::parse(text);  // strict: throws on anything but one JSON text
  const std::string shown = doc["last_drops"].at(0)["port"];
  // The bytes above 0x7f, the control byte and the backslash come as \x and two digits. The quote
  // stays as it is in the decoded value, since JSON's own escaping has already seen to it.
  EXPECT_EQ(shown, "e\\xff\\xc3(\\x5c\"\\x01\\xe2\\x82");
  std::string bytes;
  // Undoes the escaping to prove that nothing was lost. A backslash in the name is itself written
  // \x5c, so "\x" can only begin an escape. Each escape is four characters long: i moves by 3 here
  // and by 1 in the loop's own step.
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown.compare(i, 2, "\\x") == 0) {
      bytes += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      bytes += shown[i];
    }
  }
  EXPECT_EQ(bytes, port);
}

}  // namespace
}  // namespace ctl
