// Small file and time helpers of the programs that run inside the test VM
// (sysfs and procfs knobs, the control and stats files).
#ifndef ARP_FILTER_GUEST_FILES_H
#define ARP_FILTER_GUEST_FILES_H

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace guest {

// Where the guest's initramfs puts the module, and what loading it makes.
constexpr const char* kModuleName = "arp_filter";
constexpr const char* kModulePath = "/lib/modules/arp_filter.ko";
constexpr const char* kControlFile = "/proc/arp_security/arpfilter";
constexpr const char* kStatsFile = "/proc/arp_security/arpfilter_stats";

// open(2), once more on a spurious ENOTDIR. Linux 4.1's path walk, in its RCU
// mode, fails so when the dentry of a directory on the path dies under it,
// which procfs does at each last reference: /proc/arp_security's, while other
// processes open its files. Later kernels walk again by reference there.
// enotdir, when given, counts the retries.
inline int open_path(const char* path, int flags, std::atomic<long>* enotdir = nullptr) {
  for (int tries = 0;; ++tries) {
    const int fd = open(path, flags);
    if (fd >= 0 || errno != ENOTDIR || tries == 3) return fd;
    if (enotdir != nullptr) ++*enotdir;
  }
}

// One write(2) of the whole text; false when the file cannot be opened or takes less.
inline bool write_file(const std::string& path, const std::string& text) {
  const int fd = open_path(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The whole file, or nothing when it cannot be opened.
inline std::string read_file(const std::string& path) {
  std::string text;
  const int fd = open_path(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The line of text that starts at *at, its line feed included, and *at moved
// past it; false at the end or before a line without a line feed.
inline bool next_line(const std::string& text, size_t* at, std::string* line) {
  const size_t nl = text.find('\n', *at);
  if (nl == std::string::npos) return false;
  *line = text.substr(*at, nl + 1 - *at);
  *at = nl + 1;
  return true;
}

inline void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace guest

#endif
