// arpfilter-badinput: the guest side of the bad-input test. It runs as root
// inside the test VM, with arp_filter.ko at /lib/modules/arp_filter.ko and the
// module not loaded: commands padded, cut, split over writes, random or too
// long, buffers the module cannot read, a writer that is not root, reads at
// every offset, each checked against a model of the table.
//
//   arpfilter-badinput [--seed N]
//
// Every problem is printed as a line starting "FAIL "; the last line is the
// result ("badinput-result: ..."), exit status 1 on any failure.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/vm/soak/common.h"
#include "tests/vm/soak/listing.h"
#include "tests/vm/soak/module_files.h"

namespace {

using namespace vmsoak;

struct TableModel {
  int enable = 0;
  std::vector<Pair> pairs;  // oldest first
  void add(const Pair& p) {
    if (std::find(pairs.begin(), pairs.end(), p) != pairs.end()) return;
    if (pairs.size() == kTableSize) pairs.erase(pairs.begin());
    pairs.push_back(p);
  }
  std::string listing() const {
    std::string s = "arp filter enable = " + std::to_string(enable) + "\n" + kHeader;
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) s += listing_line(*it);
    return s;
  }
};

int g_checks = 0;

void expect_result(const std::string& what, long got, long want) {
  ++g_checks;
  if (got != want) fail("%s: gave %ld, expected %ld", what.c_str(), got, want);
}

void expect_listing(const TableModel& m, const char* after) {
  ++g_checks;
  std::string text;
  const int r = control_read(&text);
  if (r != 0) return fail("after %s: reading gave %d", after, r);
  if (text != m.listing())
    fail("after %s: listing %s, model %s", after, quote(text, 600).c_str(), quote(m.listing(), 600).c_str());
}

// A command without its line feed, for padding and truncating.
std::string bare(const Pair& p, int type) { return pair_text(p) + " " + std::to_string(type); }

// Fixed-width result for a write of `len` bytes whose first `valid` bytes are a whole command.
long padded_result(size_t len, size_t valid) { return len > 40 ? -ENOSPC : len < valid ? -EFAULT : static_cast<long>(len); }

