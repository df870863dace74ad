// arpfilterctl's reading of values, bindings files, the listing and the
// counters: good and bad inputs, each with the message it gets.
#include <gtest/gtest.h>

#include "ctl/model/binding.h"
#include "ctl/model/bindings_file.h"
#include "ctl/model/module_state.h"

namespace ctl {
namespace {

// One row for both outcomes: the loop below compares the same third field with the canonical text
// when parsing succeeds and with the message when it fails, so good and bad pairs can share a
// table.
struct ValueCase {
  const char* mac;
  const char* ip;
  const char* canonical_or_error;  // "MAC IP" when good, the message when bad
};

TEST(CtlValues, BindingsFromTheCommandLine) {
  const ValueCase cases[] = {
      {"10:22:33:44:55:66", "192.168.1.1", "10:22:33:44:55:66 192.168.1.1"},
      {"1:2:3:a:B:cD", "0.0.0.0", "01:02:03:0a:0b:cd 0.0.0.0"},
      {"ff:ff:ff:ff:ff:ff", "255.255.255.254", "ff:ff:ff:ff:ff:ff 255.255.255.254"},
      {"ff:ff:ff:ff:ff:fe", "255.255.255.255", "ff:ff:ff:ff:ff:fe 255.255.255.255"},
      {"00:11:22:33:44:55", "10.1.0.255", "00:11:22:33:44:55 10.1.0.255"},
      // inet_aton reads 010 as 8, inet_pton refuses it, a plain reading gives 10.
      {"00:11:22:33:44:55", "010.001.000.255",
       "'010.001.000.255' is ambiguous: a leading zero makes a number octal to some tools and decimal to others; "
       "write it without, as 10.1.0.255"},
      {"ff:ff:ff:ff:ff:ff", "255.255.255.255",
       "'ff:ff:ff:ff:ff:ff 255.255.255.255' is the module's control key, not a binding"},
      {"FF:FF:FF:FF:FF:FF", "255.255.255.255",
       "'ff:ff:ff:ff:ff:ff 255.255.255.255' is the module's control key, not a binding"},
  };
  // Each entry breaks the form in its own way. 11::22:33:44:55 still splits into six groups, and
  // so do the forms with a colon at either end, so counting groups is not enough: an empty group
  // has to be refused too.
  const char* bad_macs[] = {"",           "11:22:33:44:55",    "10:22:33:44:55:66:77", "11-22-33-44-55-66",
                            "110:22:33:44:55:66", "11:22:33:44:55:", ":11:22:33:44:55", "11:22:33:44:55:6g",
                            "0x1:2:3:4:5:6", " 10:22:33:44:55:66", "11::22:33:44:55"};
  const char* bad_ips[] = {"",         "192.168.1",   "192.168.1.1.1", "192.168.1.256", "192.168.1.0256",
                           "1.2.3.-4", "+1.2.3.4",    "1.2.3.4 ",      "0x1.2.3.4",     "1..2.3",
                           "1.2.3.4/24", "01.2.3.4.5", "08.2.3.999"};
  for (const ValueCase& c : cases) {
    std::string error;
    const auto b = parse_binding(c.mac, c.ip, &error);
    // A good row that is refused shows its message here, and a bad row that is accepted shows its
    // binding, so a wrong verdict in either direction fails with the actual text visible.
    EXPECT_EQ(b ? binding_text(*b) : error, c.canonical_or_error) << c.mac << " " << c.ip;
  }
  for (const char* mac : bad_macs) {
    std::string error;
    // The address is a good one, so the message can come from the MAC alone. The loop over bad_ips
    // does the reverse with a good MAC.
    EXPECT_FALSE(parse_binding(mac, "1.2.3.4", &error)) << mac;
    EXPECT_EQ(error, quoted(mac) +
                         " is not a MAC address: expected six hex groups of one or two digits joined by ':', like "
                         "10:22:33:44:55:66");
  }
  for (const char* ip : bad_ips) {
    std::string error;
    EXPECT_FALSE(parse_binding("10:22:33:44:55:66", ip, &error)) << ip;
    EXPECT_EQ(error, quoted(ip) +
                         " is not an IPv4 address: expected four decimal numbers 0 to 255 joined by '.', like "
                         "192.168.1.1");
  }
  // Tab, DEL and a byte above 0x7f each become \x and two lower-case hex digits, so a quoted value
  // is printable ASCII whatever the input held. The messages expected further down rely on this
  // form.
  EXPECT_EQ(quoted(std::string("a\tb\x7f\xc3", 5)), "'a\\x09b\\x7f\\xc3'");
  // Forty bytes are still shown whole. Longer values are cut to their first 40 with the full size
  // added, which keeps a message short even for a 200000-byte word.
  EXPECT_EQ(quoted(std::string(40, 'x')), "'" + std::string(40, 'x') + "'");
  EXPECT_EQ(quoted(std::string(200000, 'x')), "'" + std::string(40, 'x') + "...' (200000 bytes)");
}

// An empty string means there is nothing to warn of. The lowest bit of the first byte marks a
// group address: 0x02 has it clear and passes, 0x01 has it set. It is set in ff too, so broadcast
// must be told apart from ordinary multicast to get its own wording.
TEST(CtlValues, MacAddressesNoSenderHas) {
  const std::pair<const char*, const char*> cases[] = {
      {"02:00:00:00:00:01", ""},
      {"00:00:00:00:00:00", "00:00:00:00:00:00 is the all-zero MAC address, which no ARP sender has: the binding "
                            "lets no frame through"},
      {"ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff:ff is the broadcast MAC address, which no ARP sender has: the binding "
                            "lets no frame through"},
      {"01:00:5e:00:00:fb", "01:00:5e:00:00:fb is a multicast MAC address, which no ARP sender has: the binding "
                            "lets no frame through"},
  };
  // The result of parse_mac is dereferenced unchecked, so a row added here must hold a well-formed
  // MAC.
  for (const auto& c : cases) EXPECT_EQ(mac_warning(*parse_mac(c.first)), c.second) << c.first;
}

std::string many_bindings(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "02:00:00:00:00:" + std::to_string(10 + i) + " 10.0.0." + std::to_string(i + 1) + "\n";
  return text;
}

struct FileCase {
  const char* what;
  // A std::string and not a const char*, because the UTF-16 rows contain NUL bytes and a C string
  // would end at the first one.
  std::string text;
  std::vector<std::string> errors;  // none: the file is good
};

// Messages about a line start with f:LINE:, while those about the encoding or the line ends of the
// whole file start with f: alone. The name f is simply what the loop passes as the file's name.
TEST(CtlBindingsFile, ErrorsNameTheFileTheLineTheValueAndWhatIsExpected) {
  const FileCase cases[] = {
      {"empty", "", {}},
      {"comments, blank lines, tabs, CRLF and trailing comments",
       "# site bindings\n\n  filter on # at boot\r\n10:22:33:44:55:66\t192.168.1.1   # printer\r\n", {}},
      {"no line feed at the end", "10:22:33:44:55:66 192.168.1.1", {}},
      {"fifty bindings", many_bindings(50), {}},
      {"a bad MAC",
       "10:22:33:44:55:66 192.168.1.1\n11:22:33:44:55 192.168.1.2\n",
       {"f:2: '11:22:33:44:55' is not a MAC address: expected six hex groups of one or two digits joined by ':', "
        "like 10:22:33:44:55:66"}},
      {"a bad address",
       "10:22:33:44:55:66 192.168.1.300\n",
       {"f:1: '192.168.1.300' is not an IPv4 address: expected four decimal numbers 0 to 255 joined by '.', like "
        "192.168.1.1"}},
      {"the control key", "ff:ff:ff:ff:ff:ff 255.255.255.255\n",
       {"f:1: 'ff:ff:ff:ff:ff:ff 255.255.255.255' is the module's control key, not a binding"}},
      {"a duplicate, written another way",
       "a:b:c:d:e:f 192.168.1.1\n\n0A:0B:0C:0D:0E:0F 192.168.1.1\n",
       {"f:3: 0a:0b:0c:0d:0e:0f 192.168.1.1 is listed already on line 1"}},
      {"a UTF-8 byte order mark at the start", "\xef\xbb\xbf" "filter on\n", {}},
      {"one anywhere else",
       "filter on\n\xef\xbb\xbf" "10:22:33:44:55:66 192.168.1.1\n",
       {"f:2: '\\xef\\xbb\\xbf" "10:22:33:44:55:66' is not a MAC address: expected six hex groups of one or two digits "
        "joined by ':', like 10:22:33:44:55:66"}},
      {"fifty-one bindings", many_bindings(51),
       {"f:51: 02:00:00:00:00:60 10.0.0.51 is binding 51: the module holds at most 50"}},
      {"one word", "10:22:33:44:55:66\n",
       {"f:1: '10:22:33:44:55:66': expected a binding 'MAC IPv4' or 'filter on|off', got 1 word"}},
      {"three words, the module's own command form: the word at fault quoted", "10:22:33:44:55:66 192.168.1.1 1\n",
       {"f:1: '1' after the binding '10:22:33:44:55:66 192.168.1.1': a line holds one binding 'MAC IPv4'; a "
        "comment starts with '#'"}},
      {"a non-breaking space before a comment, its bytes shown", "10:22:33:44:55:66 192.168.1.1 \xc2\xa0# printer\n",
       {"f:1: '\\xc2\\xa0' after the binding '10:22:33:44:55:66 192.168.1.1': a line holds one binding 'MAC IPv4'; "
        "a comment starts with '#'"}},
      {"three words, no binding among them", "printer 10:22:33:44:55:66 192.168.1.1\n",
       {"f:1: 'printer': expected a binding 'MAC IPv4' or 'filter on|off', got 3 words"}},
      {"UTF-16 with its byte order mark", std::string("\xff\xfe" "f\0i\0l\0t\0e\0r\0 \0o\0n\0\n\0", 22),
       {"f: the file looks UTF-16 encoded (NUL bytes between its characters); save it as UTF-8 or ASCII (iconv -f "
        "UTF-16 -t UTF-8)"}},
      {"UTF-16 without one", std::string("f\0i\0l\0t\0e\0r\0 \0o\0n\0\n\0", 20),
       {"f: the file looks UTF-16 encoded (NUL bytes between its characters); save it as UTF-8 or ASCII (iconv -f "
        "UTF-16 -t UTF-8)"}},
      {"CR-only line ends", "filter on\r10:22:33:44:55:66 192.168.1.1\r",
       {"f: the file's lines end in CR alone (an old Mac's line ends) and read as one line; save it with LF or CR "
        "LF line ends (tr '\\r' '\\n')"}},
      {"bad switch lines", "filter yes\nfilter\nfilter ON\nfilter on now # or later\n",
       {"f:1: 'filter' takes 'on' or 'off', not 'yes'", "f:2: 'filter' takes one word, 'on' or 'off', got none",
        "f:3: 'filter' takes 'on' or 'off', not 'ON'",
        "f:4: 'filter' takes one word, 'on' or 'off', got 2 words"}},
      {"two switch lines", "filter on\nfilter off\n", {"f:2: a second 'filter' line (the first is line 1)"}},
      {"every error, not just the first", "x y\n1.2.3.4 10:22:33:44:55:66\n",
       {"f:1: 'x' is not a MAC address: expected six hex groups of one or two digits joined by ':', like "
        "10:22:33:44:55:66",
        "f:2: '1.2.3.4' is not a MAC address: expected six hex groups of one or two digits joined by ':', like "
        "10:22:33:44:55:66"}},
      {"a control byte in a value", std::string("10:22:33:44:55:66 1.2.3.4\x01\n"),
       {"f:1: '1.2.3.4\\x01' is not an IPv4 address: expected four decimal numbers 0 to 255 joined by '.', like "
        "192.168.1.1"}},
  };
  for (const FileCase& c : cases) {
    // A new object for each row, so that one row's errors cannot be counted in the next.
    FileProblems problems;
    const auto file = parse_bindings_file("f", c.text, &problems);
    EXPECT_EQ(problems.errors, c.errors) << c.what;
    // The count and the list agree here because no row has more errors than the list keeps; the
    // next test goes past that limit, where the two part.
    EXPECT_EQ(problems.error_count, c.errors.size()) << c.what;
    // One error is enough to withhold the whole file: the caller gets no partial set of bindings.
    EXPECT_EQ(file.has_value(), c.errors.empty()) << c.what;
  }
}

TEST(CtlBindingsFile, AFileOfAnythingElseGetsAHandfulOfShortErrors) {
  FileProblems problems;
  std::string text(3000, 'z');
  for (int i = 0; i < 99; ++i) text += "\nx y";
  EXPECT_FALSE(parse_bindings_file("f", text, &problems));
  // Errors go on being counted after the list is full, so the total stays true while the texts
  // kept are bounded.
  EXPECT_EQ(problems.error_count, 100u);
  // An ASSERT, since the checks after it index the list up to element 4.
  ASSERT_EQ(problems.errors.size(), FileProblems::kErrorsKept);
  EXPECT_EQ(problems.errors[0], "f:1: '" + std::string(40, 'z') +
                                    "...' (3000 bytes): expected a binding 'MAC IPv4' or 'filter on|off', got 1 word");
  EXPECT_EQ(problems.errors[4].substr(0, 10), "f:5: 'x' i");
}

TEST(CtlBindingsFile, BindingsThatMatchNoFrameAreWarnedOf) {
  FileProblems problems;
  const auto file = parse_bindings_file(
      "f", "filter on\n02:00:00:00:00:01 10.0.0.1\n01:00:5e:00:00:01 10.0.0.2\n0:0:0:0:0:0 10.0.0.3\n", &problems);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bindings.size(), 3u);
  EXPECT_EQ(problems.warnings,
            (std::vector<std::string>{
                "f:3: warning: 01:00:5e:00:00:01 is a multicast MAC address, which no ARP sender has: the binding "
                "lets no frame through",
                "f:4: warning: 00:00:00:00:00:00 is the all-zero MAC address, which no ARP sender has: the binding "
                "lets no frame through"}));
}

TEST(CtlBindingsFile, ReadsTheSwitchAndTheBindingsInOrder) {
  FileProblems errors;
  // The switch line stands between two bindings to show that it may come anywhere and does not
  // disturb their order.
  const auto file = parse_bindings_file("f", "b:b:b:b:b:b 10.0.0.2\nfilter off\na:a:a:a:a:a 10.0.0.1\n", &errors);
  ASSERT_TRUE(file);
  // Compared with an optional holding false, because the optional tested as a condition would tell
  // only whether a switch line was present, not what it said.
  EXPECT_EQ(file->filter, std::optional<bool>(false));
  ASSERT_EQ(file->bindings.size(), 2u);
  EXPECT_EQ(binding_text(file->bindings[0]), "0b:0b:0b:0b:0b:0b 10.0.0.2");
  EXPECT_EQ(binding_text(file->bindings[1]), "0a:0a:0a:0a:0a:0a 10.0.0.1");
  // A file of comments is good and leaves the switch unset, which differs from off: the three
  // outcomes are on, off and not mentioned.
  EXPECT_EQ(parse_bindings_file("f", "# nothing\n", &errors)->filter, std::nullopt);
}

// Newest binding first, with a tab and a space between MAC and address. The parser of the listing
// insists on that separator, whereas a bindings file takes spaces or tabs.
const char kListing[] = "arp filter enable = 1\nMAC\t\t\t\tip\n00:11:22:33:44:55\t 10.0.0.1\n10:22:33:44:55:66\t 192.168.1.1\n";

TEST(CtlListing, SaveWritesOldestFirstAndReadsBackAsTheSameState) {
  std::string error;
  const auto state = parse_listing(kListing, &error);
  ASSERT_TRUE(state) << error;
  const std::string saved = format_bindings_file(*state);
  EXPECT_EQ(saved,
            "# arp_filter bindings, written by arpfilterctl save: one 'MAC IPv4' a line,\n"
            "# oldest first; 'filter on|off' sets the switch. Load with: arpfilterctl apply FILE\n"
            "filter on\n"
            "10:22:33:44:55:66 192.168.1.1\n"
            "00:11:22:33:44:55 10.0.0.1\n");
  FileProblems errors;
  const auto file = parse_bindings_file("saved", saved, &errors);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filter, std::optional<bool>(true));
  // The listing's order is the reverse of the file's, hence index 1 before index 0. Comparing the
  // values as well as the text shows that saving loses nothing of the switch or the bindings.
  EXPECT_EQ(file->bindings, (std::vector<Binding>{state->bindings[1], state->bindings[0]}));
}

