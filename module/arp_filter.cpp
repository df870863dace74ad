// The module's load and unload: set-up and tear-down of the table, the control
// file and the bridge hook.
#include "module/arp_filter.h"

#include "stats/arp_stats.h"
#include "base/kernel_services.h"
#include "base/lock_guard.h"
#include "hook/exempt_ports.h"
#include "table/binding_table.h"

int s_flags;
struct proc_dir_entry* proc_dir_secutiry;
struct proc_dir_entry* proc_arpfilter;
struct proc_dir_entry* proc_arpfilter_stats;

namespace {

constexpr const char* kBannerRule = "****************************************************\r\n";

// The stats file is an extra: without it (or its memory) the module works on
// and counts nothing.
void stats_file_init() {
  if (af_stats_alloc()) {
    proc_arpfilter_stats =
        ks_proc_create_data("arpfilter_stats", 0444, proc_dir_secutiry, &arp_stats_file_ops, nullptr);
    if (proc_arpfilter_stats != nullptr) return;
    af_stats_free();
  }
  ks_printk("create /proc/arp_security/arpfilter_stats fail\r\n");
}

// Its readers are gone once the entry is removed, and the hook before that.
void stats_file_deinit() {
  if (proc_arpfilter_stats != nullptr) ks_remove_proc_entry("arpfilter_stats", proc_dir_secutiry);
  proc_arpfilter_stats = nullptr;
  af_stats_free();
}

// The exempt_ports parameter into the verdict's table, or one log line saying
// what is wrong with it. Before anything is set up, so that a refused load
// leaves nothing behind.
bool exempt_ports_init() {
  int at = 0;
  switch (af::parse_exempt_ports(ks_param_exempt_ports(), &af::gexemptPorts, &at)) {
    case af::ExemptPortsFault::none:
      return true;
    case af::ExemptPortsFault::too_many:
      ks_printk("arp_filter: exempt_ports: more than %d prefixes\n", af::kMaxExemptPorts);
      break;
    case af::ExemptPortsFault::empty:
      ks_printk("arp_filter: exempt_ports: prefix %d is empty\n", at);
      break;
    case af::ExemptPortsFault::too_long:
      ks_printk("arp_filter: exempt_ports: prefix %d is longer than %d bytes\n", at, af::kMaxExemptPrefixLen);
      break;
    case af::ExemptPortsFault::bad_byte:
      ks_printk("arp_filter: exempt_ports: prefix %d holds '/', ':' or white space\n", at);
      break;
  }
  return false;
}

}  // namespace

void arpfilter_init() {
  ks_printk("\r\n");
  ks_printk("%s", kBannerRule);
  ks_printk("\t\t\t\t   arpfilter init\t\t\t\t \t\r\n");
  ks_printk("%s", kBannerRule);
  if (s_flags) {
    ks_printk("already have initialized\r\n");
    return;
  }
  ks_rwlock_init(&garpfilterLock);
  {
    // Nothing else can reach the table yet. The lock is taken all the same,
    // and with bottom halves off like every writer's, so that lockdep sees
    // one consistent use of it beside the hook's reads in softirq context.
    af::WriteLockBh guard(garpfilterLock);
    af_reset();
  }
  proc_dir_secutiry = ks_proc_mkdir("arp_security", nullptr);
  if (proc_dir_secutiry == nullptr) {
    ks_printk("create /proc/arp_security dir fail");
    return;
  }
  proc_arpfilter = ks_proc_create_data("arpfilter", 0644, proc_dir_secutiry, &arp_file_ops, nullptr);
  if (proc_arpfilter == nullptr) {
    ks_printk("create /proc/arp_security/arpfilter fail");
    ks_remove_proc_entry("arp_security", nullptr);
    proc_dir_secutiry = nullptr;
    return;
  }
  stats_file_init();
  s_flags = 1;
}

void arpfilter_deinit() {
  ks_printk("\r\n");
  ks_printk("%s", kBannerRule);
  ks_printk("\t\t\t\t  arpfilter deinit\t\t\t\t\t\r\n");
  ks_printk("%s", kBannerRule);
  if (!s_flags) {
    ks_printk("already have deinitialized\r\n");
    return;
  }
  {
    // A command may still be under way: the control file is removed below.
    // Its removal lines are printed at the end of this block.
    af::WritersLock writers(garpfilterWritersLock);
    // The hook is gone, so no verdict can run; bottom halves are kept off
    // all the same, as for every writer, or lockdep reports the lock as
    // taken both in softirq context and with softirqs on.
    af::WriteLockBh guard(garpfilterLock);
    af_remove_all();
    af_set_filter_enabled(0);
  }
  stats_file_deinit();
  ks_remove_proc_entry("arpfilter", proc_dir_secutiry);
  ks_remove_proc_entry("arp_security", nullptr);
  s_flags = 0;
  proc_dir_secutiry = nullptr;
  proc_arpfilter = nullptr;
}

extern "C" int init(void) {
  if (!exempt_ports_init()) return -KS_EINVAL;
  arpfilter_init();
  ks_nf_hook_ops_fill(&l_arpfilter, KS_NFPROTO_BRIDGE, KS_NF_BR_FORWARD, KS_NF_BR_PRI_FILTER_BRIDGED);
  const int ret = ks_nf_register_hook(&l_arpfilter);
  // A module that fails to load must leave nothing behind that names it.
  if (ret < 0) arpfilter_deinit();
  return ret;
}

extern "C" void fini(void) {
  ks_nf_unregister_hook(&l_arpfilter);
  ks_printk("arp_filter: stoped.\n");
  arpfilter_deinit();
}
