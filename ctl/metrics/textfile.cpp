/*
 * Writes the text to a temporary file and renames it over the target, so a reader sees the old or
 * the new file whole; returns 0 or a negative errno.
 */
#include "ctl/metrics/textfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ctl {

long write_textfile(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return -EISDIR;
  // In the target's own directory, as rename cannot cross file systems: "/a/b.prom" gives
  // "/a/.b.prom.XXXXXX".
  const std::string pattern = (slash == std::string::npos ? std::string() : dir) + "." + name + ".XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return -errno;
  long err = 0;
  // A short write goes on from where it stopped, and an interrupted one is tried again.
  for (size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = -errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // mkostemp makes the file 0600, which a scraper under another user could not read.
  if (err == 0 && fchmod(fd, 0644) != 0) err = -errno;
  // No fsync: the file is made again within seconds, and a device's flash
  // is spared a sync every run.
  if (close(fd) != 0 && err == 0) err = -errno;
  if (err == 0 && rename(temp.data(), path.c_str()) != 0) err = -errno;
  if (err != 0) unlink(temp.data());
  return err;
}

}  // namespace ctl
