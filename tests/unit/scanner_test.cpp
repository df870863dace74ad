// The host stand-in scans as Linux 4.1's sscanf does, for the command format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel_services.h"

namespace {

// What one scan yielded, holding only the fields that were converted, so a case that stops early
// compares against short lists.
struct Scan {
  int converted;
  std::vector<unsigned> groups;  // the converted MAC groups
  std::vector<unsigned> ip;      // the converted address bytes
  int type;                      // when all 11 converted
};

Scan scan(const std::string& line) {
  unsigned g[6] = {};
  uint8_t ip[4] = {};
  int type = 0;
  Scan s;
  // The widths follow the targets: %2x stores an unsigned int, %hhu a single byte. The return
  // value counts the fields converted before the first mismatch, 11 for a full command.
  s.converted = ks_sscanf(line.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x %hhu.%hhu.%hhu.%hhu %d", &g[0], &g[1], &g[2], &g[3],
                          &g[4], &g[5], &ip[0], &ip[1], &ip[2], &ip[3], &type);
  // Conversions 1 to 6 are MAC groups and 7 to 10 address bytes. With converted = 8 this gives six
  // groups and two address bytes.
  for (int i = 0; i < s.converted && i < 6; ++i) s.groups.push_back(g[i]);
  for (int i = 6; i < s.converted && i < 10; ++i) s.ip.push_back(ip[i - 6]);
  // With fewer than 11 conversions the type is set to 0, so 0 in a case can mean either a type of
  // 0 or none; converted tells them apart.
  s.type = s.converted == 11 ? type : 0;
  return s;
}

struct ScanCase {
  const char* what;
  std::string line;
  int converted;
  std::vector<unsigned> groups;
  std::vector<unsigned> ip;
  int type;
};

const std::vector<unsigned> kMac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const std::vector<unsigned> kIp = {192, 168, 1, 1};

// Some results worked out: "123:" gives 0x12, then the 3 stands where a colon is due, so one field
// is converted. In "0x1f:" the prefix uses up the width of two, which leaves 0 and stops at the 1.
// "66192" splits into 0x66 and 192, since a space in the format also matches no space at all.
// 99999999999 less 23 times 2^32 is 1215752191.
const ScanCase kCases[] = {
    {"canonical", "11:22:33:44:55:66 192.168.1.1 1\n", 11, kMac, kIp, 1},
    {"leading white space", " \t\n11:22:33:44:55:66 192.168.1.1 1", 11, kMac, kIp, 1},
    {"kernel white space includes 0xa0", "\xa0" "11:22:33:44:55:66\xa0" "192.168.1.1 1", 11, kMac, kIp, 1},
    {"white space before a group", "11: 22:\t33:44:55:66 192.168.1.1 1", 11, kMac, kIp, 1},
    {"white space before a literal stops", "11 :22:33:44:55:66 192.168.1.1 1", 1, {0x11}, {}, 0},
    {"tab, line feed between fields", "11:22:33:44:55:66\t192.168.1.1\n1", 11, kMac, kIp, 1},
    {"single digits and both cases", "1:a:B:cD:Ef:0 0.0.0.0 0", 11, {1, 0xa, 0xb, 0xcd, 0xef, 0}, {0, 0, 0, 0}, 0},
    {"third digit is divided off and given back", "123:22:33:44:55:66 1.2.3.4 1", 1, {0x12}, {}, 0},
    {"0x prefix counts within the width", "0x1f:22:33:44:55:66 1.2.3.4 1", 1, {0}, {}, 0},
    {"0x prefix skipped whatever follows", "0x:22:33:44:55:66 1.2.3.4 1", 11, {0, 0x22, 0x33, 0x44, 0x55, 0x66},
     {1, 2, 3, 4}, 1},
    {"excess digits given back to the next field", "11:22:33:44:55:66192.168.1.1 1", 11, kMac, kIp, 1},
    {"dash separators", "11-22-33-44-55-66 192.168.1.1 1", 1, {0x11}, {}, 0},
    {"not a hex digit", "1g:22:33:44:55:66 192.168.1.1 1", 1, {0x1}, {}, 0},
    {"address number above 255 keeps its low 8 bits", "11:22:33:44:55:66 300.168.1.1 1", 11, kMac,
     {44, 168, 1, 1}, 1},
    {"no sign for an address number", "11:22:33:44:55:66 -1.168.1.1 1", 6, kMac, {}, 0},
    {"negative type", "11:22:33:44:55:66 192.168.1.1 -1", 11, kMac, kIp, -1},
    {"type overflowing an int keeps its low 32 bits", "11:22:33:44:55:66 192.168.1.1 99999999999", 11, kMac, kIp,
     1215752191},
    {"plus sign is no digit", "11:22:33:44:55:66 192.168.1.1 +1", 10, kMac, kIp, 0},
    {"type read as decimal only", "11:22:33:44:55:66 192.168.1.1 0x10", 11, kMac, kIp, 0},
    {"anything after the type ignored", "11:22:33:44:55:66 192.168.1.1 2 and more", 11, kMac, kIp, 2},
    {"missing type", "11:22:33:44:55:66 192.168.1.1", 10, kMac, kIp, 0},
    {"missing type, white space at the end", "11:22:33:44:55:66 192.168.1.1 \n", 10, kMac, kIp, 0},
    {"empty", "", 0, {}, {}, 0},
    {"only white space", " \n", 0, {}, {}, 0},
};

TEST(KernelScanner, CommandFormat) {
  // The cases share one test, so a failure prints the case's what to say which line it was.
  for (const ScanCase& c : kCases) {
    const Scan s = scan(c.line);
    EXPECT_EQ(s.converted, c.converted) << c.what;
    EXPECT_EQ(s.groups, c.groups) << c.what;
    EXPECT_EQ(s.ip, c.ip) << c.what;
    EXPECT_EQ(s.type, c.type) << c.what;
  }
}

// 64-bit accumulation wraps before the width's division (later kernels limit
// the reading instead, and would give 0x12 here).
TEST(KernelScanner, OverlongGroupWrapsThenDivides) {
  // Starts at 99 so that the 0 expected below must have been stored by the scan. The 20 hex digits
  // leave the last 16 in 64 bits; dividing by 16 for each of the 18 digits beyond the width then
  // brings the value to 0.
  unsigned g = 99;
  EXPECT_EQ(ks_sscanf("12345678901234567890", "%2x", &g), 1);
  EXPECT_EQ(g, 0u);
}

}  // namespace