int badinput(int argc, char** argv) {
  Rng rng(static_cast<uint64_t>(arg_int(argc, argv, "--seed", 1)));
  int r = load_module();
  if (r != 0) return fail("load gave %d", r), 1;
  TableModel m;
  expect_listing(m, "load");

  // A valid command padded (line feed and '#', or zero bytes) or cut, to every length 0..64.
  const std::string pads[] = {std::string("\n") + std::string(64, '#'), std::string(64, '\0'),
                              std::string(" \t\r\n") + std::string(60, ' ')};
  for (int k = 0; k < 3; ++k)
    for (size_t len = 0; len <= 64; ++len) {
      const Pair p = make_pair(0x02, 0xbd, static_cast<uint8_t>(k), 0, 0, static_cast<uint8_t>(len), 10, 189,
                               static_cast<uint8_t>(k), static_cast<uint8_t>(len));
      const std::string cmd = bare(p, 1);
      std::string buf = (cmd + pads[k]).substr(0, len);
      const long want = padded_result(len, cmd.size());
      expect_result("padded " + quote(buf), control_write(buf), want);
      if (want > 0) m.add(p);
    }
  expect_listing(m, "padded and cut commands");

  // Random bytes without a ':' cannot hold a MAC: never a command.
  for (int rep = 0; rep < 4; ++rep)
    for (size_t len = 0; len <= 64; ++len) {
      std::string buf(len, '\0');
      for (char& c : buf) {
        c = static_cast<char>(rng.below(256));
        if (c == ':') c = ';';
      }
      expect_result("random " + quote(buf), control_write(buf), len > 40 ? -ENOSPC : -EFAULT);
    }
  // A valid command, a space, then random bytes: anything after the type is ignored.
  for (size_t len = 0; len <= 64; ++len) {
    const Pair p = make_pair(0x02, 0xbe, 0, 0, 0, static_cast<uint8_t>(len), 10, 190, 0, static_cast<uint8_t>(len));
    const std::string cmd = bare(p, 1);
    std::string buf = cmd + " ";
    while (buf.size() < 64) buf += static_cast<char>(rng.below(256));
    buf = buf.substr(0, len);
    const long want = padded_result(len, cmd.size());
    expect_result("tailed " + quote(buf), control_write(buf), want);
    if (want > 0) m.add(p);
  }
  expect_listing(m, "random bytes");

  // Too long, whatever it holds: a switch command padded past 40 changes nothing.
  const std::string on = "ff:ff:ff:ff:ff:ff 255.255.255.255 1";
  expect_result("switch on, 41 bytes", control_write(on + std::string(6, '\0')), -ENOSPC);
  expect_listing(m, "a 41-byte switch command");
  expect_result("switch on, 40 bytes", control_write(on + std::string(5, '\0')), 40);
  m.enable = 1;
  const std::string off = "ff:ff:ff:ff:ff:ff 255.255.255.255 0\n";
  expect_result("switch off, 64 bytes", control_write(off + std::string(64 - off.size(), ' ')), -ENOSPC);
  expect_result("remove all, 41 bytes", control_write("ff:ff:ff:ff:ff:ff 255.255.255.255 2" + std::string(6, ' ')),
                -ENOSPC);
  expect_listing(m, "too long control commands");

  // Lines split over two write calls on one open file.
  {
    const int fd = open(kControl, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail("open for writing: %d", -errno), 1;
    auto w = [&](const std::string& s) {
      const ssize_t n = write(fd, s.data(), s.size());
      return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
    };
    for (uint8_t k = 1; k <= 31; ++k) {
      const Pair p = make_pair(0x12, 0xbf, 0, 0, 0, k, 10, 191, 0, k);
      const std::string cmd = command(p, 1);
      if (k >= cmd.size()) break;
      const std::string a = cmd.substr(0, k), b = cmd.substr(k);
      // The first part never reaches the type (but when only the line feed is
      // cut off). The second part lacks a MAC group or starts with ':', but when
      // the cut is after the first digit: then it is a command of its own, with
      // a one-digit first group.
      expect_result("first part " + quote(a), w(a), k + 1u == cmd.size() ? static_cast<long>(k) : -EFAULT);
      const bool second_parses = k == 1;
      expect_result("second part " + quote(b), w(b), second_parses ? static_cast<long>(b.size()) : -EFAULT);
      if (k + 1u == cmd.size()) m.add(p);
      if (second_parses) m.add(make_pair(0x02, 0xbf, 0, 0, 0, k, 10, 191, 0, k));
    }
    close(fd);
  }
  expect_listing(m, "split lines");

  // Buffers the module cannot read, wholly or in their last bytes.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (area == MAP_FAILED) return fail("mmap"), 1;
  mprotect(area + page, page, PROT_NONE);
  for (size_t count : {0, 1, 31, 40, 41, 64, 4096})
    expect_result("unreadable buffer of " + std::to_string(count), control_write(area + page, count),
                  count > 40 ? -ENOSPC : -EFAULT);
  for (size_t unreadable : {1, 2, 16, 31}) {
    const Pair p = make_pair(0x02, 0xc0, 0, 0, 0, static_cast<uint8_t>(unreadable), 10, 192, 0,
                             static_cast<uint8_t>(unreadable));
    const std::string cmd = command(p, 1);
    const size_t readable = cmd.size() - unreadable;
    std::memcpy(area + page - readable, cmd.data(), readable);
    expect_result(quote(cmd) + " with its last " + std::to_string(unreadable) + " bytes unreadable",
                  control_write(area + page - readable, cmd.size()), -EFAULT);
  }
  expect_listing(m, "unreadable buffers");

  // Not root: opening for writing is refused, reading is allowed and reads the same.
  std::string root_text;
  control_read(&root_text);
  int pipe_fds[2];
  if (pipe(pipe_fds) < 0) return fail("pipe"), 1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    long res[3] = {-EPERM, -EPERM, -EPERM};
    std::string text;
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      res[0] = control_write(command(make_pair(0x02, 0xc1, 0, 0, 0, 1, 10, 193, 0, 1), 1));
      const int fd = open(kControl, O_RDWR | O_CLOEXEC);
      res[1] = fd < 0 ? -errno : 0;
      if (fd >= 0) close(fd);
      res[2] = control_read(&text);
    }
    ssize_t n = write(pipe_fds[1], res, sizeof res);
    n += write(pipe_fds[1], text.data(), text.size());
    _exit(n > 0 ? 0 : 1);
  }
  close(pipe_fds[1]);
  long res[3] = {0, 0, 0};
  std::string child_text;
  if (read(pipe_fds[0], res, sizeof res) != static_cast<ssize_t>(sizeof res)) fail("no answer from the child");
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) child_text.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  expect_result("write as nobody", res[0], -EACCES);
  expect_result("open for reading and writing as nobody", res[1], -EACCES);
  expect_result("read as nobody", res[2], 0);
  ++g_checks;
  if (child_text != root_text) fail("nobody reads %s, root %s", quote(child_text).c_str(), quote(root_text).c_str());
  expect_listing(m, "writes as nobody");

  // Reads at any offset and of any size serve the same text.
  const std::string full = m.listing();
  for (size_t chunk : {1, 2, 3, 7, 13, 64, 100, 1000, 4096}) {
    std::string text;
    r = control_read(&text, chunk);
    ++g_checks;
    if (r != 0 || text != full) fail("reads of %zu bytes: %d, %s", chunk, r, quote(text).c_str());
  }
  {
    const int fd = open(kControl, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open for reading: %d", -errno), 1;
    int bad = 0;
    for (size_t size : {1, 5, 64, 4096})
      for (size_t off = 0; off <= full.size() + 8; ++off) {
        const ssize_t got = pread(fd, buf, size, static_cast<off_t>(off));
        const std::string want = off < full.size() ? full.substr(off, size) : "";
        ++g_checks;
        if (got != static_cast<ssize_t>(want.size()) || std::string(buf, static_cast<size_t>(std::max<ssize_t>(got, 0))) != want)
          if (++bad <= 5) fail("pread of %zu at %zu gave %zd", size, off, got);
      }
    for (off_t off : {static_cast<off_t>(full.size()), static_cast<off_t>(full.size() + 1), static_cast<off_t>(1) << 20,
                      static_cast<off_t>(1) << 40})
      expect_result("pread past the end at " + std::to_string(off), pread(fd, buf, 16, off), 0);
    // A read into memory it cannot write fails and loses nothing.
    expect_result("read into an unwritable buffer", read(fd, area + page, 64) < 0 ? -errno : 0, -EFAULT);
    std::string text;
    while ((n = read(fd, buf, 10)) > 0) text.append(buf, static_cast<size_t>(n));
    ++g_checks;
    if (text != full) fail("reading after the failed read gave %s", quote(text).c_str());
    expect_result("read at the end", read(fd, buf, sizeof buf), 0);
    expect_result("read at the end again", read(fd, buf, 1), 0);
    close(fd);
  }
  munmap(area, 2 * page);

  // Removing what the padded series added leaves exactly the model.
  for (size_t i = 0; i < m.pairs.size(); i += 2) {
    const std::string cmd = command(m.pairs[i], 0);
    expect_result("remove " + quote(cmd), control_write(cmd), static_cast<long>(cmd.size()));
  }
  std::vector<Pair> kept;
  for (size_t i = 1; i < m.pairs.size(); i += 2) kept.push_back(m.pairs[i]);
  m.pairs = kept;
  expect_listing(m, "removals");

  r = unload_module();
  expect_result("unload", r, 0);
  out("badinput-result: checks=%d failures=%d", g_checks, failures());
  return failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return badinput(argc, argv);
}