// Builds the state that a listing would give, so the pairs are passed newest first, the opposite
// of the order in a saved file.
ModuleState state_of(bool on, std::vector<const char*> newest_first) {
  ModuleState state;
  state.enabled = on;
  for (const char* pair : newest_first) {
    const std::string text = pair;
    std::string error;
    // Cuts at the first space and dereferences the result unchecked: each pair must be a good
    // binding with exactly one space between MAC and address.
    state.bindings.push_back(*parse_binding(text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1), &error));
  }
  return state;
}

struct UpdateCase {
  const char* what;
  std::string before;
  ModuleState state;
  std::string after;
  // Warnings expected for lines of the old file that are dropped because they could not be read or
  // repeat an earlier one. A binding removed because the state lacks it is not reported here.
  std::vector<std::string> left_out;
};

// A save over a file keeps the administrator's lines: only the binding lines
// and the switch line change.
TEST(CtlBindingsFile, ASaveOverAFileKeepsItsCommentsAndOrder) {
  const char* a = "10:22:33:44:55:66 192.168.1.1";
  const char* b = "00:11:22:33:44:55 192.168.1.2";
  const char* c = "02:00:00:00:00:01 10.0.0.1";
  // Holds a and b but not c, so c shows where an added binding goes. The second binding has extra
  // spaces and a trailing comment, which would be lost if kept lines were written anew.
  const std::string site =
      "# the office\n\nfilter on\n# the gateway\n10:22:33:44:55:66 192.168.1.1\n"
      "00:11:22:33:44:55   192.168.1.2   # the printer\n\n# end\n";
  // A missing switch line goes before the first binding line, or at the end ahead of the added
  // bindings if there is none. New lines take the file's line ends. In the BOM row the last line
  // has no line end, so it must first get a CRLF, or the added binding would run on from 10.0.0.9.
  const UpdateCase cases[] = {
      {"the same state: the file as it is", site, state_of(true, {b, a}), site, {}},
      {"the order of the file, not of the listing", site, state_of(true, {a, b}), site, {}},
      {"an added binding at the end; the switch word alone changes",
       "# site\n  filter   on # at boot\n10:22:33:44:55:66 192.168.1.1\n", state_of(false, {c, a}),
       "# site\n  filter   off # at boot\n10:22:33:44:55:66 192.168.1.1\n02:00:00:00:00:01 10.0.0.1\n", {}},
      {"a removed binding's line goes with its comment; a comment on a line of its own stays", site,
       state_of(true, {c, a}),
       "# the office\n\nfilter on\n# the gateway\n10:22:33:44:55:66 192.168.1.1\n\n# end\n"
       "02:00:00:00:00:01 10.0.0.1\n",
       {}},
      {"every binding removed", site, state_of(false, {}),
       "# the office\n\nfilter off\n# the gateway\n\n# end\n", {}},
      {"no switch line: one before the first binding line", "# hosts\n10:22:33:44:55:66 192.168.1.1\n",
       state_of(true, {a}), "# hosts\nfilter on\n10:22:33:44:55:66 192.168.1.1\n", {}},
      {"no switch line and no binding line: one at the end", "# only words\n", state_of(false, {c}),
       "# only words\nfilter off\n02:00:00:00:00:01 10.0.0.1\n", {}},
      {"an empty file", "", state_of(true, {a}), "filter on\n10:22:33:44:55:66 192.168.1.1\n", {}},
      {"bindings written another way stay as written; a BOM and CRLF stay, new lines get CRLF too",
       "\xef\xbb\xbf" "filter on\r\n10:22:33:44:55:66\t192.168.1.1\r\nA:B:C:D:E:F 10.0.0.9", state_of(true, {c, a, "0a:0b:0c:0d:0e:0f 10.0.0.9"}),
       "\xef\xbb\xbf" "filter on\r\n10:22:33:44:55:66\t192.168.1.1\r\nA:B:C:D:E:F 10.0.0.9\r\n02:00:00:00:00:01 10.0.0.1\r\n",
       {}},
      {"a CRLF file without a switch line gets one with CRLF", "# edited on Windows\r\n10:22:33:44:55:66 192.168.1.1\r\n",
       state_of(false, {c, a}),
       "# edited on Windows\r\nfilter off\r\n10:22:33:44:55:66 192.168.1.1\r\n02:00:00:00:00:01 10.0.0.1\r\n", {}},
      {"lines that are no binding or switch line are left out, and said",
       "filter on\nfilter off\n10:22:33:44:55:66 192.168.1.1\n02:00:00:00:00:0x 10.0.0.1 # typo\n"
       "10:22:33:44:55:66 192.168.1.1\n",
       state_of(true, {a}), "filter on\n10:22:33:44:55:66 192.168.1.1\n",
       {"f:2: warning: a second 'filter' line (the first is line 1); the line is left out",
        "f:4: warning: '02:00:00:00:00:0x' is not a MAC address: expected six hex groups of one or two digits "
        "joined by ':', like 10:22:33:44:55:66; the line is left out",
        "f:5: warning: 10:22:33:44:55:66 192.168.1.1 is listed already on line 3; the line is left out"}},
  };
  for (const UpdateCase& u : cases) {
    std::vector<std::string> left_out;
    // Bad lines do not make the update fail: it returns the new text regardless and reports what
    // it dropped through left_out.
    const std::string after = update_bindings_file("f", u.before, u.state, &left_out);
    EXPECT_EQ(after, u.after) << u.what;
    EXPECT_EQ(left_out, u.left_out) << u.what;
    // What it writes is a good file of the state's switch and bindings.
    FileProblems problems;
    const auto file = parse_bindings_file("f", after, &problems);
    // Must hold before the file is dereferenced. It also rules out duplicates, which the parser
    // treats as errors.
    ASSERT_TRUE(file) << u.what;
    EXPECT_EQ(file->filter, std::optional<bool>(u.state.enabled)) << u.what;
    EXPECT_EQ(file->bindings.size(), u.state.bindings.size()) << u.what;
    // With no duplicates in the file, equal counts and every binding found in the state mean the
    // two sets are the same. Order is left out of the comparison because the update keeps the
    // file's own.
    for (const Binding& x : file->bindings) EXPECT_TRUE(u.state.contains(x)) << u.what;
  }
}

