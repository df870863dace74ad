// The module's load and unload: set-up and tear-down of the table, the control
// file and the bridge hook.
#include "module/arp_filter.h"

#include "control/command.h"
#include "stats/arp_stats.h"
#include "base/kernel_services.h"
#include "base/load_options.h"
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
// and counts nothing. Nor is there one where the ends of namespaces cannot be
// watched: a namespace given a dead one's number would read its drops.
void stats_file_init() {
  if (af_stats_alloc()) {
    if (ks_watch_net_ends() == 0) {
      proc_arpfilter_stats =
          ks_proc_create_data("arpfilter_stats", 0444, proc_dir_secutiry, &arp_stats_file_ops, nullptr);
      if (proc_arpfilter_stats != nullptr) return;
      ks_unwatch_net_ends();
    }
    af_stats_free();
  }
  ks_printk("create /proc/arp_security/arpfilter_stats fail\r\n");
}

// Its readers are gone once the entry is removed, and the hook before that;
// so is every call of af_net_ended once the watch has ended.
void stats_file_deinit() {
  if (proc_arpfilter_stats != nullptr) {
    ks_remove_proc_entry("arpfilter_stats", proc_dir_secutiry);
    ks_unwatch_net_ends();
  }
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

// filter_local and allow_probes, as exempt_ports: checked before anything is
// set up.
bool load_switch_init(const char* name, const char* value, bool* out) {
  if (af::parse_load_switch(value, out)) return true;
  ks_printk("arp_filter: %s: must be 0 or 1\n", name);
  return false;
}

// The max_bindings parameter checked and the table's memory taken, or one log
// line saying why not. After the checks of the other parameters, so that a
// refused value takes nothing.
int table_init() {
  const unsigned int count = ks_param_max_bindings();
  if (count < kAfMinNodeCount || count > kAfMaxNodeCount) {
    ks_printk("arp_filter: max_bindings: %u is not between %u and %u\n", count, unsigned{kAfMinNodeCount},
              unsigned{kAfMaxNodeCount});
    return -KS_EINVAL;
  }
  if (!af_table_alloc(count)) {
    ks_printk("arp_filter: max_bindings: no memory for %u bindings (%lu bytes)\n", count, af_table_bytes(count));
    return -KS_ENOMEM;
  }
  return 0;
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
    // Nothing else can reach the table yet. The locks are taken all the same,
    // garpfilterLock with bottom halves off like every writer's, so that
    // lockdep sees one consistent use of it beside the hook's reads in
    // softirq context.
    af::WritersLock writers(garpfilterWritersLock);
    af_commands_open();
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

namespace {

// The unload's lines and its clearing of the table, under the writers' lock
// from the first line on, so that no command's line comes between them. The
// commands are closed before the table is cleared: a writer waiting for the
// lock meanwhile then fails and logs nothing, rather than change the dying
// table and log after the removal lines. False when there was nothing to
// tear down.
bool deinit_locked() AF_REQUIRES(garpfilterWritersLock) {
  ks_printk("\r\n");
  ks_printk("%s", kBannerRule);
  ks_printk("\t\t\t\t  arpfilter deinit\t\t\t\t\t\r\n");
  ks_printk("%s", kBannerRule);
  if (!s_flags) {
    ks_printk("already have deinitialized\r\n");
    return false;
  }
  af_commands_close();
  // The hook is gone, so no verdict can run; bottom halves are kept off all
  // the same, as for every writer, or lockdep reports the lock as taken both
  // in softirq context and with softirqs on. The removal lines are printed
  // when the writers' lock is released.
  af::WriteLockBh guard(garpfilterLock);
  af_remove_all();
  af_set_filter_enabled(0);
  return true;
}

// Outside the writers' lock: each removal waits for the calls still inside
// the file's operations, a writer waiting for that lock among them.
void remove_files() {
  stats_file_deinit();
  ks_remove_proc_entry("arpfilter", proc_dir_secutiry);
  ks_remove_proc_entry("arp_security", nullptr);
  s_flags = 0;
  proc_dir_secutiry = nullptr;
  proc_arpfilter = nullptr;
}

}  // namespace

void arpfilter_deinit() {
  bool loaded;
  {
    af::WritersLock writers(garpfilterWritersLock);
    loaded = deinit_locked();
  }
  if (loaded) remove_files();
}

// A namespace's drops are no reader's but the initial namespace's once it has
// ended: the write side keeps every CPU's drops out while they are changed.
extern "C" void af_net_ended(unsigned int inum) {
  af::WriteLockBh guard(garpfilterLock);
  af_stats_forget_netns(inum);
}

namespace {

// The forward point's hook, and the local-in point's with filter_local.
struct nf_hook_ops* const kHooks[] = {&l_arpfilter, &l_arpfilter_local};
int hook_count() { return af::gloadOptions.filter_local ? 2 : 1; }

}  // namespace

extern "C" int init(void) {
  if (!exempt_ports_init()) return -KS_EINVAL;
  if (!load_switch_init("filter_local", ks_param_filter_local(), &af::gloadOptions.filter_local)) return -KS_EINVAL;
  if (!load_switch_init("allow_probes", ks_param_allow_probes(), &af::gloadOptions.allow_probes)) return -KS_EINVAL;
  if (const int err = table_init()) return err;
  arpfilter_init();
  const int probes = af::gloadOptions.allow_probes ? 1 : 0;
  ks_nf_hook_ops_fill(&l_arpfilter, KS_NFPROTO_BRIDGE, KS_NF_BR_FORWARD, KS_NF_BR_PRI_FILTER_BRIDGED, probes);
  ks_nf_hook_ops_fill(&l_arpfilter_local, KS_NFPROTO_BRIDGE, KS_NF_BR_LOCAL_IN, KS_NF_BR_PRI_FILTER_BRIDGED, probes);
  const int ret = ks_nf_register_hooks(kHooks, hook_count());
  // A module that fails to load must leave nothing behind that names it.
  if (ret < 0) {
    arpfilter_deinit();
    af_table_free();
  }
  return ret;
}

extern "C" void fini(void) {
  ks_nf_unregister_hooks(kHooks, hook_count());
  bool loaded;
  {
    af::WritersLock writers(garpfilterWritersLock);
    ks_printk("arp_filter: stoped.\n");
    loaded = deinit_locked();
  }
  if (loaded) remove_files();
  // Last: with the hook and the files gone nothing can reach the table, and
  // a load whose files failed has it too.
  af_table_free();
}
