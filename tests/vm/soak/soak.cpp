// arpfilter-soak: the guest side of the soak and of the bad-input test. It runs
// as root inside the test VM, with arp_filter.ko at /lib/modules/arp_filter.ko
// and the module not loaded.
//
//   arpfilter-soak traffic [--seconds N] [--cycles N] [--rate N] [--seed N]
//   arpfilter-soak badinput [--seed N]
//
// Every problem is printed as a line starting "FAIL "; the last line is the
// result ("soak-result: ..." or "badinput-result: ..."), exit status 1 on any
// failure.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/guest/files.h"
#include "tools/guest/net_counters.h"
#include "tools/guest/rtnetlink.h"
#include "tools/guest/stats_file.h"

namespace {

using guest::kModuleName;
using guest::kModulePath;
constexpr const char* kControl = guest::kControlFile;
constexpr const char* kStats = guest::kStatsFile;
constexpr const char* kHeader = "MAC\t\t\t\tip\n";
constexpr size_t kTableSize = 50;

// ---- output ----

std::atomic<int>* g_failures = nullptr;  // in shared memory once the soak forks
std::atomic<int> g_local_failures{0};
std::atomic<int> g_printed{0};

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof buf) - 2) n = sizeof buf - 2;
  buf[n++] = '\n';
  // One write per line: lines of several processes do not mix.
  ssize_t w = write(1, buf, static_cast<size_t>(n));
  (void)w;
}

// Counts every failure, prints the first few of each process.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
  (g_failures != nullptr ? *g_failures : g_local_failures).fetch_add(1);
  if (++g_printed > 30) return;
  char buf[900];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out("FAIL %s", buf);
}

int failures() { return (g_failures != nullptr ? *g_failures : g_local_failures).load(); }

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// Quoted with C escapes, for messages.
std::string quote(const std::string& s, size_t limit = 120) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char b[8];
    if (c == '\n') q += "\\n";
    else if (c == '\t') q += "\\t";
    else if (c == '"' || c == '\\') { q += '\\'; q += static_cast<char>(c); }
    else if (c < 0x20 || c > 0x7e) { snprintf(b, sizeof b, "\\x%02x", c); q += b; }
    else q += static_cast<char>(c);
  }
  if (s.size() > limit) q += "...";
  return q + "\"";
}

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

using guest::read_file;
using guest::write_file;

// ---- the module and its control file ----

// The shared count of opens tried again after a spurious ENOTDIR.
std::atomic<long>* g_enotdir = nullptr;

