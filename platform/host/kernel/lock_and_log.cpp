// The reader-writer spin lock, the kernel log and the calling task.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {
namespace {

// The read holds of this thread, for the debug checks; a thread holds few.
struct ReadHolds {
  static constexpr int kMax = 8;
  const rwlock_t* lock[kMax];
  // Only the first count slots of lock are meaningful; the rest are uninitialised.
  int count = 0;
  bool has(const rwlock_t* l) const {
    for (int i = 0; i < count; ++i)
      if (lock[i] == l) return true;
    return false;
  }
};
// Picks the lock at both lock and unlock time, so it may change only while no rwlock_t is held;
// otherwise an unlock would release a lock that was never taken.
bool g_one_shared_lock = false;
// The library is loaded with the program, so the cheap static TLS model serves.
#define AF_HOST_TLS __attribute__((tls_model("initial-exec")))
thread_local ReadHolds t_read_held AF_HOST_TLS;
// Write sides of any rwlock_t this thread holds.
thread_local int t_write_held AF_HOST_TLS = 0;
// Shared by all threads, unlike the hold counts around it, hence atomic.
std::atomic<int> g_printk_under_write_lock{0};
thread_local unsigned t_uid AF_HOST_TLS = 0;
thread_local bool t_net_admin AF_HOST_TLS = true;
thread_local unsigned t_net_inum AF_HOST_TLS = kInitNetInum;

std::mutex g_log_mutex;
std::vector<std::string> g_log;
std::vector<std::string> g_warnings;
std::function<void(const std::string&)> g_log_listener;


}  // namespace

// ---- rwlock_t
void use_one_shared_lock(bool shared) { g_one_shared_lock = shared; }

// A thread is a CPU and keeps it (percpu.cpp), so an unlock finds the lock
// its read_lock took.
WriterFirstRwLock& rwlock_t::reader_lock(int cpu) { return g_one_shared_lock ? shared_.lock : cpu_[cpu].lock; }

void rwlock_t::init() {
  if (held_by_current()) bug("rwlock initialised while held", __FILE__, __LINE__);
}

void rwlock_t::read_lock() {
  // A reader that already writes would wait for itself forever.
  if (write_held_by_current()) bug("read_lock while holding the write side", __FILE__, __LINE__);
  // Checked before the lock is taken, since the entry stored below would land past the end of the
  // array.
  if (t_read_held.count == ReadHolds::kMax) bug("too many read holds", __FILE__, __LINE__);
  reader_lock(smp_processor_id()).lock_shared();
  t_read_held.lock[t_read_held.count++] = this;
}

// Searches from the newest hold backwards, so nested locks are found at once, yet any release
// order works. With holds A, B, C, releasing B finds index 1, moves C down into it and leaves a
// count of 2.
void rwlock_t::read_unlock() {
  int at = t_read_held.count - 1;
  while (at >= 0 && t_read_held.lock[at] != this) --at;
  if (at < 0) bug("read_unlock without read_lock", __FILE__, __LINE__);
  for (; at + 1 < t_read_held.count; ++at) t_read_held.lock[at] = t_read_held.lock[at + 1];
  --t_read_held.count;
  reader_lock(smp_processor_id()).unlock_shared();
}

// Every CPU's lock, in CPU order: two writers meet at the first.
void rwlock_t::write_lock() {
  if (held_by_current()) bug("write_lock while holding the lock", __FILE__, __LINE__);
  if (g_one_shared_lock) {
    shared_.lock.lock();
  } else {
    // smp_processor_id hands out only CPUs below nr_cpu_ids(), so this range covers every reader.
    // The CPU count must stay the same until write_unlock, which walks the range again.
    for (int cpu = 0; cpu < nr_cpu_ids(); ++cpu) cpu_[cpu].lock.lock();
  }
  writer_.store(std::this_thread::get_id());
  ++t_write_held;
}

void rwlock_t::write_unlock() {
  if (!write_held_by_current()) bug("write_unlock without write_lock", __FILE__, __LINE__);
  // Cleared while the locks are still held: done after the unlock, it could wipe out the id the
  // next writer has just stored.
  writer_.store(std::thread::id{});
  --t_write_held;
  if (g_one_shared_lock) {
    shared_.lock.unlock();
  } else {
    for (int cpu = 0; cpu < nr_cpu_ids(); ++cpu) cpu_[cpu].lock.unlock();
  }
}

bool rwlock_t::held_by_current() const {
  return write_held_by_current() || t_read_held.has(this);
}

bool rwlock_t::write_held_by_current() const { return writer_.load() == std::this_thread::get_id(); }

