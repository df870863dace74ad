/*
 * Reads and replaces whole files, reporting failure as a negative errno or as kErrNotRegularFile,
 * which read_error_words turns into a message by looking at the path again. Replacing goes through
 * a staged name beside the target and ends in a rename, so the old contents stay in place until
 * the new ones are complete. A rename would replace a symbolic link rather than what it points to,
 * so a path that may be a link has to go through resolve_links first.
 */
#include "ctl/files/whole_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ctl {

int open_retrying(const char* path, int flags) {
  for (int tries = 0;; ++tries) {
    const int fd = open(path, flags);
    // At most four opens; an error other than ENOTDIR comes back from the first one that meets it.
    if (fd >= 0 || errno != ENOTDIR || tries == 3) return fd;
  }
}

long read_whole_file(const std::string& path, std::string* text, size_t limit) {
  text->clear();
  const bool stdin = path == "-";
  struct stat st;
  // Refused before an open, which a FIFO would block and a device may act on;
  // and after it, in case the path was swapped (opened not to block).
  if (!stdin && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return kErrNotRegularFile;
  const int fd = stdin ? STDIN_FILENO : open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (!stdin && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return kErrNotRegularFile;
  }
  long err = 0;
  char buf[4096];
  while (err == 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) err = -errno;
      continue;
    }
    // A file of exactly limit bytes passes. With limit 5000, a first read of 4096 is kept and a
    // second of 1000 fails, so *text still holds the first 4096 bytes on that error.
    if (text->size() + static_cast<size_t>(n) > limit) err = -EFBIG;
    else text->append(buf, static_cast<size_t>(n));
  }
  if (!stdin) close(fd);
  return err;
}

std::string file_type_words(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

std::string read_error_words(const std::string& path, long err) {
  if (err != kErrNotRegularFile) return std::strerror(static_cast<int>(-err));
  // A second look, after the failed read: the path may have gone or become a regular file since,
  // and then the words stay general.
  const std::string kind = file_type_words(path);
  return kind.empty() || kind == "not a regular file" ? "not a regular file" : kind + ", not a regular file";
}

long resolve_links(const std::string& path, std::string* target) {
  std::string p = path;
  // As many links as the kernel follows in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A missing name counts as success, which lets a caller create the file a dangling link points
    // to.
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return -errno;
      *target = p;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = p;
      return 0;
    }
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) >= buf.size()) continue;  // grew meanwhile: read it again
    const std::string link(buf.data(), static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    // A relative target counts from the link's own directory: /etc/a/link pointing to ../b gives
    // /etc/a/../b.
    p = link[0] == '/' || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
  }
  return -ELOOP;
}

namespace {

long write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) return -errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

long replace_file(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The one name the new file has before the rename; a save killed between
  // the link and the rename leaves it, and the next save removes it.
  const std::string staged = dir + "/." + name + ".arpfilterctl-new";

  struct stat old;
  const bool exists = stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return -errno;
  if (exists && !S_ISREG(old.st_mode)) return -EINVAL;

  // O_EXCL and linkat both fail on a name that exists, so a leftover has to go first.
  if (unlink(staged.c_str()) != 0 && errno != ENOENT) return -errno;
  bool unnamed = true;
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system (or a kernel before 3.11) without unnamed files.
    unnamed = false;
    fd = open(staged.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  }
  if (fd < 0) return -errno;
  long err = write_all(fd, text);
  // Set by fchmod because the umask cuts the mode given to open; 07777 drops the file type bits.
  if (err == 0 && fchmod(fd, exists ? (old.st_mode & 07777) : 0644) != 0) err = -errno;
  if (err == 0 && exists && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
      fchown(fd, old.st_uid, old.st_gid) != 0)
    err = -errno;
  // Before the rename, or a power cut could leave the name on a file whose data never reached the
  // disk.
  if (err == 0 && fsync(fd) != 0) err = -errno;
  if (err == 0 && unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // linkat cannot replace an existing file, hence the staged name. The first form needs /proc
    // mounted, the second does not; if both fail, the error kept is the second's.
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        linkat(fd, "", AT_FDCWD, staged.c_str(), AT_EMPTY_PATH) != 0)
      err = -errno;
  }
  if (close(fd) != 0 && err == 0) err = -errno;
  if (err == 0 && rename(staged.c_str(), path.c_str()) != 0) err = -errno;
  if (err != 0) {
    unlink(staged.c_str());
    return err;
  }
  // The rename itself survives a power cut once the directory is on disk.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The file is already replaced here, so a failed sync of the directory is not reported.
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return 0;
}

std::vector<std::string> names_in(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length test keeps prefix and suffix from overlapping and the subtraction from wrapping
    // below zero.
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ctl
