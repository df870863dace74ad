/*
 * Keeps writers apart with flock on a lock file, whose open descriptor in fd_ stands for the lock:
 * acquire stores it only once the lock is taken, and closing it in release gives the lock up. The
 * lock file itself stays in place, since a writer locking a deleted file and one locking its
 * successor would not exclude each other.
 */
#include "ctl/files/writer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace ctl {

WriterLock& WriterLock::operator=(WriterLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

long WriterLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  // flock treats a second open of the file as another holder, so an object that kept its old
  // descriptor would wait for itself until the timeout.
  release();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -errno;
  // flock has no timed wait; polling keeps the bound without signals.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // Tried before the deadline is looked at, so a wait of zero still gets one attempt.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return 0;
    }
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      close(fd);
      return -e;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      close(fd);
      return -ETIMEDOUT;
    }
    // Pauses double from 1 to 32 ms, then stay at 50, cut to the time left so that the last try
    // comes as the wait runs out.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void WriterLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string writer_lock_error(const std::string& path, long err, std::chrono::milliseconds wait, bool for_save) {
  if (err == -ETIMEDOUT) {
    const long long ms = wait.count();
    // 30000 gives "30 s", 1500 gives "1500 ms".
    const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "another arpfilterctl is changing the filter (it holds " + path + "); gave up after waiting " + waited +
           ", nothing written";
  }
  const bool refused = err == -EACCES || err == -EPERM || err == -EROFS;
  if (for_save && refused)
    return "save FILE needs root: it takes the writers' lock " + path + " (" + std::strerror(static_cast<int>(-err)) +
           "), so that what it saves is never halfway through another writer's changes; without FILE, save writes "
           "to standard output and needs no lock";
  std::string text = "cannot take the writers' lock " + path + ": " + std::strerror(static_cast<int>(-err));
  if (refused) text += " (changing the filter needs root)";
  return text;
}

}  // namespace ctl
