// CPUs, per-CPU storage and the monotonic clock. A thread is a CPU: it takes
// a free one the first time it asks and gives it back when it ends, so each
// CPU's copy has one writer at a time, as in a kernel. Each CPU's copy of an
// allocation starts on a cache line of its own.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {
namespace {

constexpr size_t kCacheLine = 64;

std::mutex g_cpus_mutex;
bool g_cpu_taken[kMaxCpus];
// Read without the mutex by per_cpu_ptr; set only by benchmarks.
std::atomic<int> g_nr_cpu_ids{16};

struct CpuOfThread {
  int cpu = -1;
  ~CpuOfThread() {
    if (cpu < 0) return;
    std::lock_guard<std::mutex> hold(g_cpus_mutex);
    g_cpu_taken[cpu] = false;
  }
};
thread_local CpuOfThread t_cpu __attribute__((tls_model("initial-exec")));
thread_local int t_bh_disabled __attribute__((tls_model("initial-exec")));

// An allocation: its stride (a copy's size, in whole cache lines) in the
// line before the copies.
size_t stride_of(void* base) {
  size_t stride;
  std::memcpy(&stride, static_cast<char*>(base) - kCacheLine, sizeof stride);
  return stride;
}

}  // namespace

int nr_cpu_ids() { return g_nr_cpu_ids.load(std::memory_order_relaxed); }

void set_nr_cpu_ids(int n) {
  if (n < 1 || n > kMaxCpus) bug("set_nr_cpu_ids: out of range", __FILE__, __LINE__);
  std::lock_guard<std::mutex> hold(g_cpus_mutex);
  for (int cpu = n; cpu < kMaxCpus; ++cpu)
    if (g_cpu_taken[cpu]) bug("set_nr_cpu_ids: a thread is on a CPU beyond", __FILE__, __LINE__);
  g_nr_cpu_ids.store(n, std::memory_order_relaxed);
}

int smp_processor_id() {
  if (t_cpu.cpu >= 0) return t_cpu.cpu;
  std::lock_guard<std::mutex> hold(g_cpus_mutex);
  for (int cpu = 0; cpu < nr_cpu_ids(); ++cpu) {
    if (g_cpu_taken[cpu]) continue;
    g_cpu_taken[cpu] = true;
    t_cpu.cpu = cpu;
    return cpu;
  }
  bug("more threads on CPUs than the host kernel has CPUs", __FILE__, __LINE__);
}

void* alloc_percpu(size_t size, size_t align) {
  if (load_fault(LoadFault::alloc_percpu, nullptr)) return nullptr;
  if (align > kCacheLine || (align & (align - 1)) != 0) {
    warn("alloc_percpu: alignment " + std::to_string(align));
    return nullptr;
  }
  const size_t stride = (size + kCacheLine - 1) / kCacheLine * kCacheLine;
  char* block = static_cast<char*>(std::aligned_alloc(kCacheLine, kCacheLine + stride * kMaxCpus));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kCacheLine + stride * kMaxCpus);
  std::memcpy(block, &stride, sizeof stride);
  return block + kCacheLine;
}

void free_percpu(void* base) {
  if (base != nullptr) std::free(static_cast<char*>(base) - kCacheLine);
}

void* per_cpu_ptr(void* base, int cpu) {
  if (cpu < 0 || cpu >= nr_cpu_ids()) bug("per_cpu_ptr: no such CPU", __FILE__, __LINE__);
  return static_cast<char*>(base) + stride_of(base) * static_cast<size_t>(cpu);
}

void* this_cpu_ptr(void* base) { return per_cpu_ptr(base, smp_processor_id()); }

void local_bh_disable() { ++t_bh_disabled; }

void local_bh_enable() {
  if (t_bh_disabled == 0) bug("local_bh_enable: bottom halves are on", __FILE__, __LINE__);
  --t_bh_disabled;
}

bool in_softirq() { return t_bh_disabled > 0; }

namespace {
std::atomic<unsigned long long> g_clock_ahead_ns{0};
}  // namespace

unsigned long long ktime_get_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec) +
         g_clock_ahead_ns.load();
}

void advance_clock_ns(unsigned long long ns) { g_clock_ahead_ns += ns; }

}  // namespace hostk
