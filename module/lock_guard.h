// Scoped holds of garpfilterLock, one per way the module takes it.
#ifndef ARP_FILTER_LOCK_GUARD_H
#define ARP_FILTER_LOCK_GUARD_H

#include "module/kernel_services.h"

namespace af {

// The verdict and the listing: readers share the lock.
class AF_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(ks_rwlock& lock) AF_ACQUIRE_SHARED(lock) : lock_(lock) { ks_read_lock(&lock_); }
  ~ReadLock() AF_RELEASE() { ks_read_unlock(&lock_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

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

}  // namespace af

#endif