int load_module() {
  const int fd = open(kModulePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const long r = syscall(SYS_finit_module, fd, "", 0);
  const int result = r < 0 ? -errno : 0;
  close(fd);
  return result;
}

int unload_module() { return syscall(SYS_delete_module, kModuleName, O_NONBLOCK) < 0 ? -errno : 0; }

// One open, one write call: the write's result or the open's -errno.
long control_write(const void* data, size_t count) {
  const int fd = guest::open_path(kControl, O_WRONLY | O_CLOEXEC, g_enotdir);
  if (fd < 0) return -errno;
  const ssize_t n = write(fd, data, count);
  const long result = n < 0 ? -errno : n;
  close(fd);
  return result;
}
long control_write(const std::string& s) { return control_write(s.data(), s.size()); }

// The whole listing through reads of `chunk` bytes; the failing call's -errno or 0.
int control_read(std::string* text, size_t chunk = 4096) {
  text->clear();
  const int fd = guest::open_path(kControl, O_RDONLY | O_CLOEXEC, g_enotdir);
  if (fd < 0) return -errno;
  char buf[4096];
  chunk = std::min(chunk, sizeof buf);
  for (int calls = 0; calls < 100000; ++calls) {
    const ssize_t n = read(fd, buf, chunk);
    if (n < 0) {
      const int e = -errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

// ---- bindings ----

struct Pair {
  std::array<uint8_t, 6> mac;
  std::array<uint8_t, 4> ip;
  bool operator<(const Pair& o) const { return mac != o.mac ? mac < o.mac : ip < o.ip; }
  bool operator==(const Pair& o) const { return mac == o.mac && ip == o.ip; }
};

Pair make_pair(uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3, uint8_t m4, uint8_t m5, uint8_t i0, uint8_t i1,
               uint8_t i2, uint8_t i3) {
  return Pair{{m0, m1, m2, m3, m4, m5}, {i0, i1, i2, i3}};
}

std::string mac_text(const Pair& p) {
  char b[32];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", p.mac[0], p.mac[1], p.mac[2], p.mac[3], p.mac[4], p.mac[5]);
  return b;
}
std::string ip_text(const Pair& p) {
  char b[32];
  snprintf(b, sizeof b, "%u.%u.%u.%u", p.ip[0], p.ip[1], p.ip[2], p.ip[3]);
  return b;
}
std::string pair_text(const Pair& p) { return mac_text(p) + " " + ip_text(p); }
// The canonical command, as echo writes it.
std::string command(const Pair& p, int type) { return pair_text(p) + " " + std::to_string(type) + "\n"; }
std::string listing_line(const Pair& p) { return mac_text(p) + "\t " + ip_text(p) + "\n"; }
const std::string kSwitchOn = "ff:ff:ff:ff:ff:ff 255.255.255.255 1\n";

struct Listing {
  int enable = -1;
  std::vector<Pair> pairs;  // as listed: newest first
};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the listing prints lowercase only
}

// Strict: every line exactly as the listing's format prints it.
bool parse_listing(const std::string& text, Listing* l, std::string* why) {
  l->pairs.clear();
  l->enable = -1;
  size_t at = 0;
  auto line = [&](std::string* s) { return guest::next_line(text, &at, s); };
  std::string s;
  if (!line(&s) || (s != "arp filter enable = 0\n" && s != "arp filter enable = 1\n")) {
    *why = "first line " + quote(s.empty() ? text : s);
    return false;
  }
  l->enable = s[20] - '0';
  if (!line(&s) || s != kHeader) {
    *why = "second line " + quote(s);
    return false;
  }
  while (at < text.size()) {
    if (!line(&s)) {
      *why = "unterminated line " + quote(text.substr(at));
      return false;
    }
    Pair p{};
    bool ok = s.size() >= 17 + 2 + 7 + 1;
    for (size_t i = 0; ok && i < 6; ++i) {
      const int hi = hexval(s[i * 3]), lo = hexval(s[i * 3 + 1]);
      ok = hi >= 0 && lo >= 0 && (i == 5 || s[i * 3 + 2] == ':');
      if (ok) p.mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (ok) {
      unsigned a, b, c, d;
      char tail = 0;
      ok = sscanf(s.c_str() + 17, "\t %3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 5 && tail == '\n' && a < 256 &&
           b < 256 && c < 256 && d < 256;
      if (ok) {
        p.ip = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
        ok = listing_line(p) == s;  // no leading zeros, no stray characters
      }
    }
    if (!ok) {
      *why = "binding line " + quote(s);
      return false;
    }
    for (const Pair& q : l->pairs)
      if (q == p) {
        *why = "listed twice: " + quote(s);
        return false;
      }
    l->pairs.push_back(p);
  }
  if (l->pairs.size() > kTableSize) {
    *why = std::to_string(l->pairs.size()) + " bindings listed";
    return false;
  }
  return true;
}

// ---- the soak ----

// Ports into the bridge; the last one only carries frames out.
const char* const kPorts[] = {"eth1", "eth2", "eth3", "wl0", "out0"};
constexpr int kInPorts = 4;
constexpr int kExemptPort = 3;
constexpr int kOutPort = 4;
// A frame from an in port leaves by every other port: one verdict, and one count, each.
constexpr int kFanOut = 4;
constexpr int kSenders = 2;
constexpr int kWriters = 2;
constexpr size_t kStable = 10, kChurn = 20;  // stable + both churn sets = the table's 50
static_assert(kStable + kWriters * kChurn <= kTableSize, "the table must never evict");
constexpr uint8_t kMagic[4] = {'S', 'O', 'A', 'K'};
constexpr uint16_t kMarkerType = 0x88b5;  // a local experimental EtherType: never ARP
constexpr uint32_t kFinalMarker = 0xffffffffu;

enum Category : uint8_t { kStableSet, kChurnSet, kSpoofSet };

struct Universe {
  std::vector<Pair> pairs;
  std::vector<Category> category;
  std::vector<int> owner;  // churn pairs: the writer; else -1
  std::vector<int> stable, churn[kWriters], spoof;
  std::map<Pair, int> index;

  int add(const Pair& p, Category c, int w) {
    if (index.count(p) != 0) {
      fail("set up: pair %s twice", pair_text(p).c_str());
      return index[p];
    }
    const int id = static_cast<int>(pairs.size());
    pairs.push_back(p);
    category.push_back(c);
    owner.push_back(w);
    index[p] = id;
    (c == kStableSet ? stable : c == kSpoofSet ? spoof : churn[w]).push_back(id);
    return id;
  }
  int find(const Pair& p) const {
    const auto it = index.find(p);
    return it == index.end() ? -1 : it->second;
  }

  Universe() {
    for (uint8_t i = 1; i <= kStable; ++i) add(make_pair(0x02, 0x51, 0, 0, 0, i, 10, 81, 0, i), kStableSet, -1);
    for (int w = 0; w < kWriters; ++w)
      for (uint8_t i = 1; i <= kChurn; ++i)
        add(make_pair(0x02, 0x52, 0, 0, static_cast<uint8_t>(w + 1), i, 10, 82, static_cast<uint8_t>(w + 1), i),
            kChurnSet, w);
    // Spoofed: near misses of bound pairs as well as strangers.
    for (uint8_t i = 1; i <= 4; ++i) {
      add(make_pair(0x02, 0x51, 0, 0, 0, i, 10, 81, 1, i), kSpoofSet, -1);          // bound MAC, other address
      add(make_pair(0x02, 0x53, 0, 0, 0, i, 10, 81, 0, i), kSpoofSet, -1);          // other MAC, bound address
      add(make_pair(0x02, 0x51, 0, 0, 0, i, 10, 81, 0, static_cast<uint8_t>(i + 1)), kSpoofSet, -1);  // crossed
      add(make_pair(0x02, 0x52, 0, 0, 1, i, 10, 82, 2, i), kSpoofSet, -1);          // across the churn sets
    }
    add(make_pair(0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 255, 255, 255, 255), kSpoofSet, -1);
    add(make_pair(0, 0, 0, 0, 0, 0, 0, 0, 0, 0), kSpoofSet, -1);
    add(make_pair(0x02, 0x51, 0, 0, 0, 0x01, 0, 0, 0, 0), kSpoofSet, -1);
  }
};

const Universe& universe() {
  static const Universe u;
  return u;
}

struct WriterShared {
  std::atomic<int> pause_req{0}, paused{0}, resumed{0};
  std::atomic<int> stop{0}, done{0};
  int present_count = 0;
  int present[kChurn];
  uint64_t stamp[kChurn];  // order of adds: larger is newer
  long writes = 0, known = 0, uncertain = 0, resolved = 0;
};

struct ReaderShared {
  std::atomic<int> stop{0}, done{0};
  long reads = 0, checked_armed = 0, gone = 0, stats_reads = 0;
};

struct Shared {
  std::atomic<int> failures{0};
  // Opens that 4.1's path walk failed with ENOTDIR and that were tried again.
  std::atomic<long> enotdir{0};
  // Even: the module is loaded and armed, nothing moves; odd: a cycle is under way.
  std::atomic<uint32_t> gen{0};
  WriterShared writer[kWriters];
  ReaderShared reader;
};

Shared* g_shared = nullptr;

// ---- writers ----

// A writer's own model of its pairs in the table of one load.
struct WriterModel {
  enum State : uint8_t { kAbsent, kPresent, kUnknown };
  uint32_t gen = 0;
  State state[kChurn] = {};
  uint32_t unknown_until[kChurn] = {};  // gen read right after the uncertain write
  uint64_t stamp[kChurn] = {};
  uint64_t clock = 0;

  // The table was loaded anew since the model's gen: what is known is gone,
  // and so is an uncertain write that ended before that reload began.
  void move_to(uint32_t g) {
    if (g == gen) return;
    for (size_t i = 0; i < kChurn; ++i) {
      if (state[i] == kPresent) state[i] = kAbsent;
      if (state[i] == kUnknown && unknown_until[i] + 2 <= g) state[i] = kAbsent;
    }
    gen = g;
  }
};

void writer_main(int w, uint64_t seed, int per_second) {
  WriterShared& me = g_shared->writer[w];
  const std::vector<int>& mine = universe().churn[w];
  Rng rng(seed);
  WriterModel m;
  m.gen = g_shared->gen.load();
  const long period_us = 1000000L / std::max(per_second, 1);

  // One write whose outcome is known when no cycle overlapped it.
  auto write_one = [&](size_t i, int type) -> bool {
    const std::string cmd = command(universe().pairs[static_cast<size_t>(mine[i])], type);
    const uint32_t g1 = g_shared->gen.load();
    const long r = control_write(cmd);
    const uint32_t g2 = g_shared->gen.load();
    ++me.writes;
    if (g1 == g2 && g1 % 2 == 0) {
      if (r != static_cast<long>(cmd.size()))
        fail("writer %d: %s gave %ld with the module loaded and still", w, quote(cmd).c_str(), r);
      m.move_to(g1);
      if (type == 1 && m.state[i] != WriterModel::kPresent) m.stamp[i] = ++m.clock;
      if (type == 1 && m.state[i] == WriterModel::kUnknown) m.stamp[i] = 0;  // its age is not known
      m.state[i] = type == 1 ? WriterModel::kPresent : WriterModel::kAbsent;
      ++me.known;
      return true;
    }
    // Across an unload or a load: written, refused by a file going away, or no file.
    if (r != static_cast<long>(cmd.size()) && r != -EIO && r != -ENOENT)
      fail("writer %d: %s gave %ld during a cycle", w, quote(cmd).c_str(), r);
    m.move_to(g1 % 2 == 0 ? g1 : g1 - 1);
    m.state[i] = WriterModel::kUnknown;
    m.unknown_until[i] = g2;
    ++me.uncertain;
    return false;
  };

  auto publish = [&]() {
    // Only between cycles: every uncertain pair is written once more, so the model is exact.
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < kChurn; ++i)
        if (m.state[i] == WriterModel::kUnknown) {
          if (write_one(i, static_cast<int>(rng.below(2)))) ++me.resolved;
          else all = false;
        }
      if (all) break;
      sleep_ms(5);
    }
    m.move_to(g_shared->gen.load());
    me.present_count = 0;
    for (size_t i = 0; i < kChurn; ++i)
      if (m.state[i] == WriterModel::kPresent) {
        me.present[me.present_count] = mine[i];
        me.stamp[me.present_count] = m.stamp[i];
        ++me.present_count;
      }
  };

  int handled_pause = 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!me.stop.load()) {
    const int req = me.pause_req.load();
    if (req != handled_pause) {
      publish();
      handled_pause = req;
      me.paused.store(req);
      while (me.resumed.load() < req && !me.stop.load()) sleep_ms(2);
      clock_gettime(CLOCK_MONOTONIC, &next);
      continue;
    }
    write_one(rng.below(kChurn), static_cast<int>(rng.below(2)));
    next.tv_nsec += period_us * 1000;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  publish();
  me.done.store(1);
}

// ---- reader ----

bool stable_in_order(const Listing& l, std::string* why) {
  // The stable set is written in its order after every load: listed newest first, all of it.
  std::vector<int> seen;
  for (const Pair& p : l.pairs) {
    const int id = universe().find(p);
    if (id >= 0 && universe().category[static_cast<size_t>(id)] == kStableSet) seen.push_back(id);
  }
  std::vector<int> want(universe().stable.rbegin(), universe().stable.rend());
  if (seen != want) {
    *why = "stable set listed as " + std::to_string(seen.size()) + " of " + std::to_string(want.size()) +
           " or out of order";
    return false;
  }
  return true;
}

// Well formed, and only pairs that someone writes.
bool listing_sane(const std::string& text, Listing* l, std::string* why) {
  if (!parse_listing(text, l, why)) return false;
  for (const Pair& p : l->pairs) {
    const int id = universe().find(p);
    if (id < 0 || universe().category[static_cast<size_t>(id)] == kSpoofSet) {
      *why = "never written pair listed: " + pair_text(p);
      return false;
    }
  }
  return true;
}

// Well formed, every drop whole: a pair the soak sends, from an ordinary port
// (stable pairs too: they are dropped between switching on and their writes).
bool stats_sane(const std::string& text, guest::Stats* s, std::string* why) {
  if (!guest::parse_stats(text, s, why)) return false;
  for (const guest::StatsDrop& d : s->drops) {
    const bool ordinary = d.port == kPorts[0] || d.port == kPorts[1] || d.port == kPorts[2];
    if (universe().find(Pair{d.mac, d.ip}) < 0 || !ordinary) {
      *why = "a drop of no frame sent: " + d.port + " " + pair_text(Pair{d.mac, d.ip});
      return false;
    }
  }
  return true;
}

// Between cycles the counters only grow.
void read_stats_once(guest::Stats* last, uint32_t* last_gen) {
  ReaderShared& me = g_shared->reader;
  const uint32_t g1 = g_shared->gen.load();
  const std::string text = read_file(kStats);
  const uint32_t g2 = g_shared->gen.load();
  if (text.empty()) {
    if (g1 == g2 && g1 % 2 == 0) fail("reader: no stats file while the module is loaded (gen %u)", g1);
    return;
  }
  ++me.stats_reads;
  guest::Stats s;
  std::string why;
  if (!stats_sane(text, &s, &why)) return fail("reader: stats: %s in %s", why.c_str(), quote(text, 600).c_str());
  if (g1 == g2 && g1 % 2 == 0 && g1 == *last_gen)
    for (int i = 0; i < 5; ++i)
      if (s.count[i] < last->count[i]) fail("reader: stats counter %d went from %llu to %llu", i, last->count[i], s.count[i]);
  *last = s;
  *last_gen = g1 == g2 && g1 % 2 == 0 ? g1 : 0;
}

void reader_main(uint64_t seed) {
  ReaderShared& me = g_shared->reader;
  Rng rng(seed);
  const size_t chunks[] = {1, 7, 64, 333, 4096, 4096, 4096};
  guest::Stats last_stats;
  uint32_t last_stats_gen = 0;
  while (!me.stop.load()) {
    read_stats_once(&last_stats, &last_stats_gen);
    const uint32_t g1 = g_shared->gen.load();
    std::string text;
    const int r = control_read(&text, chunks[rng.below(7)]);
    const uint32_t g2 = g_shared->gen.load();
    ++me.reads;
    const bool still = g1 == g2 && g1 % 2 == 0;
    if (r < 0) {
      if (still || (r != -ENOENT && r != -EIO)) fail("reader: read gave %d (gen %u..%u)", r, g1, g2);
      ++me.gone;
      sleep_ms(1);
      continue;
    }
    Listing l;
    std::string why;
    if (!listing_sane(text, &l, &why)) {
      fail("reader: listing not well formed: %s in %s", why.c_str(), quote(text, 400).c_str());
      continue;
    }
    if (still) {
      ++me.checked_armed;
      if (l.enable != 1) fail("reader: switch shows %d while armed", l.enable);
      if (!stable_in_order(l, &why)) fail("reader: %s while armed", why.c_str());
    }
    sleep_ms(2);
  }
  me.done.store(1);
}

// ---- traffic ----

struct FrameRec {
  uint16_t pair;
  uint8_t port;
  uint8_t counted;
  uint32_t epoch;
};

struct Traffic {
  int send_fd[kInPorts] = {-1, -1, -1, -1};
  int send_index[kInPorts] = {};
  int recv_fd = -1;
  int rate = 300;  // frames per second per sender
  int cpus = 1;

  std::atomic<uint32_t> armed{0};  // the epoch frames are counted in; 0: not counted
  std::atomic<uint32_t> flush_req{0};
  std::atomic<uint32_t> marker_seen[kSenders];
  // Senders park while hold is set (and still answer flushes), so that a
  // moment comes when every frame sent is through and none is on its way.
  std::atomic<int> hold{0};
  std::atomic<int> parked[kSenders];
  std::atomic<int> stop_senders{0}, stop_receiver{0};
  std::vector<FrameRec> sent[kSenders];
  long send_errors[kSenders] = {};
  long behind[kSenders] = {};
  std::vector<uint8_t> got[kSenders];  // times each frame arrived; the receiver's
  long foreign = 0, garbled = 0, out_of_range = 0;
  std::thread senders[kSenders], receiver;
};

std::vector<uint8_t> arp_frame(const Pair& p, uint16_t op, int sender, uint32_t seq) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
                            0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, static_cast<uint8_t>(op)};
  f.insert(f.end(), p.mac.begin(), p.mac.end());
  f.insert(f.end(), p.ip.begin(), p.ip.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), {p.ip[0], p.ip[1], p.ip[2], 254});
  // The padding names the frame; the verdict reads only the sender fields.
  f.insert(f.end(), kMagic, kMagic + 4);
  f.push_back(static_cast<uint8_t>(sender));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(seq >> s));
  f.resize(60, 0);
  return f;
}

