// The memory a module maps at load (vzalloc): zeroed, counted while it is
// held, so that a test sees what a load or an unload left behind.
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {
namespace {

std::mutex g_memory_mutex;
std::map<void*, size_t> g_held;

}  // namespace

void* vzalloc(size_t size) {
  if (load_fault(LoadFault::vzalloc, nullptr)) return nullptr;
  if (size == 0) return nullptr;
  void* p = std::calloc(1, size);
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(g_memory_mutex);
  g_held[p] = size;
  return p;
}

void vfree(void* addr) {
  if (addr == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_memory_mutex);
    if (g_held.erase(addr) == 0) {
      warn("vfree: not an allocation");
      return;
    }
  }
  std::free(addr);
}

size_t vmalloc_held_bytes() {
  std::lock_guard<std::mutex> hold(g_memory_mutex);
  size_t bytes = 0;
  for (const auto& a : g_held) bytes += a.second;
  return bytes;
}

}  // namespace hostk
