// The control file's write operation: one command line per call.
#include "control/command.h"

#include "base/deferred_log.h"
#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "table/binding_table.h"

namespace {

constexpr unsigned long kCommandMax = 40;
constexpr const char* kCommandFormat = "%2x:%2x:%2x:%2x:%2x:%2x %hhu.%hhu.%hhu.%hhu %d";
constexpr int kCommandFields = 11;

enum CommandType : int { kRemoveOrOff = 0, kAddOrOn = 1, kFlush = 2 };

bool g_closed AF_GUARDED_BY(garpfilterWritersLock);

// A refused command's usage message (the two texts differ by a space), a
// block of its own like every command's lines; once the unload has begun,
// nothing.
long refuse(bool too_long) {
  af::WritersLock writers(garpfilterWritersLock);
  if (g_closed) return -KS_ENODEV;
  if (too_long) {
    ks_printk(KS_KERN_INFO
              "please write like:xx-xx-xx-xx-xx-xx a.b.c.d. xxx,  eg:11:22:33:44:55:66 192.168.1.1 1\n");
    return -KS_ENOSPC;
  }
  ks_printk(KS_KERN_INFO "please write like:xx-xx-xx-xx-xx-xx a.b.c.d. xxx, eg:11:22:33:44:55:66 192.168.1.1 1\n");
  return -KS_EFAULT;
}

bool is_control_key(const uint8_t mac[kAfMacLen], const uint8_t ip[4]) {
  for (int i = 0; i < kAfMacLen; ++i)
    if (mac[i] != 0xff) return false;
  for (int i = 0; i < 4; ++i)
    if (ip[i] != 0xff) return false;
  return true;
}

// Under the write side the log lines are only recorded (af::log_after_unlock):
// they are printed once it is released.
void run_control(int type) AF_REQUIRES(garpfilterLock, garpfilterWritersLock) {
  switch (type) {
    case kAddOrOn:
      af::log_after_unlock("arp filter: enable\n");
      af_set_filter_enabled(1);
      break;
    case kRemoveOrOff:
      af::log_after_unlock("arp filter: disable\n");
      af_set_filter_enabled(0);
      break;
    case kFlush:
      af::log_after_unlock("arp filter:remove all nodes\n");
      af_remove_all();
      break;
    default:
      break;
  }
}

void run_binding(const uint8_t mac[kAfMacLen], uint32_t ip, int type) AF_REQUIRES(garpfilterLock, garpfilterWritersLock) {
  const bool present = __af_find_node(mac, ip) != nullptr;
  if (present && type == kRemoveOrOff) {
    af_remove_node(mac, ip);
  } else if (!present && type == kAddOrOn) {
    af_add_node(mac, ip);
    af::log_after_unlock("affilter add node: %02x:%02x:%02x:%02x:%02x:%02x, ip= %x\n", mac[0], mac[1], mac[2], mac[3],
                         mac[4], mac[5], af::ip_log_value(ip));
  }
}

}  // namespace

void af_commands_close() { g_closed = true; }
void af_commands_open() { g_closed = false; }

extern "C" long proc_arpfilter_write(struct file* file, const char* buffer, unsigned long count, long long*) {
  // The filter is the whole host's, as the bridge's netfilter rules are, so
  // writing takes what changing them takes; refused before anything is read
  // or logged.
  if (!ks_file_net_admin(file)) return -KS_EPERM;
  if (count > kCommandMax) return refuse(true);
  char line[kCommandMax + 1] = {};
  if (ks_copy_from_user(line, buffer, count) != 0) return -KS_EFAULT;

  unsigned int groups[kAfMacLen];
  uint8_t ip_bytes[4];
  int type;
  if (ks_sscanf(line, kCommandFormat, &groups[0], &groups[1], &groups[2], &groups[3], &groups[4], &groups[5],
                &ip_bytes[0], &ip_bytes[1], &ip_bytes[2], &ip_bytes[3], &type) < kCommandFields)
    return refuse(false);
  uint8_t mac[kAfMacLen];
  for (int i = 0; i < kAfMacLen; ++i) mac[i] = static_cast<uint8_t>(groups[i]);
  const uint32_t ip = af::ip_from_bytes(ip_bytes);
  // From the first line of a command to its last, no other writer's line.
  af::WritersLock writers(garpfilterWritersLock);
  if (g_closed) return -KS_ENODEV;
  ks_printk("parse the content:%02x:%02x:%02x:%02x:%02x:%02x, ip = 0x%08x, type = %d\n", mac[0], mac[1], mac[2],
            mac[3], mac[4], mac[5], af::ip_log_value(ip), type);

  {
    af::WriteLockBh guard(garpfilterLock);
    if (is_control_key(mac, ip_bytes))
      run_control(type);
    else
      run_binding(mac, ip, type);
  }
  return static_cast<long>(count);
}
