/*
 * Checks the text of the control file: the switch line, the column heads, then one line per
 * binding, newest first. Commands written through the fixture change the state and listing() reads
 * it back. Later tests vary how the file is read, by chunk size, offset and seek, and expect the
 * same bytes each time; the last one puts the stats file through the same seeks.
 */
#include "platform/host/kernel/host_kernel.h"
#include "tests/unit/fixture.h"

namespace aftest {
namespace {

const char kHeaderOff[] = "arp filter enable = 0\nMAC\t\t\t\tip\n";
const char kHeaderOn[] = "arp filter enable = 1\nMAC\t\t\t\tip\n";

std::string line(const Binding& b) {
  return mac_text(b.first) + "\t " + std::to_string(b.second[0]) + "." + std::to_string(b.second[1]) + "." +
         std::to_string(b.second[2]) + "." + std::to_string(b.second[3]) + "\n";
}

using ListingTest = ModuleTest;

TEST_F(ListingTest, AfterSetUp) { EXPECT_EQ(listing(), kHeaderOff); }

TEST_F(ListingTest, SwitchAndBindingsNewestFirst) {
  write("ff:ff:ff:ff:ff:ff 255.255.255.255 1\n");
  write("11:22:33:44:55:66 192.168.1.1 1\n");
  EXPECT_EQ(listing(), "arp filter enable = 1\nMAC\t\t\t\tip\n11:22:33:44:55:66\t 192.168.1.1\n");
  write("00:11:22:33:44:55 10.0.0.1 1\n");
  EXPECT_EQ(listing(), std::string(kHeaderOn) + "00:11:22:33:44:55\t 10.0.0.1\n11:22:33:44:55:66\t 192.168.1.1\n");
}

TEST_F(ListingTest, FullTableShowsFiftyAndDropsTheOldestOnEviction) {
  std::string bindings_text;
  for (uint32_t i = 0; i < 50; ++i) {
    write(command(binding(i), 1));
    // Put in front because the listing runs newest first, so binding(0) ends up as the last line.
    bindings_text = line(binding(i)) + bindings_text;
  }
  EXPECT_EQ(listing(), kHeaderOff + bindings_text);
  write(command(binding(50), 1));
  // The expected text gains the new line at the top and loses the last one, which is binding(0),
  // the oldest.
  const std::string after = kHeaderOff + line(binding(50)) + bindings_text.substr(0, bindings_text.size() -
                                                                                       line(binding(0)).size());
  EXPECT_EQ(listing(), after);
  EXPECT_LT(after.size(), 2048u);
}

// Readers get the same text whatever their read size or offset.
TEST_F(ListingTest, ReadInChunksAndAtOffsets) {
  for (uint32_t i = 0; i < 50; ++i) write(command(binding(i), 1));
  const std::string whole = listing();
  for (size_t chunk : {1, 2, 7, 64, 4096}) EXPECT_EQ(listing(chunk), whole) << "chunk " << chunk;

  file* f = nullptr;
  ASSERT_EQ(hostk::vfs_open("/proc/arp_security/arpfilter", hostk::kRead, &f), 0);
  // The offsets cover the start, the middle, the last byte, the exact end and a point beyond it.
  for (size_t at : {size_t{0}, size_t{5}, whole.size() / 2, whole.size() - 1, whole.size(), whole.size() + 10}) {
    char buf[16] = {};
    const long n = hostk::vfs_pread(f, buf, sizeof buf, static_cast<long long>(at));
    // The size test is needed because substr throws for a position past the end, as whole.size() +
    // 10 would be; there the read must return no bytes.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), at < whole.size() ? whole.substr(at, 16) : "") << "at " << at;
  }
  hostk::vfs_close(f);
}

// head -n 2 reads a buffer, then seeks back to the end of its second line, so
// that what shares the descriptor reads on from there: both files seek as
// other proc files do, and read on with the same bytes.
TEST_F(ListingTest, BothFilesSeekBackAsHeadDoes) {
  // No packet is forwarded here, so the stats file has no drop row whose age could change between
  // two reads.
  for (uint32_t i = 0; i < 3; ++i) write(command(binding(i), 1));
  for (const char* path : {"/proc/arp_security/arpfilter", "/proc/arp_security/arpfilter_stats"}) {
    file* f = nullptr;
    ASSERT_EQ(hostk::vfs_open(path, hostk::kRead, &f), 0) << path;
    char buf[8192];
    // The buffer is meant to take the whole file in one read, so n is its length and the position
    // is then at its end.
    const long n = hostk::vfs_read(f, buf, sizeof buf);
    ASSERT_GT(n, 0) << path;
    const std::string whole(buf, static_cast<size_t>(n));
    // The offset just behind the second line feed, where the third line begins.
    const size_t second_end = whole.find('\n', whole.find('\n') + 1) + 1;
    // Moves back by the length of everything after the second line, so the position returned must
    // be second_end.
    EXPECT_EQ(hostk::vfs_lseek(f, -static_cast<long long>(whole.size() - second_end), SEEK_CUR),
              static_cast<long long>(second_end))
        << path;
    const long rest = hostk::vfs_read(f, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(rest > 0 ? rest : 0)), whole.substr(second_end)) << path;
    EXPECT_EQ(hostk::vfs_lseek(f, 0, SEEK_SET), 0) << path;
    EXPECT_EQ(hostk::vfs_read(f, buf, sizeof buf), n) << path;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), whole) << path;
    // Neither file can be sought from its end, nor to a negative position; both give -EINVAL.
    EXPECT_EQ(hostk::vfs_lseek(f, 0, SEEK_END), -hostk::kEINVAL) << path;
    EXPECT_EQ(hostk::vfs_lseek(f, -1, SEEK_SET), -hostk::kEINVAL) << path;
    hostk::vfs_close(f);
  }
}

}  // namespace
}  // namespace aftest