std::vector<uint8_t> marker_frame(int sender, uint32_t value) {
  std::vector<uint8_t> f = {0x02, 0x00, 0x00, 0x00, 0x00, 0xfe, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
                            static_cast<uint8_t>(kMarkerType >> 8), static_cast<uint8_t>(kMarkerType & 0xff)};
  f.insert(f.end(), kMagic, kMagic + 4);
  f.push_back(static_cast<uint8_t>(sender));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(value >> s));
  f.resize(60, 0);
  return f;
}

bool send_on(Traffic& t, int port, const std::vector<uint8_t>& f) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = t.send_index[port];
  to.sll_halen = ETH_ALEN;
  std::memcpy(to.sll_addr, f.data(), ETH_ALEN);
  return sendto(t.send_fd[port], f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(f.size());
}

void sender_main(Traffic& t, int id, uint64_t seed) {
  // Pinned: a frame and the marker sent after it stay in order through the CPU's queues.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(id % t.cpus, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  const Universe& u = universe();
  Rng rng(seed);
  uint32_t acked = t.flush_req.load();
  const long period_ns = 1000000000L / std::max(t.rate, 1);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  std::vector<FrameRec>& recs = t.sent[id];
  while (!t.stop_senders.load()) {
    if (t.hold.load()) {
      t.parked[id].store(1);
      while (t.hold.load() && !t.stop_senders.load()) {
        const uint32_t f = t.flush_req.load();
        if (f != acked) {
          if (!send_on(t, 0, marker_frame(id, f))) ++t.send_errors[id];
          acked = f;
        }
        sleep_ms(1);
      }
      t.parked[id].store(0);
      clock_gettime(CLOCK_MONOTONIC, &next);
      continue;
    }
    const uint32_t epoch = t.armed.load();
    const int port = static_cast<int>(rng.below(kInPorts));
    int pair;
    if (port == kExemptPort) {
      pair = static_cast<int>(rng.below(static_cast<uint32_t>(u.pairs.size())));
    } else {
      const uint32_t c = rng.below(3);
      const std::vector<int>& set = c == 0 ? u.stable : c == 1 ? u.churn[rng.below(kWriters)] : u.spoof;
      pair = set[rng.below(static_cast<uint32_t>(set.size()))];
    }
    const uint32_t seq = static_cast<uint32_t>(recs.size());
    if (send_on(t, port, arp_frame(u.pairs[static_cast<size_t>(pair)], static_cast<uint16_t>(1 + rng.below(2)), id, seq)))
      recs.push_back(FrameRec{static_cast<uint16_t>(pair), static_cast<uint8_t>(port), epoch != 0, epoch});
    else
      ++t.send_errors[id];
    const uint32_t f = t.flush_req.load();
    if (f != acked) {
      if (!send_on(t, 0, marker_frame(id, f))) ++t.send_errors[id];
      acked = f;
    }
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec + 1) {  // more than a second late: start afresh, and say so
      ++t.behind[id];
      next = now;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  if (!send_on(t, 0, marker_frame(id, kFinalMarker))) ++t.send_errors[id];
}

void receiver_main(Traffic& t) {
  uint8_t buf[2048];
  while (!t.stop_receiver.load()) {
    pollfd pfd{t.recv_fd, POLLIN, 0};
    poll(&pfd, 1, 50);
    for (;;) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(t.recv_fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      const uint16_t type = n >= 14 ? static_cast<uint16_t>(buf[12] << 8 | buf[13]) : 0;
      const size_t tag = type == kMarkerType ? 14 : 42;
      if (n < 60 || (type != kMarkerType && type != 0x0806) || std::memcmp(buf + tag, kMagic, 4) != 0) {
        ++t.foreign;
        continue;
      }
      const int sender = buf[tag + 4];
      const uint32_t v = static_cast<uint32_t>(buf[tag + 5]) << 24 | buf[tag + 6] << 16 | buf[tag + 7] << 8 | buf[tag + 8];
      if (sender >= kSenders) {
        ++t.garbled;
        continue;
      }
      if (type == kMarkerType) {
        t.marker_seen[sender].store(v);
        continue;
      }
      std::vector<uint8_t>& g = t.got[sender];
      if (v >= 50000000u) {
        ++t.out_of_range;
        continue;
      }
      if (g.size() <= v) g.resize(std::max<size_t>(v + 1, g.size() * 2), 0);
      if (g[v] < 255) ++g[v];
    }
  }
}

// Waits until every frame sent so far is through the bridge.
bool flush(Traffic& t, const char* when) {
  const uint32_t f = t.flush_req.fetch_add(1) + 1;
  const long deadline = now_ms() + 10000;
  for (;;) {
    bool all = true;
    for (int i = 0; i < kSenders; ++i) {
      const uint32_t seen = t.marker_seen[i].load();
      if (seen < f && seen != kFinalMarker) all = false;
    }
    if (all) return true;
    if (now_ms() > deadline) {
      fail("traffic: no marker came through %s within 10 s", when);
      return false;
    }
    sleep_ms(1);
  }
}

using guest::softnet_dropped;

// The stats file at a moment when every frame sent is through the bridge.
struct StatsCheck {
  bool taken = false;
  std::string text;
  size_t sent[kSenders] = {};  // frames each sender had sent by then
};

StatsCheck take_stats_check(Traffic& t) {
  StatsCheck c;
  t.hold.store(1);
  const long deadline = now_ms() + 10000;
  bool all = false;
  while (!all && now_ms() < deadline) {
    all = true;
    for (int i = 0; i < kSenders; ++i) all = all && t.parked[i].load() != 0;
    if (!all) sleep_ms(1);
  }
  if (!all) fail("traffic: the senders did not park for the stats check");
  else if (flush(t, "before the stats check")) {
    c.text = read_file(kStats);
    for (int i = 0; i < kSenders; ++i) c.sent[i] = t.sent[i].size();
    c.taken = true;
  }
  t.hold.store(0);
  return c;
}

// The first load counted every frame sent before the check, four verdicts a
// frame: exactly, for exempt ports and in all; for bound and unbound as the
// sets say, within what the churn (bound one moment, not the next) leaves open.
void check_stats(const StatsCheck& c, const Traffic& t) {
  if (!c.taken) return fail("stats: not read at the check");
  guest::Stats st;
  std::string why;
  if (!stats_sane(c.text, &st, &why)) return fail("stats: %s in %s", why.c_str(), quote(c.text, 600).c_str());
  const Universe& u = universe();
  unsigned long long exempt = 0, stable = 0, spoof = 0, churn = 0;
  // Each sender's last 16 runs of frames that may have been dropped: repeats
  // of one port and pair in a row may share one listed drop.
  std::set<std::pair<std::string, int>> recent;
  for (int i = 0; i < kSenders; ++i) {
    int recent_left = 16;
    std::pair<std::string, int> previous;
    for (size_t n = c.sent[i]; n-- > 0;) {
      const FrameRec& f = t.sent[i][n];
      const Category cat = u.category[f.pair];
      if (f.port == kExemptPort) ++exempt;
      else if (cat == kStableSet) ++stable;
      else {
        (cat == kSpoofSet ? spoof : churn) += 1;
        const std::pair<std::string, int> key{kPorts[f.port], f.pair};
        if (recent_left > 0 && key != previous) {
          --recent_left;
          recent.insert(key);
        }
        previous = key;  // no port is named ""
      }
    }
  }
  const unsigned long long k = kFanOut, judged = stable + spoof + churn;
  auto expect = [&](const char* what, bool ok) {
    if (!ok) fail("stats: %s (exempt %llu, stable %llu, spoofed %llu, churn %llu frames) in %s", what, exempt, stable,
                  spoof, churn, quote(c.text, 200).c_str());
  };
  expect("arp_exempt is not 4 a frame from the exempt port", st.count[guest::kExempt] == k * exempt);
  expect("arp_bound + arp_unbound is not 4 a frame from the ordinary ports",
         st.count[guest::kBound] + st.count[guest::kUnbound] == k * judged);
  expect("arp_bound is not within 4 a stable frame and 4 a stable or churn frame",
         st.count[guest::kBound] >= k * stable && st.count[guest::kBound] <= k * (stable + churn));
  expect("arp_unbound is not within 4 a spoofed frame and 4 a spoofed or churn frame",
         st.count[guest::kUnbound] >= k * spoof && st.count[guest::kUnbound] <= k * (spoof + churn));
  expect("arp_filter_off or arp_truncated is not 0", st.count[guest::kFilterOff] == 0 && st.count[guest::kTruncated] == 0);
  unsigned long long listed = 0;
  for (const guest::StatsDrop& d : st.drops) listed += d.count;
  // Repeats share a row, so fewer than 16 rows means every drop is in one.
  expect("fewer than 16 drops listed, and not every drop in them",
         st.drops.size() == 16 || listed == st.count[guest::kUnbound]);
  for (const guest::StatsDrop& d : st.drops)
    if (recent.count({d.port, u.find(Pair{d.mac, d.ip})}) == 0)
      fail("stats: drop %s %s is none of the senders' last frames", d.port.c_str(), pair_text(Pair{d.mac, d.ip}).c_str());
  out("stats check: %llu exempt, %llu bound, %llu unbound verdicts for %llu frames, %zu drops listed",
      st.count[guest::kExempt], st.count[guest::kBound], st.count[guest::kUnbound], exempt + judged, st.drops.size());
}

long port_drops() {
  long sum = 0;
  for (const char* p : kPorts)
    for (const char* c : {"rx_dropped", "tx_dropped"})
      sum += std::atol(read_file(std::string("/sys/class/net/") + p + "/statistics/" + c).c_str());
  return sum;
}

bool make_bridge(Traffic& t) {
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0 || unshare(CLONE_NEWNET) < 0) return fail("bridge: unshare: %s", strerror(errno)), false;
  const int peers_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  guest::Rtnetlink peers;
  if (!peers.open_here() || peers_ns < 0 || setns(home, CLONE_NEWNET) < 0)
    return fail("bridge: namespaces: %s", strerror(errno)), false;
  guest::Rtnetlink nl;
  if (!nl.open_here()) return fail("bridge: netlink: %s", strerror(errno)), false;
  int r = nl.add_bridge("br0");
  if (r < 0) return fail("bridge: br0: %s", strerror(-r)), false;
  write_file("/sys/class/net/br0/bridge/stp_state", "0");
  write_file("/sys/class/net/br0/bridge/multicast_snooping", "0");
  const int br = static_cast<int>(if_nametoindex("br0"));
  for (int i = 0; i <= kOutPort; ++i) {
    const std::string name = kPorts[i], peer = "peer" + std::to_string(i);
    if ((r = nl.add_veth(name, peer, peers_ns)) < 0 || (r = nl.set_master(name, br)) < 0)
      return fail("bridge: port %s: %s", name.c_str(), strerror(-r)), false;
    write_file("/sys/class/net/" + name + "/brport/learning", "0");
    if ((r = nl.set_up(name)) < 0) return fail("bridge: up %s: %s", name.c_str(), strerror(-r)), false;
  }
  if ((r = nl.set_up("br0")) < 0) return fail("bridge: up br0: %s", strerror(-r)), false;
  if (setns(peers_ns, CLONE_NEWNET) < 0) return fail("bridge: setns: %s", strerror(errno)), false;
  for (int i = 0; i <= kOutPort; ++i) {
    const std::string peer = "peer" + std::to_string(i);
    if ((r = peers.set_up(peer)) < 0) return fail("bridge: up %s: %s", peer.c_str(), strerror(-r)), false;
    const int index = static_cast<int>(if_nametoindex(peer.c_str()));
    // Senders take in nothing (protocol 0); the out port's peer takes everything.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, i == kOutPort ? htons(ETH_P_ALL) : 0);
    if (fd < 0) return fail("bridge: packet socket: %s", strerror(errno)), false;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = i == kOutPort ? htons(ETH_P_ALL) : 0;
    a.sll_ifindex = index;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
      return fail("bridge: bind %s: %s", peer.c_str(), strerror(errno)), false;
    if (i == kOutPort) {
      const int size = 16 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      t.recv_fd = fd;
    } else {
      t.send_fd[i] = fd;
      t.send_index[i] = index;
    }
  }
  if (setns(home, CLONE_NEWNET) < 0) return fail("bridge: setns back: %s", strerror(errno)), false;
  close(home);
  close(peers_ns);
  for (long deadline = now_ms() + 10000;;) {
    bool all = true;
    for (const char* p : kPorts)
      if (std::atoi(read_file(std::string("/sys/class/net/") + p + "/brport/state").c_str()) != 3) all = false;
    if (all) return true;
    if (now_ms() > deadline) return fail("bridge: ports not forwarding"), false;
    sleep_ms(10);
  }
}

