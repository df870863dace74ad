// A reader-writer spin lock in the shape of the kernel's queued rwlock:
// readers share one atomic word, and a waiting writer keeps new readers out,
// so under constant traffic a command or an unregister still gets its turn.
// Waiters spin briefly, then yield the CPU (a host thread may be descheduled).
#ifndef ARP_FILTER_HOST_RWLOCK_H
#define ARP_FILTER_HOST_RWLOCK_H

#include <atomic>
#include <cstdint>
#include <thread>

namespace hostk {

class WriterFirstRwLock {
 public:
  void lock_shared() {
    // One atomic add when no writer is about; otherwise step back and wait.
    for (;;) {
      if ((state_.fetch_add(1, std::memory_order_acquire) & (kWriter | kWriterWaiting)) == 0) return;
      state_.fetch_sub(1, std::memory_order_relaxed);
      for (unsigned spins = 0; (state_.load(std::memory_order_relaxed) & (kWriter | kWriterWaiting)) != 0;)
        relax(&spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    // One writer at a time announces itself; then it waits for the readers to drain.
    for (unsigned spins = 0;; relax(&spins)) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriterWaiting) == 0 &&
          state_.compare_exchange_weak(s, s | kWriterWaiting, std::memory_order_relaxed, std::memory_order_relaxed))
        break;
    }
    for (unsigned spins = 0;; relax(&spins)) {
      uint32_t s = kWriterWaiting;
      if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
  }
  void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWriterWaiting = 1u << 30;

  static void relax(unsigned* spins) {
    if (++*spins > 64) std::this_thread::yield();
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace hostk

#endif