// ---- mutex
void mutex::lock() {
  if (held_by_current()) bug("mutex_lock of a mutex this task holds", __FILE__, __LINE__);
  // A mutex may sleep, and a thread waiting for a spin lock held here would spin all that time.
  // The check covers holds of any rwlock_t, not just one related to this mutex.
  if (t_write_held != 0 || t_read_held.count != 0) bug("mutex_lock while holding a spin lock", __FILE__, __LINE__);
  if (in_softirq()) bug("mutex_lock with bottom halves off", __FILE__, __LINE__);
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

void mutex::unlock() {
  if (!held_by_current()) bug("mutex_unlock of a mutex this task does not hold", __FILE__, __LINE__);
  // The owner is cleared before the unlock for the same reason as in write_unlock: the next owner
  // stores its id right after locking.
  owner_.store(std::thread::id{});
  mutex_.unlock();
}

bool mutex::held_by_current() const { return owner_.load() == std::this_thread::get_id(); }

int printk_under_write_lock() { return g_printk_under_write_lock.load(); }

// ---- log
void vprintk(const char* fmt, va_list args) {
  // Printing under a write lock is counted, not refused; a test reads the count through
  // printk_under_write_lock.
  if (t_write_held != 0) ++g_printk_under_write_lock;
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and the second pass keeps the
  // original.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed is one more than the text because vsnprintf also writes a terminating zero,
  // which lands on the string's own terminator. For "abc", n is 3 and the size given is 4.
  if (n > 0) std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  std::lock_guard<std::mutex> hold(g_log_mutex);
  g_log.push_back(text);
  // The listener runs with g_log_mutex held, so it must not print, warn, take the log or replace
  // itself. In return, listeners see the lines in the order of g_log.
  if (g_log_listener) g_log_listener(text);
}

// Waits for a listener call in progress, so once this returns the old listener is no longer
// running.
void set_log_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  g_log_listener = std::move(listener);
}

std::vector<std::string> take_log() {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  std::vector<std::string> out;
  out.swap(g_log);
  return out;
}

void warn(const std::string& what) {
  std::fprintf(stderr, "host kernel: WARNING: %s\n", what.c_str());
  std::lock_guard<std::mutex> hold(g_log_mutex);
  g_warnings.push_back(what);
}

std::vector<std::string> take_warnings() {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  std::vector<std::string> out;
  out.swap(g_warnings);
  return out;
}

void bug(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "host kernel: BUG at %s:%d: %s\n", file, line, expr);
  std::abort();
}

// Clears the lines, the warnings and the count, but leaves the listener installed.
void reset_log() {
  g_printk_under_write_lock.store(0);
  std::lock_guard<std::mutex> hold(g_log_mutex);
  g_log.clear();
  g_warnings.clear();
}

// ---- the calling task
unsigned current_uid() { return t_uid; }
void set_current_uid(unsigned uid) { t_uid = uid; }
void set_current_net_admin(bool has) { t_net_admin = has; }
// Both conditions must hold: a task with uid 1000 is refused even when its net admin flag is set.
bool current_net_admin() { return t_uid == 0 && t_net_admin; }
void set_current_net(unsigned inum) { t_net_inum = inum; }
unsigned current_net_inum() { return t_net_inum; }

const char* unreadable_user_memory() {
  // Mapped on the first call and never unmapped, so each call returns the same address and
  // copy_from_user can compare against it.
  static const char* const region = [] {
    void* p = mmap(nullptr, kUnreadableUserMemorySize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) bug("mmap of the unreadable user region", __FILE__, __LINE__);
    return static_cast<const char*>(p);
  }();
  return region;
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
  const auto start = reinterpret_cast<uintptr_t>(from);
  const auto bad = reinterpret_cast<uintptr_t>(unreadable_user_memory());
  unsigned long readable = n;
  // Cuts the copy at the start of the unreadable region. With n 16 and from 10 bytes before the
  // region, 10 bytes are copied and 6 returned; a start inside the region copies nothing and
  // returns 16. A range that ends exactly where the region begins is copied whole.
  if (start + n > bad && start < bad + kUnreadableUserMemorySize) readable = start < bad ? bad - start : 0;
  if (readable != 0) std::memcpy(to, from, readable);
  return n - readable;
}

// The task state is thread-local, so this resets the calling thread only; other threads keep their
// uid, capability and namespace.
void reset_task_state() {
  t_uid = 0;
  t_net_admin = true;
  t_net_inum = kInitNetInum;
}

}  // namespace hostk