TEST(CtlListing, AnythingButTheModulesListingIsRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "line 1 '': expected 'arp filter enable = 0' or '... = 1'"},
      {"arp filter enable = 2\nMAC\t\t\t\tip\n", "line 1 'arp filter enable = 2': expected 'arp filter enable = 0' or '... = 1'"},
      {"arp filter enable = 0\n", "line 2 '': expected the header 'MAC\\t\\t\\t\\tip'"},
      {"arp filter enable = 0\nMAC\t\t\t\tip\n10:22:33:44:55:66 192.168.1.1\n",
       "line 3 '10:22:33:44:55:66 192.168.1.1': expected a binding 'MAC\\t IPv4'"},
      {"arp filter enable = 0\nMAC\t\t\t\tip\n10:22:33:44:55:66\t 192.168.1.1",
       "the listing ends without a line feed"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_listing(c.first, &error)) << c.first;
    EXPECT_EQ(error, c.second);
  }
  std::string error;
  // The two header lines alone are a complete listing: filter off and an empty table, not an
  // error.
  const auto fresh = parse_listing("arp filter enable = 0\nMAC\t\t\t\tip\n", &error);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->enabled);
  EXPECT_TRUE(fresh->bindings.empty());
}

// The table's size as the parameter's file shows it and as modprobe.d may
// write it: what the kernel reads, within what the module takes.
TEST(CtlListing, TheTablesSize) {
  // The prefix picks the base: 0x1000 is 4096 and 010 is octal 8, although an IPv4 address with a
  // leading zero is refused as ambiguous. One line feed at the end is allowed.
  const std::pair<const char*, size_t> taken[] = {{"50\n", 50},  {"4096", 4096}, {"16384\n", 16384}, {"0x1000", 4096},
                                                  {"010", 8},     {"+1", 1},      {"0X10", 16}};
  for (const auto& c : taken) EXPECT_EQ(parse_max_bindings(c.first), std::optional<size_t>(c.second)) << c.first;
  // 0 and 16385 lie just outside the accepted range of 1 to 16384. The twenty nines do not fit in
  // 64 bits and must be refused, not wrapped into range. A second line feed, a leading space or a
  // bare 0x fails too.
  for (const char* refused : {"", "0", "16385", "-1", "abc", "12ab", "4096\n\n", " 50", "99999999999999999999", "0x"})
    EXPECT_EQ(parse_max_bindings(refused), std::nullopt) << refused;
  std::string error, listing = "arp filter enable = 0\nMAC\t\t\t\tip\n";
  // Four MACs share one address and still count as four bindings, because it is the pair that
  // makes a binding.
  for (int i = 0; i < 4; ++i) listing += "02:00:00:00:00:0" + std::to_string(i) + "\t 10.0.0.1\n";
  // A table exactly full is accepted, and the size passed in is kept in the state as its capacity.
  // One less, on the next call, and the same listing is refused.
  EXPECT_EQ(parse_listing(listing, &error, 4)->capacity, 4u);
  EXPECT_FALSE(parse_listing(listing, &error, 3));
  EXPECT_EQ(error, "the listing shows 4 bindings, more than the module holds");
}

