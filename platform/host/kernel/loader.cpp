// The module loader: each load maps a fresh image of the module (dlopen), so
// it starts from the state a fresh load has, and runs its init; unload runs
// fini and unmaps the image. Also the faults a test can ask of the next load.
#include <dlfcn.h>

#include <cctype>
#include <list>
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
const module_param* g_params = nullptr;
// The texts the loaded image's parameters point at.
std::list<std::string> g_param_texts;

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

// The loader's own lines, into the kernel log as the kernel's are.
void printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printk(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
}

// The kernel's reading of a module's arguments (parse_args, next_arg): words
// apart by white space, within double quotes a word goes on past it; a word
// is NAME=VALUE (the first '=') or NAME alone (has_value false), and a
// double quote that starts the value, the word or both, with its last one,
// is dropped.
struct ParamWord {
  std::string name, value;
  bool has_value = false;
};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<ParamWord> param_words(const std::string& args) {
  std::vector<ParamWord> words;
  size_t at = 0;
  for (;;) {
    while (at < args.size() && is_space(args[at])) ++at;
    if (at == args.size()) return words;
    bool in_quote = false, quoted = false;
    if (args[at] == '"') {
      ++at;
      in_quote = quoted = true;
    }
    size_t i = at, equals = std::string::npos;
    for (; i < args.size(); ++i) {
      if (is_space(args[i]) && !in_quote) break;
      if (equals == std::string::npos && args[i] == '=') equals = i;
      if (args[i] == '"') in_quote = !in_quote;
    }
    std::string word = args.substr(at, i - at);
    ParamWord w;
    if (equals == std::string::npos) {
      if (quoted && !word.empty() && word.back() == '"') word.pop_back();
      w.name = word;
    } else {
      w.has_value = true;
      w.name = word.substr(0, equals - at);
      std::string value = word.substr(equals - at + 1);
      bool strip_last = quoted;
      if (!value.empty() && value[0] == '"') {
        value.erase(0, 1);
        strip_last = true;
      }
      if (strip_last && !value.empty() && value.back() == '"') value.pop_back();
      w.value = value;
    }
    words.push_back(w);
    at = i;
  }
}

// The kernel's kstrtouint(text, 0, out): an optional '+', then 0x and hex
// digits, 0 and octal ones, or decimal ones, and at most one line feed after.
int parse_uint(const std::string& text, unsigned* out) {
  size_t at = text.size() > 0 && text[0] == '+' ? 1 : 0;
  unsigned base = 10;
  if (at < text.size() && text[at] == '0') {
    const bool hex = at + 2 < text.size() && std::tolower(static_cast<unsigned char>(text[at + 1])) == 'x' &&
                     std::isxdigit(static_cast<unsigned char>(text[at + 2]));
    base = hex ? 16 : 8;
    if (hex) at += 2;
  }
  unsigned long long value = 0;
  bool overflow = false;
  const size_t first = at;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    unsigned digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (std::isxdigit(c))
      digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    else
      break;
    if (digit >= base) break;
    if (value > (~0ull - digit) / base) overflow = true;
    value = value * base + digit;
  }
  if (overflow) return -kERANGE;
  if (at == first) return -kEINVAL;
  if (at < text.size() && text[at] == '\n') ++at;
  if (at != text.size()) return -kEINVAL;
  if (value > ~0u) return -kERANGE;
  *out = static_cast<unsigned>(value);
  return 0;
}

// Sets the image's parameters from args: 0, or -errno.
int set_params(void* image, const std::string& args, std::list<std::string>* texts) {
  const auto* params = static_cast<const module_param*>(dlsym(image, kModuleParamsSymbol));
  for (const ParamWord& w : param_words(args)) {
    const module_param* p = params;
    while (p != nullptr && p->name != nullptr && w.name != p->name) ++p;
    if (p == nullptr || p->name == nullptr) {
      printk("arp_filter: unknown parameter '%s' ignored\n", w.name.c_str());
      continue;
    }
    if (!w.has_value) {
      printk("arp_filter: `' invalid for parameter `%s'\n", p->name);
      return -kEINVAL;
    }
    if (p->value == nullptr) {
      if (const int err = parse_uint(w.value, p->uint_value)) {
        printk("arp_filter: `%s' invalid for parameter `%s'\n", w.value.c_str(), p->name);
        return err;
      }
      continue;
    }
    texts->push_back(w.value);
    *p->value = texts->back().c_str();
  }
  return 0;
}

}  // namespace

void fail_next_load(LoadFault what, int err) {
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  g_fault = PendingFault{true, what, err};
}

// A fault fires once, and only while module_load has g_loading set, so the same host call made
// outside init is not affected.
bool load_fault(LoadFault what, int* err) {
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  if (!g_loading || !g_fault.armed || g_fault.what != what) return false;
  g_fault.armed = false;
  if (err != nullptr) *err = g_fault.err;
  return true;
}

int module_load(const std::string& path, const std::string& args) {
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
  std::list<std::string> texts;
  if (const int err = set_params(image, args, &texts)) {
    unmap(image, path);
    return err;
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
  g_params = static_cast<const module_param*>(dlsym(image, kModuleParamsSymbol));
  g_param_texts = std::move(texts);
  return 0;
}

int module_unload() {
  std::lock_guard<std::mutex> hold(g_loader_mutex);
  if (g_image == nullptr) return -kENOENT;
  g_fini();
  unmap(g_image, g_image_path);
  g_image = nullptr;
  g_fini = nullptr;
  g_params = nullptr;
  g_param_texts.clear();
  return 0;
}

bool module_loaded() {
  std::lock_guard<std::mutex> hold(g_loader_mutex);
  return g_image != nullptr;
}

int module_param_file(const std::string& name, std::string* text) {
  std::lock_guard<std::mutex> hold(g_loader_mutex);
  for (const module_param* p = g_params; p != nullptr && p->name != nullptr; ++p) {
    if (name != p->name) continue;
    if (p->value == nullptr)
      *text = std::to_string(*p->uint_value) + "\n";
    else
      *text = std::string(*p->value != nullptr ? *p->value : "(null)") + "\n";
    return 0;
  }
  return -kENOENT;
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
