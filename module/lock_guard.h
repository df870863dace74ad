// Scoped holds of garpfilterLock, one per way the module takes it, and of the
// writers' lock around them.
#ifndef ARP_FILTER_LOCK_GUARD_H
#define ARP_FILTER_LOCK_GUARD_H

#include "module/deferred_log.h"
#include "module/kernel_services.h"

namespace af {

// The listing (and anything else in process context): readers share the lock.
class AF_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(ks_rwlock& lock) AF_ACQUIRE_SHARED(lock) : lock_(lock) { ks_read_lock(&lock_); }
  ~ReadLock() AF_RELEASE() { ks_read_unlock(&lock_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  ks_rwlock& lock_;
};

// The verdict: the read side as the hook takes it (bottom halves off already).
class AF_SCOPED_CAPABILITY HookReadLock {
 public:
  explicit HookReadLock(ks_rwlock& lock) AF_ACQUIRE_SHARED(lock) : lock_(lock) { ks_hook_read_lock(&lock_); }
  ~HookReadLock() AF_RELEASE() { ks_hook_read_unlock(&lock_); }
  HookReadLock(const HookReadLock&) = delete;
  HookReadLock& operator=(const HookReadLock&) = delete;

 private:
  ks_rwlock& lock_;
};

// Every writer: the write side with bottom halves off, so no verdict runs on this CPU meanwhile.
class AF_SCOPED_CAPABILITY WriteLockBh {
 public:
  explicit WriteLockBh(ks_rwlock& lock) AF_ACQUIRE(lock) : lock_(lock) { ks_write_lock_bh(&lock_); }
  ~WriteLockBh() AF_RELEASE() { ks_write_unlock_bh(&lock_); }
  WriteLockBh(const WriteLockBh&) = delete;
  WriteLockBh& operator=(const WriteLockBh&) = delete;

 private:
  ks_rwlock& lock_;
};

// A writer in process context: one at a time. Taken before garpfilterLock's
// write side; on release, after that side is released, it prints the log
// lines recorded under it (af::log_after_unlock).
class AF_SCOPED_CAPABILITY WritersLock {
 public:
  explicit WritersLock(ks_mutex& lock) AF_ACQUIRE(lock) : lock_(lock) { ks_mutex_lock(&lock_); }
  ~WritersLock() AF_RELEASE() {
    log_recorded_lines();
    ks_mutex_unlock(&lock_);
  }
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;

 private:
  ks_mutex& lock_;
};

}  // namespace af

#endif
