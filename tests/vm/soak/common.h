// What both guest programs share: failures counted and printed, time, quoting,
// a seeded generator, the options.
#ifndef ARP_FILTER_SOAK_COMMON_H
#define ARP_FILTER_SOAK_COMMON_H

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/guest/files.h"

namespace vmsoak {

// Failures and messages take one path: fail() counts, formats its text and hands it to out(),
// which adds the line feed and writes the line. The counter is the shared one once g_failures is
// set and the process's own before that, and failures() makes the same choice. The pointer has to
// be set before a fork, or a child's failures stay in its own copy.
inline std::atomic<int>* g_failures = nullptr;  // in shared memory once the soak forks
inline std::atomic<int> g_local_failures{0};
inline std::atomic<int> g_printed{0};

inline void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void out(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the whole text would have had, so a longer one is cut to the 1022
  // characters it stored, which leaves buf[1022] for the line feed.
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
inline void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* fmt, ...) {
  (g_failures != nullptr ? *g_failures : g_local_failures).fetch_add(1);
  // Counting comes first, so the 31st failure and later ones still reach the total.
  if (++g_printed > 30) return;
  char buf[900];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out("FAIL %s", buf);
}

inline int failures() { return (g_failures != nullptr ? *g_failures : g_local_failures).load(); }

inline long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so a signal neither shortens the wait nor restarts it.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// Quoted with C escapes, for messages.
inline std::string quote(const std::string& s, size_t limit = 120) {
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
  // A state of zero would stay zero under the shifts; the added 1 makes seed 0 start from state 1.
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

inline int arg_int(int argc, char** argv, const char* name, int fallback) {
  // A name given last, without a value, is not looked at and gives the fallback.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_COMMON_H
