// writers N: what the control file's writers cost with a table of N bindings,
// inside the test VM (bench/vm/writers-run), the module loaded with
// max_bindings=N. Each command is one write of its own, as arpfilterctl
// apply, the lease script and the snooper write them; each takes every
// possible CPU's reader lock. Prints one line a case, at the console log
// level the run set: the case, its writes, the time in all and per write:
//   writers: fill      N adds into the empty table (an apply of N bindings)
//   writers: replace   N adds of new keys into the full table (each replaces the oldest)
//   writers: renew     N removals and adds of present keys in the full table (a lease's end and grant)
//   writers: present   N adds of a present key (no change: the scan, the lock, the parse line)
//   writers: null      N writes of the same text to /dev/null (the system call itself)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kControl = "/proc/arp_security/arpfilter";

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Binding i (i below 65,536 * 2): 02:00:00:HH:MM:LL at 10.HH.MM.LL.
std::string command(int i, int type) {
  char text[48];
  std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x 10.%d.%d.%d %d\n", i >> 16, (i >> 8) & 255, i & 255,
                i >> 16, (i >> 8) & 255, i & 255, type);
  return text;
}

void must_write(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror(text.c_str());
    std::exit(1);
  }
}

template <typename Step>
void measure(const char* name, int n, Step step) {
  const long long start = now_ns();
  for (int i = 0; i < n; ++i) step(i);
  const long long took = now_ns() - start;
  std::printf("writers: %-8s writes=%d total_ms=%.1f per_write_us=%.1f\n", name, n, took / 1e6, took / 1e3 / n);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: writers N\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int ctl = open(kControl, O_WRONLY);
  const int null = open("/dev/null", O_WRONLY);
  if (ctl < 0 || null < 0) {
    std::perror("open");
    return 1;
  }
  measure("fill", n, [&](int i) { must_write(ctl, command(i, 1)); });
  measure("replace", n, [&](int i) { must_write(ctl, command(n + i, 1)); });
  measure("renew", n, [&](int i) {
    must_write(ctl, command(n + i, 0));
    must_write(ctl, command(n + i, 1));
  });
  measure("present", n, [&](int) { must_write(ctl, command(2 * n - 1, 1)); });
  measure("null", n, [&](int i) { must_write(null, command(i, 1)); });
  close(ctl);
  close(null);
  return 0;
}
