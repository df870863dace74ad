// One writer at a time: every arpfilterctl command that writes to the module
// holds an exclusive flock(2) on one lock file while it reads the listing,
// plans and writes, so that two writers never interleave their commands.
// Readers take no lock. The lock goes with the process, so a killed writer
// never leaves it held.
#ifndef ARP_FILTER_CTL_WRITER_LOCK_H
#define ARP_FILTER_CTL_WRITER_LOCK_H

#include <chrono>
#include <string>

namespace ctl {

constexpr const char kDefaultWriterLockPath[] = "/run/arpfilterctl.lock";
// Long enough for another writer's apply of a whole file on a slow device.
constexpr std::chrono::milliseconds kDefaultWriterLockWait{30000};

class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  WriterLock(WriterLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  WriterLock& operator=(WriterLock&& o) noexcept;
  ~WriterLock() { release(); }

  // Opens (creating it, mode 0600) the lock file at path and takes the lock,
  // waiting at most wait for the writer that holds it: 0 once held,
  // -ETIMEDOUT when the wait ran out, or the -errno of the open or the flock.
  long acquire(const std::string& path, std::chrono::milliseconds wait);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// The message for an acquire that failed with err, without "arpfilterctl: "
// or a line feed: who holds it and how long was waited, or why the file
// could not be had. A save into a file (for_save) changes no filter but
// takes the lock all the same, and says so.
std::string writer_lock_error(const std::string& path, long err, std::chrono::milliseconds wait,
                              bool for_save = false);

}  // namespace ctl

#endif