// Switch on and the stable set, each write checked.
bool arm() {
  if (control_write(kSwitchOn) != static_cast<long>(kSwitchOn.size()))
    return fail("arm: switching on failed"), false;
  for (int id : universe().stable) {
    const std::string cmd = command(universe().pairs[static_cast<size_t>(id)], 1);
    const long r = control_write(cmd);
    if (r != static_cast<long>(cmd.size())) return fail("arm: %s gave %ld", quote(cmd).c_str(), r), false;
  }
  return true;
}

// Stops the writers' churn (or ends it) and checks the listing against their
// models and the stable set. `oldest_stable`: the stable set was written
// before any churn, so it is listed last.
void check_model(const char* when, bool oldest_stable) {
  std::string text;
  const int r = control_read(&text);
  Listing l;
  std::string why;
  if (r < 0) return fail("%s: reading the listing gave %d", when, r);
  if (!listing_sane(text, &l, &why)) return fail("%s: listing not well formed: %s", when, why.c_str());
  if (l.enable != 1) fail("%s: switch shows %d", when, l.enable);
  std::vector<int> want(universe().stable);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < g_shared->writer[w].present_count; ++i) want.push_back(g_shared->writer[w].present[i]);
  std::vector<int> have;
  for (const Pair& p : l.pairs) have.push_back(universe().find(p));
  std::vector<int> a = want, b = have;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) {
    std::string missing, extra;
    for (int id : a)
      if (!std::binary_search(b.begin(), b.end(), id)) missing += " " + pair_text(universe().pairs[static_cast<size_t>(id)]);
    for (int id : b)
      if (!std::binary_search(a.begin(), a.end(), id)) extra += " " + pair_text(universe().pairs[static_cast<size_t>(id)]);
    fail("%s: listing differs from the writers' model: missing [%s ] extra [%s ]", when, missing.c_str(),
         extra.c_str());
  }
  if (!stable_in_order(l, &why)) fail("%s: %s", when, why.c_str());
  if (oldest_stable) {
    const size_t n = universe().stable.size();
    for (size_t i = 0; i < n && i < have.size(); ++i)
      if (universe().category[static_cast<size_t>(have[have.size() - 1 - i])] != kStableSet)
        fail("%s: the stable set, written first, is not listed last", when);
  }
  // Each writer's adds, newest first (an add of unknown age, stamp 0, is not ordered).
  for (int w = 0; w < kWriters; ++w) {
    std::map<int, uint64_t> stamp;
    for (int i = 0; i < g_shared->writer[w].present_count; ++i)
      stamp[g_shared->writer[w].present[i]] = g_shared->writer[w].stamp[i];
    uint64_t last = UINT64_MAX;
    for (int id : have) {
      const auto it = stamp.find(id);
      if (it == stamp.end() || it->second == 0) continue;
      if (it->second > last) fail("%s: writer %d's bindings are not listed newest first", when, w);
      last = it->second;
    }
  }
  out("%s: listing of %zu bindings matches the model (%d + %d churn, %zu stable)", when, l.pairs.size(),
      g_shared->writer[0].present_count, g_shared->writer[1].present_count, universe().stable.size());
}

