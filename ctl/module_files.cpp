/*
 * Moves whole files and single command lines between memory and the file system, reporting
 * failures as a negative errno. Reads collect a file in chunks, a command goes out in one write
 * call, and a replacement is built under a temporary name and renamed over the target.
 */
#include "ctl/module_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ctl {

long read_whole_file(const std::string& path, std::string* text) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The errno is saved first, since close may overwrite it.
      const long err = -errno;
      close(fd);
      return err;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

long replace_file(const std::string& path, const std::string& text) {
  std::vector<char> tmp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  tmp.insert(tmp.end(), suffix.begin(), suffix.end());
  tmp.push_back('\0');
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return -errno;
  long err = 0;
  size_t done = 0;
  while (err == 0 && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = -errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, so other readers need the wider mode. The fsync comes
  // before the rename, so the new name does not point at data still unwritten.
  if (err == 0 && (fchmod(fd, 0644) != 0 || fsync(fd) != 0)) err = -errno;
  if (close(fd) != 0 && err == 0) err = -errno;
  if (err == 0 && rename(tmp.data(), path.c_str()) != 0) err = -errno;
  if (err != 0) unlink(tmp.data());
  return err;
}

long PathFiles::write_control(const std::string& line) {
  const int fd = open(control_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  ssize_t n;
  do {
    // A short count is returned as it is: sending the rest in another call would make it a
    // separate command.
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const long result = n < 0 ? -errno : static_cast<long>(n);
  close(fd);
  return result;
}

long PathFiles::read_control(std::string* text) { return read_whole_file(control_, text); }
long PathFiles::read_stats(std::string* text) { return read_whole_file(stats_, text); }

}  // namespace ctl