TEST(CtlCounters, CountersAndLastDrops) {
  std::string error;
  // Counter lines run up to the 'last drops' line; then comes a column header and one
  // tab-separated row for each drop. The doubled backslash puts the four characters \x1b in the
  // port name, as already escaped text and not as a control byte.
  const auto c = parse_counters(
      "arp_exempt 3\narp_filter_off 0\narp_bound 12\narp_unbound 2\narp_truncated 0\n"
      "last drops (newest first):\nport\tnetns\tmac\tip\tcount\tage_ms\n"
      "eth1\t4026531840\t02:00:00:00:00:09\t10.0.0.9\t1\t1500\n"
      "e\\x1b[2J\t4026532281\t02:00:00:00:00:08\t10.0.0.8\t9\t3000\n",
      &error);
  ASSERT_TRUE(c) << error;
  ASSERT_EQ(c->values.size(), 5u);
  EXPECT_EQ(c->values[2], (std::pair<std::string, uint64_t>{"arp_bound", 12}));
  ASSERT_EQ(c->last_drops.size(), 2u);
  // The escaped name is passed on as it came, neither decoded nor escaped a second time.
  EXPECT_EQ(c->last_drops[1].port, "e\\x1b[2J");
  // Above 2147483647, so a signed 32-bit field could not hold it.
  EXPECT_EQ(c->last_drops[1].netns, 4026532281u);
  EXPECT_EQ(c->last_drops[1].count, 9u);
  EXPECT_EQ(c->last_drops[1].age_ms, 3000u);
  EXPECT_FALSE(parse_counters("arp_bound twelve\n", &error));
  EXPECT_EQ(error, "line 1 'arp_bound twelve': expected a counter 'NAME N' or 'last drops (newest first):'");
  // A name with a byte outside printable ASCII would reach a terminal or JSON as it stands.
  const std::pair<const char*, const char*> bad_names[] = {
      {"arp_\033[2J 1", "line 1 'arp_\\x1b[2J 1'"},
      {"arp_\xff 1", "line 1 'arp_\\xff 1'"},
      {"arp\tbound 1", "line 1 'arp\\x09bound 1'"},
  };
  for (const auto& b : bad_names) {
    // The message quotes the whole line with its bytes escaped, so even the refusal carries no raw
    // control byte.
    EXPECT_FALSE(parse_counters(std::string(b.first) + "\n", &error)) << b.first;
    EXPECT_EQ(error, std::string(b.second) + ": expected a counter 'NAME N' or 'last drops (newest first):'");
  }
  // A row of the old four columns, and names with bytes the module escapes
  // (from a module that did not): nothing of them reaches a terminal or JSON.
  const std::pair<const char*, const char*> bad[] = {
      {"eth1\t02:00:00:00:00:09\t10.0.0.9\t1500", "line 3 'eth1\\x0902:00:00:00:00:09\\x0910.0.0.9\\x091500'"},
      {"e\033[2J\t1\t02:00:00:00:00:09\t10.0.0.9\t1\t0", "line 3 'e\\x1b[2J\\x091\\x0902:00:00:00:00:09\\x0910.0.0.9\\x091\\x090'"},
      {"\xff\xfe\t1\t02:00:00:00:00:09\t10.0.0.9\t1\t0", "line 3 '\\xff\\xfe\\x091\\x0902:00:00:00:00:09\\x0910.0.0.9\\x091\\x090'"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(parse_counters(std::string("last drops (newest first):\nport\tnetns\tmac\tip\tcount\tage_ms\n") +
                                    b.first + "\n",
                                &error));
    EXPECT_EQ(error, std::string(b.second) + ": expected a drop 'port\\tnetns\\tmac\\tip\\tcount\\tage_ms'");
  }
}

}  // namespace
}  // namespace ctl