void pause_writers() {
  for (WriterShared& w : g_shared->writer) w.pause_req.fetch_add(1);
  const long deadline = now_ms() + 30000;
  for (WriterShared& w : g_shared->writer)
    while (w.paused.load() != w.pause_req.load() && now_ms() < deadline) sleep_ms(2);
  for (WriterShared& w : g_shared->writer)
    if (w.paused.load() != w.pause_req.load()) fail("a writer did not pause");
}
void resume_writers() {
  for (WriterShared& w : g_shared->writer) w.resumed.store(w.pause_req.load());
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

int soak(int argc, char** argv) {
  const int seconds = arg_int(argc, argv, "--seconds", 60);
  const int cycles = arg_int(argc, argv, "--cycles", 50);
  const int seed = arg_int(argc, argv, "--seed", 1);
  const int write_rate = arg_int(argc, argv, "--write-rate", 300);
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return out("FAIL mmap"), 1;
  g_shared = new (mem) Shared();
  g_enotdir = &g_shared->enotdir;
  g_failures = &g_shared->failures;
  (void)universe();

  static Traffic t;
  t.rate = arg_int(argc, argv, "--rate", 300);
  t.cpus = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  for (auto& m : t.marker_seen) m.store(0);
  for (auto& p : t.parked) p.store(0);
  const long phase_frames = static_cast<long>(t.rate) * (seconds + 30 + cycles);
  for (auto& s : t.sent) s.reserve(static_cast<size_t>(phase_frames));
  out("soak: %d s of traffic at %d frames/s from each of %d senders on %d CPUs, %d writes/s from each of %d writers, "
      "then %d unload and load cycles",
      seconds, t.rate, kSenders, t.cpus, write_rate, kWriters, cycles);
  if (!make_bridge(t)) return 1;

  int r = load_module();
  if (r != 0) return fail("load gave %d", r), 1;
  if (!arm()) return 1;
  g_shared->gen.store(2);

  // Writers and reader are processes of their own, forked before any thread.
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t p = fork();
    if (p == 0) {
      writer_main(w, static_cast<uint64_t>(seed) * 100 + static_cast<uint64_t>(w), write_rate);
      _exit(0);
    }
    kids.push_back(p);
  }
  const pid_t reader = fork();
  if (reader == 0) {
    reader_main(static_cast<uint64_t>(seed) * 100 + 50);
    _exit(0);
  }
  kids.push_back(reader);

  const long drops0 = softnet_dropped(), port0 = port_drops();
  t.armed.store(1);
  t.receiver = std::thread(receiver_main, std::ref(t));
  for (int i = 0; i < kSenders; ++i)
    t.senders[i] = std::thread(sender_main, std::ref(t), i, static_cast<uint64_t>(seed) * 1000 + static_cast<uint64_t>(i));

  const long start = now_ms();
  sleep_ms(static_cast<long>(seconds) * 1000);
  pause_writers();
  check_model("after the churn", true);
  const StatsCheck stats_check = take_stats_check(t);
  resume_writers();
  out("soak: traffic and churn ran %ld ms", now_ms() - start);

  // Cycles, traffic and writers running.
  Rng rng(static_cast<uint64_t>(seed) * 7 + 3);
  uint32_t epoch = 1;
  int done = 0;
  long unload_ms = 0, load_ms = 0, worst = 0;
  for (int c = 0; c < cycles; ++c) {
    const long c0 = now_ms();
    g_shared->gen.fetch_add(1);  // odd: writers' and reader's outcomes uncertain from here
    t.armed.store(0);
    if (!flush(t, "before an unload")) break;
    int tries = 0;
    while ((r = unload_module()) == -EAGAIN || r == -EBUSY) {
      if (++tries > 200) break;
      sleep_ms(5);
    }
    if (r != 0) {
      fail("cycle %d: unload gave %d", c, r);
      break;
    }
    const long c1 = now_ms();
    const int fd = open(kControl, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) fail("cycle %d: the control file is there after unload", c);
    if (fd >= 0) close(fd);
    if ((r = load_module()) != 0) {
      fail("cycle %d: load gave %d", c, r);
      break;
    }
    const long c2 = now_ms();
    // A fresh load: filter off, none of the stable set (nobody else writes it).
    std::string text;
    Listing l;
    std::string why;
    if (control_read(&text) == 0) {
      if (!listing_sane(text, &l, &why)) fail("cycle %d: listing after load: %s", c, why.c_str());
      else if (l.enable != 0) fail("cycle %d: switch %d right after load", c, l.enable);
      else
        for (const Pair& p : l.pairs)
          if (universe().category[static_cast<size_t>(universe().find(p))] == kStableSet)
            fail("cycle %d: %s survived the unload", c, pair_text(p).c_str());
    } else {
      fail("cycle %d: no listing right after load", c);
    }
    if (!arm()) break;
    g_shared->gen.fetch_add(1);
    t.armed.store(++epoch);
    ++done;
    unload_ms += c1 - c0;
    load_ms += c2 - c1;
    worst = std::max(worst, now_ms() - c0);
    sleep_ms(100 + static_cast<long>(rng.below(200)));  // counted traffic in every epoch
  }
  out("soak: %d cycles, unload %ld ms and load %ld ms on average, longest cycle %ld ms", done,
      done ? unload_ms / done : 0, done ? load_ms / done : 0, worst);

  for (WriterShared& w : g_shared->writer) w.stop.store(1);
  const long deadline = now_ms() + 30000;
  for (WriterShared& w : g_shared->writer)
    while (!w.done.load() && now_ms() < deadline) sleep_ms(5);
  for (WriterShared& w : g_shared->writer)
    if (!w.done.load()) fail("a writer did not stop");
  check_model("after the cycles", false);
  g_shared->reader.stop.store(1);
  for (pid_t p : kids) {
    int status = 0;
    waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a child process ended with status %d", status);
  }

  t.armed.store(0);
  flush(t, "at the end");
  t.stop_senders.store(1);
  for (auto& s : t.senders) s.join();
  for (long d = now_ms() + 10000; now_ms() < d;) {
    bool all = true;
    for (auto& m : t.marker_seen)
      if (m.load() != kFinalMarker) all = false;
    if (all) break;
    sleep_ms(2);
  }
  for (int i = 0; i < kSenders; ++i)
    if (t.marker_seen[i].load() != kFinalMarker) fail("traffic: sender %d's last marker did not come through", i);
  t.stop_receiver.store(1);
  t.receiver.join();
  const long drops = softnet_dropped() - drops0, pdrops = port_drops() - port0;
  tpacket_stats st{};
  socklen_t sl = sizeof st;
  getsockopt(t.recv_fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl);

  r = unload_module();
  if (r != 0) fail("the last unload gave %d", r);

  // Every frame: passed or dropped, and what it had to be.
  const Universe& u = universe();
  long frames = 0, spoof_passed = 0, bound_dropped = 0, exempt_dropped = 0, dups = 0, never_sent = 0;
  long counted = 0, spoof_counted = 0, bound_counted = 0, exempt = 0, churn_passed = 0, churn_dropped = 0;
  long uncounted_passed = 0, uncounted = 0;
  int shown = 0;
  for (int i = 0; i < kSenders; ++i) {
    const std::vector<FrameRec>& recs = t.sent[i];
    const std::vector<uint8_t>& g = t.got[i];
    if (g.size() > recs.size())
      for (size_t s = recs.size(); s < g.size(); ++s) never_sent += g[s];
    for (size_t s = 0; s < recs.size(); ++s) {
      const FrameRec& f = recs[s];
      const int times = s < g.size() ? g[s] : 0;
      ++frames;
      if (times > 1) ++dups;
      const bool passed = times > 0;
      const Category c = u.category[f.pair];
      auto show = [&](const char* what) {
        if (++shown <= 10)
          out("FAIL frame %d/%zu from %s, sender %s, epoch %u: %s", i, s, kPorts[f.port],
              pair_text(u.pairs[f.pair]).c_str(), f.epoch, what);
      };
      if (f.port == kExemptPort) {
        ++exempt;
        if (!passed) ++exempt_dropped, show("exempt port, dropped");
        continue;
      }
      if (!f.counted) {
        ++uncounted;
        uncounted_passed += passed;
        continue;
      }
      ++counted;
      if (c == kSpoofSet) {
        ++spoof_counted;
        if (passed) ++spoof_passed, show("spoofed, passed");
      } else if (c == kStableSet) {
        ++bound_counted;
        if (!passed) ++bound_dropped, show("stable binding, dropped");
      } else {
        (passed ? churn_passed : churn_dropped) += 1;
      }
    }
  }
  long send_errors = 0, behind = 0;
  for (int i = 0; i < kSenders; ++i) send_errors += t.send_errors[i], behind += t.behind[i];
  out("soak: %ld frames: %ld counted (%ld spoofed, %ld stable, %ld churn: %ld passed), %ld exempt, %ld uncounted "
      "(%ld passed)",
      frames, counted, spoof_counted, bound_counted, churn_passed + churn_dropped, churn_passed, exempt, uncounted,
      uncounted_passed);
  out("soak: writers %ld and %ld writes (%ld and %ld across a cycle), reader %ld listings (%ld while armed) and %ld "
      "stats",
      g_shared->writer[0].writes, g_shared->writer[1].writes, g_shared->writer[0].uncertain,
      g_shared->writer[1].uncertain, g_shared->reader.reads, g_shared->reader.checked_armed,
      g_shared->reader.stats_reads);
  out("soak: losses: softnet %ld, ports %ld, socket %u; send errors %ld; senders late %ld times", drops, pdrops,
      st.tp_drops, send_errors, behind);
  out("soak: opens tried again after a spurious ENOTDIR of the path walk: %ld", g_shared->enotdir.load());
  if (exempt_dropped) fail("%ld exempt-port frames dropped", exempt_dropped);
  if (dups || never_sent || t.garbled || t.out_of_range)
    fail("frames arrived twice (%ld), unsent (%ld) or garbled (%ld)", dups, never_sent, t.garbled + t.out_of_range);
  if (t.foreign) fail("%ld frames on the out port that the soak did not send", t.foreign);
  if (drops || pdrops || st.tp_drops || send_errors)
    fail("frames lost to congestion: the accounting does not hold; lower --rate");
  if (frames == 0 || spoof_counted == 0 || bound_counted == 0 || exempt == 0) fail("too little traffic to judge");
  if (g_shared->reader.checked_armed == 0) fail("no listing was checked");
  if (g_shared->reader.stats_reads == 0) fail("the stats file was never read");
  check_stats(stats_check, t);
  if (done != cycles) fail("%d of %d cycles done", done, cycles);
  out("soak-result: frames=%ld spoofed_passed=%ld bound_dropped=%ld cycles=%d failures=%d", frames, spoof_passed,
      bound_dropped, done, failures());
  return failures() == 0 ? 0 : 1;
}

// ---- bad input ----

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
  if (argc >= 2 && std::strcmp(argv[1], "traffic") == 0) return soak(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "badinput") == 0) return badinput(argc, argv);
  std::fprintf(stderr, "usage: arpfilter-soak traffic|badinput [--seconds N] [--cycles N] [--rate N] [--seed N]\n");
  return 2;
}
