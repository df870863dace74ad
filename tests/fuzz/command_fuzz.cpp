// Fuzzes the control file's write operation with sequences of calls and
// checks each call's result, log and effect against a model of the command
// rules, and the table's structure after every call.
//
// An input is a little program, one call after another:
//   count byte (count = byte % 65), flags byte, then count bytes of text.
// Flags with the low three bits all set make the call read from user memory
// that cannot be copied (copying nothing from it succeeds), and take no text
// from the input. The last call's
// count shrinks to the bytes that remain.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "module/arp_filter.h"
#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "platform/host/kernel/host_kernel.h"
#include "table/binding_table.h"
#include "tests/support/table_check.h"

namespace {

constexpr unsigned long kCommandMax = 40;
constexpr unsigned kCountRange = 65;

const std::string kUsage =
    "\001" "6please write like:xx-xx-xx-xx-xx-xx a.b.c.d. xxx, eg:11:22:33:44:55:66 192.168.1.1 1\n";
const std::string kTooLong =
    "\001" "6please write like:xx-xx-xx-xx-xx-xx a.b.c.d. xxx,  eg:11:22:33:44:55:66 192.168.1.1 1\n";

struct Binding {
  std::array<uint8_t, 6> mac;
  std::array<uint8_t, 4> ip;
  bool operator==(const Binding& o) const { return mac == o.mac && ip == o.ip; }
};

uint32_t log_value(const std::array<uint8_t, 4>& ip) {
  return uint32_t{ip[0]} | uint32_t{ip[1]} << 8 | uint32_t{ip[2]} << 16 | uint32_t{ip[3]} << 24;
}

std::string format(const char* fmt, const Binding& b) {
  char text[96];
  std::snprintf(text, sizeof text, fmt, b.mac[0], b.mac[1], b.mac[2], b.mac[3], b.mac[4], b.mac[5], log_value(b.ip));
  return text;
}

std::string add_line(const Binding& b) { return format("affilter add node: %02x:%02x:%02x:%02x:%02x:%02x, ip= %x\n", b); }
std::string remove_line(const Binding& b) {
  return format("maclimit remove node: %02x:%02x:%02x:%02x:%02x:%02x, ip= %x\r\n", b);
}

// What the rules say the module holds: bindings newest first, and the switch.
struct Model {
  std::deque<Binding> bindings;
  int enabled = 0;

