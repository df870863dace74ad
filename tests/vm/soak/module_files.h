// The module and its control file: load, unload, one write, the whole listing.
#ifndef ARP_FILTER_SOAK_MODULE_FILES_H
#define ARP_FILTER_SOAK_MODULE_FILES_H

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "tools/guest/files.h"

namespace vmsoak {

using guest::kModuleName;
using guest::kModulePath;
constexpr const char* kControl = guest::kControlFile;
constexpr const char* kStats = guest::kStatsFile;

// The shared count of opens tried again after a spurious ENOTDIR.
inline std::atomic<long>* g_enotdir = nullptr;

inline int load_module() {
  const int fd = open(kModulePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const long r = syscall(SYS_finit_module, fd, "", 0);
  const int result = r < 0 ? -errno : 0;
  close(fd);
  return result;
}

inline int unload_module() { return syscall(SYS_delete_module, kModuleName, O_NONBLOCK) < 0 ? -errno : 0; }

// One open, one write call: the write's result or the open's -errno.
inline long control_write(const void* data, size_t count) {
  const int fd = guest::open_path(kControl, O_WRONLY | O_CLOEXEC, g_enotdir);
  if (fd < 0) return -errno;
  const ssize_t n = write(fd, data, count);
  const long result = n < 0 ? -errno : n;
  close(fd);
  return result;
}
inline long control_write(const std::string& s) { return control_write(s.data(), s.size()); }

// The whole listing through reads of `chunk` bytes; the failing call's -errno or 0.
inline int control_read(std::string* text, size_t chunk = 4096) {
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

}  // namespace vmsoak

#endif  // ARP_FILTER_SOAK_MODULE_FILES_H
