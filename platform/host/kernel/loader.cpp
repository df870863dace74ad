// The module loader: each load maps a fresh image of the module (dlopen), so
// it starts from the state a fresh load has, and runs its init; unload runs
// fini and unmaps the image. Also the faults a test can ask of the next load.
#include <dlfcn.h>

#include <mutex>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {

void reset_log();
void reset_task_state();
void reset_procfs();
void reset_netfilter();
void reset_bridge();
void reset_netns();

namespace {

std::mutex g_loader_mutex;
void* g_image = nullptr;
std::string g_image_path;
void (*g_fini)() = nullptr;

struct PendingFault {
  bool armed = false;
  LoadFault what = LoadFault::hook;
  int err = 0;
};
std::mutex g_fault_mutex;
PendingFault g_fault;
bool g_loading = false;

void unmap(void* image, const std::string& path) {
  dlclose(image);
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) warn("module image still mapped after unload");
}

}  // namespace

void fail_next_load(LoadFault what, int err) {
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  g_fault = PendingFault{true, what, err};
}

bool load_fault(LoadFault what, int* err) {
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  if (!g_loading || !g_fault.armed || g_fault.what != what) return false;
  g_fault.armed = false;
  if (err != nullptr) *err = g_fault.err;
  return true;
}

int module_load(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_loader_mutex);
  if (g_image != nullptr) return -kEEXIST;
  void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image == nullptr) {
    warn(std::string("module_load: ") + dlerror());
    return -kENOENT;
  }
  auto* init = reinterpret_cast<int (*)()>(dlsym(image, "init"));
  auto* fini = reinterpret_cast<void (*)()>(dlsym(image, "fini"));
  if (init == nullptr || fini == nullptr) {
    warn("module_load: no init or fini in " + path);
    dlclose(image);
    return -kEINVAL;
  }
  {
    std::lock_guard<std::mutex> fault(g_fault_mutex);
    g_loading = true;
  }
  const int ret = init();
  {
    std::lock_guard<std::mutex> fault(g_fault_mutex);
    g_loading = false;
    g_fault.armed = false;
  }
  if (ret != 0) {
    unmap(image, path);
    return ret;
  }
  g_image = image;
  g_image_path = path;
  g_fini = fini;
  return 0;
}

int module_unload() {
  std::lock_guard<std::mutex> hold(g_loader_mutex);
  if (g_image == nullptr) return -kENOENT;
  g_fini();
  unmap(g_image, g_image_path);
  g_image = nullptr;
  g_fini = nullptr;
  return 0;
}

bool module_loaded() {
  std::lock_guard<std::mutex> hold(g_loader_mutex);
  return g_image != nullptr;
}

std::string default_module_path() {
  if (const char* env = std::getenv("ARP_FILTER_HOST_MODULE")) return env;
  return AF_HOST_MODULE_PATH;
}

void reboot() {
  if (module_loaded()) module_unload();
  {
    std::lock_guard<std::mutex> hold(g_fault_mutex);
    g_fault = PendingFault{};
  }
  reset_procfs();
  reset_netfilter();
  reset_bridge();
  reset_netns();
  reset_task_state();
  reset_log();
}

}  // namespace hostk