  // The log lines a parsed command (key, type) gives under the lock.
  std::vector<std::string> run(const Binding& key, int type) {
    std::vector<std::string> lines;
    const bool control = std::all_of(key.mac.begin(), key.mac.end(), [](uint8_t b) { return b == 0xff; }) &&
                         std::all_of(key.ip.begin(), key.ip.end(), [](uint8_t b) { return b == 0xff; });
    if (control) {
      if (type == 1) {
        lines.push_back("arp filter: enable\n");
        enabled = 1;
      } else if (type == 0) {
        lines.push_back("arp filter: disable\n");
        enabled = 0;
      } else if (type == 2) {
        lines.push_back("arp filter:remove all nodes\n");
        for (const Binding& b : bindings) lines.push_back(remove_line(b));
        bindings.clear();
      }
      return lines;
    }
    const auto at = std::find(bindings.begin(), bindings.end(), key);
    if (at != bindings.end() && type == 0) {
      bindings.erase(at);
      lines.push_back(remove_line(key));
    } else if (at == bindings.end() && type == 1) {
      if (bindings.size() == size_t{KS_MAX_BINDINGS_DEFAULT}) bindings.pop_back();  // oldest goes silently
      bindings.push_front(key);
      lines.push_back(add_line(key));
    }
    return lines;
  }
};

Model g_model;

[[noreturn]] void fail(const std::string& what, const std::vector<uint8_t>& text, unsigned long count) {
  std::string shown;
  for (uint8_t c : text) {
    char esc[8];
    std::snprintf(esc, sizeof esc, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
    shown += esc;
  }
  std::fprintf(stderr, "command_fuzz: %s\n  call: count %lu, text \"%s\"\n", what.c_str(), count, shown.c_str());
  std::abort();
}

std::deque<Binding> table_bindings() AF_NO_THREAD_SAFETY_ANALYSIS {
  std::deque<Binding> out;
  af::ReadLock guard(garpfilterLock);
  af_for_each_binding([&out](const uint8_t* mac, uint32_t ip) {
    Binding b;
    std::memcpy(b.mac.data(), mac, 6);
    std::memcpy(b.ip.data(), &ip, 4);
    out.push_back(b);
  });
  return out;
}

// The key and type the module says it parsed, from its "parse the content" line.
bool parsed_command(const std::string& line, Binding* key, int* type) {
  unsigned m[6], v;
  if (std::sscanf(line.c_str(), "parse the content:%2x:%2x:%2x:%2x:%2x:%2x, ip = 0x%8x, type = %d", &m[0], &m[1], &m[2],
                  &m[3], &m[4], &m[5], &v, type) != 8)
    return false;
  for (int i = 0; i < 6; ++i) key->mac[static_cast<size_t>(i)] = static_cast<uint8_t>(m[i]);
  for (int i = 0; i < 4; ++i) key->ip[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  char again[96];
  std::snprintf(again, sizeof again, "parse the content:%02x:%02x:%02x:%02x:%02x:%02x, ip = 0x%08x, type = %d\n", m[0],
                m[1], m[2], m[3], m[4], m[5], v, *type);
  return line == again;
}

void check_call(unsigned long count, bool unreadable, const std::vector<uint8_t>& text) {
  // Exactly count bytes of their own, so a read past them is caught.
  std::unique_ptr<char[]> owned(new char[count == 0 ? 1 : count]);
  if (!text.empty()) std::memcpy(owned.get(), text.data(), text.size());
  const char* buffer = unreadable ? hostk::unreadable_user_memory() : owned.get();

  const long ret = proc_arpfilter_write(nullptr, buffer, count, nullptr);
  const std::vector<std::string> log = hostk::take_log();

  std::vector<std::string> expected_log;
  if (count > kCommandMax) {
    if (ret != -hostk::kENOSPC) fail("count above 40 not refused with -28: " + std::to_string(ret), text, count);
    expected_log = {kTooLong};
  } else if (unreadable && count > 0) {
    if (ret != -hostk::kEFAULT) fail("failed copy not refused with -14: " + std::to_string(ret), text, count);
  } else if (ret == -hostk::kEFAULT) {
    expected_log = {kUsage};
  } else if (ret == static_cast<long>(count)) {
    Binding key;
    int type;
    if (log.empty() || !parsed_command(log[0], &key, &type)) fail("parsed command without its parse line", text, count);
    expected_log = g_model.run(key, type);
    expected_log.insert(expected_log.begin(), log[0]);
  } else {
    fail("result neither count nor -14: " + std::to_string(ret), text, count);
  }
  if (log != expected_log) {
    std::string both = "log differs from the rules'\n  got:";
    for (const auto& l : log) both += " [" + l + "]";
    both += "\n  expected:";
    for (const auto& l : expected_log) both += " [" + l + "]";
    fail(both, text, count);
  }

  const std::string broken = aftest::table_check();
  if (!broken.empty()) fail("table invariant: " + broken, text, count);
  if (table_bindings() != g_model.bindings) fail("bindings differ from the rules'", text, count);
  if (af_filter_enabled_unlocked() != g_model.enabled) fail("switch differs from the rules'", text, count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostk::reboot();
  if (!af_table_alloc(KS_MAX_BINDINGS_DEFAULT)) std::abort();
  arpfilter_init();
  if (s_flags != 1) {
    std::fprintf(stderr, "command_fuzz: set-up failed\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  arpfilter_deinit();
  arpfilter_init();
  hostk::take_log();
  g_model = Model{};

  size_t at = 0;
  while (at + 2 <= size) {
    unsigned long count = data[at] % kCountRange;
    const bool unreadable = (data[at + 1] & 7) == 7;
    at += 2;
    std::vector<uint8_t> text;
    if (!unreadable) {
      count = std::min<unsigned long>(count, size - at);
      text.assign(data + at, data + at + count);
      at += count;
    }
    check_call(count, unreadable, text);
  }
  const std::vector<std::string> warnings = hostk::take_warnings();
  if (!warnings.empty()) {
    std::fprintf(stderr, "command_fuzz: kernel warning: %s\n", warnings[0].c_str());
    std::abort();
  }
  return 0;
}
