// A reader-writer lock that lets a waiting writer in before new readers, as
// the kernel's queued rwlock does for process-context readers: under constant
// traffic a command or an unregister still gets its turn.
#ifndef ARP_FILTER_HOST_RWLOCK_H
#define ARP_FILTER_HOST_RWLOCK_H

#include <condition_variable>
#include <mutex>

namespace hostk {

class WriterFirstRwLock {
 public:
  void lock_shared() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--readers_ == 0) changed_.notify_all();
  }
  void lock() {
    std::unique_lock<std::mutex> hold(mutex_);
    ++waiting_writers_;
    changed_.wait(hold, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard<std::mutex> hold(mutex_);
    writer_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace hostk

#endif
