// The module's side of the host stand-in: each kernel service the core uses,
// a few lines over the host kernel, and the kernel objects the module owns.
// It is linked into the module, as platform/linux/ is into arp_filter.ko.
#include <cstdarg>

#include "base/kernel_services.h"
#include "platform/host/kernel/host_kernel.h"

// Forwards each ks_ service to its hostk counterpart, wrapping host types in structs the core
// handles only by pointer. The loader writes the parameters through an exported table, and the
// core reads them back through getters at load. It then has the hook ops filled, which picks one
// verdict per hook point, and registers them. From then on each frame enters through a hook
// function here, which looks up the linear part and calls the core's verdict. Procfs calls and
// namespace ends enter the core the same way, through the tables and the notifier below.
struct ks_rwlock {
  hostk::rwlock_t lock;
};

struct ks_mutex {
  hostk::mutex lock;
};

struct ks_proc_fops {
  hostk::file_operations fops;
};

struct ks_rwlock garpfilterLock;
struct ks_mutex garpfilterWritersLock;
struct nf_hook_ops l_arpfilter;
struct nf_hook_ops l_arpfilter_local;
// The entries are positional: open, read, llseek, write, release. single_release pairs with the
// single_open behind ks_single_open. Procfs is handed the address of the inner table, so these
// objects have to outlive their entries.
const struct ks_proc_fops arp_file_ops = {
    {proc_arpfilter_open, hostk::seq_read, hostk::seq_lseek, proc_arpfilter_write, hostk::single_release}};
const struct ks_proc_fops arp_stats_file_ops = {
    {proc_arpfilter_stats_open, hostk::seq_read, hostk::seq_lseek, nullptr, hostk::single_release}};

namespace {
// Stands for THIS_MODULE: one per image.
const char this_module = 0;
// The loader points it at the text given at load.
const char* exempt_ports = KS_EXEMPT_PORTS_DEFAULT;
const char* filter_local = KS_SWITCH_PARAM_DEFAULT;
const char* allow_probes = KS_SWITCH_PARAM_DEFAULT;
unsigned max_bindings = KS_MAX_BINDINGS_DEFAULT;

// As the Linux glue: a namespace ends with its loopback device.
void on_netdev_event(const hostk::netdev_event* e) {
  // A namespace's ports are unregistered before its loopback, and its number is free for reuse
  // only afterwards, so this is the moment to forget its drops. Ending the watch replays the event
  // for every device, so the call also comes for live namespaces, while the counters must still be
  // allocated.
  if (e->event == hostk::kNetdevUnregister && e->loopback) af_net_ended(e->netns);
}
}  // namespace

namespace {
// The hook that hands a frame to verdict, as brLocalArpFilter hands it to af_frame_verdict.
template <unsigned int verdict(const void*, const sk_buff*, const nf_hook_state*, const unsigned char*, int)>
unsigned int hook(const struct nf_hook_ops* ops, struct sk_buff* skb, const struct nf_hook_state* state) {
  // Stays 0 when the frame has no link-layer header: skb_mac_linear then returns NULL and leaves
  // the length untouched, so the verdict gets a null pointer with length 0.
  int linear_len = 0;
  const unsigned char* linear = hostk::skb_mac_linear(skb, &linear_len);
  return verdict(ops, skb, state, linear, linear_len);
}
}  // namespace

// The loader finds this array by its symbol name, hence the C linkage and the extern, without
// which a const would be local to the image. A row fills either the text pointer or the number
// pointer and leaves the other null; the null name ends the array.
extern "C" const hostk::module_param hostk_module_params[] = {{"exempt_ports", &exempt_ports, nullptr},
                                                              {"filter_local", &filter_local, nullptr},
                                                              {"allow_probes", &allow_probes, nullptr},
                                                              {"max_bindings", nullptr, &max_bindings},
                                                              {nullptr, nullptr, nullptr}};

extern "C" {

void ks_printk(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  hostk::vprintk(fmt, args);
  va_end(args);
}

void ks_assert_fail(const char* expr, const char* file, int line) { hostk::bug(expr, file, line); }

// The lock's own implementation is outside the analysis it serves.
void ks_rwlock_init(struct ks_rwlock* lock) { lock->lock.init(); }
void ks_read_lock(struct ks_rwlock* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.read_lock(); }
void ks_read_unlock(struct ks_rwlock* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.read_unlock(); }
// A thread keeps its CPU, as a hook does with preemption off: the same lock.
void ks_hook_read_lock(struct ks_rwlock* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.read_lock(); }
void ks_hook_read_unlock(struct ks_rwlock* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.read_unlock(); }
// A plain write lock is enough: the host has no bottom halves that could run a verdict on the
// writer's CPU.
void ks_write_lock_bh(struct ks_rwlock* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.write_lock(); }
void ks_write_unlock_bh(struct ks_rwlock* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.write_unlock(); }

void ks_rwlock_assert_held(struct ks_rwlock* lock) {
  // The file and line reported are this check's own, not those of the caller that lacked the lock.
  if (!lock->lock.held_by_current()) hostk::bug("garpfilterLock not held", __FILE__, __LINE__);
}

void ks_rwlock_assert_write_held(struct ks_rwlock* lock) {
  if (!lock->lock.write_held_by_current()) hostk::bug("garpfilterLock not held for writing", __FILE__, __LINE__);
}

// May sleep, so it has to be taken before garpfilterLock, never while holding it; the host reports
// the wrong order as a bug.
void ks_mutex_lock(struct ks_mutex* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.lock(); }
void ks_mutex_unlock(struct ks_mutex* lock) AF_NO_THREAD_SAFETY_ANALYSIS { lock->lock.unlock(); }
void ks_mutex_assert_held(struct ks_mutex* lock) {
  if (!lock->lock.held_by_current()) hostk::bug("garpfilterWritersLock not held", __FILE__, __LINE__);
}

// Returns the number of bytes not copied, so 0 is success.
unsigned long ks_copy_from_user(void* to, const char* from, unsigned long n) {
  return hostk::copy_from_user(to, from, n);
}

int ks_sscanf(const char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = hostk::vsscanf(buf, fmt, args);
  va_end(args);
  return n;
}

// Judges the task that opened the file, not the one now writing; with a null file it judges the
// calling task.
int ks_file_net_admin(const struct file* file) { return hostk::file_opener_net_admin(file); }

int ks_watch_net_ends(void) { return hostk::register_netdevice_notifier(on_netdev_event); }
void ks_unwatch_net_ends(void) { hostk::unregister_netdevice_notifier(on_netdev_event); }

struct proc_dir_entry* ks_proc_mkdir(const char* name, struct proc_dir_entry* parent) {
  return hostk::proc_mkdir(name, parent);
}

struct proc_dir_entry* ks_proc_create_data(const char* name, unsigned short mode, struct proc_dir_entry* parent,
                                           const struct ks_proc_fops* fops, void* data) {
  // The host gets the inner table, not the wrapper.
  return hostk::proc_create_data(name, mode, parent, &fops->fops, data);
}

void ks_remove_proc_entry(const char* name, struct proc_dir_entry* parent) { hostk::remove_proc_entry(name, parent); }

int ks_single_open(struct file* file, int (*show)(struct seq_file*, void*), void* data) {
  return hostk::single_open(file, show, data);
}

void* ks_seq_private(struct seq_file* seq) { return hostk::seq_private(seq); }

unsigned int ks_current_net_inum(void) { return hostk::current_net_inum(); }
int ks_current_net_is_initial(void) { return hostk::current_net_inum() == hostk::kInitNetInum ? 1 : 0; }

void ks_seq_printf(struct seq_file* seq, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  hostk::seq_vprintf(seq, fmt, args);
  va_end(args);
}

void* ks_alloc_percpu(unsigned long size, unsigned long align) { return hostk::alloc_percpu(size, align); }
void ks_free_percpu(void* base) { hostk::free_percpu(base); }
void* ks_this_cpu_ptr(void* base) { return hostk::this_cpu_ptr(base); }
// One atomic add: the host's reader loads the counters of other threads' CPUs.
void ks_this_cpu_inc_u64(void* base, unsigned long offset) {
  // The offset counts bytes from the start of this CPU's copy, hence the char pointer. Relaxed
  // order suffices because the count publishes no other data.
  __atomic_fetch_add(reinterpret_cast<uint64_t*>(static_cast<char*>(hostk::this_cpu_ptr(base)) + offset), 1,
                     __ATOMIC_RELAXED);
}
// A walk starts from -1, which gives CPU 0, and ends on -1: with 16 possible CPUs, 14 gives 15 and
// 15 gives -1.
int ks_next_possible_cpu(int cpu) { return cpu + 1 < hostk::nr_cpu_ids() ? cpu + 1 : -1; }
void* ks_per_cpu_ptr(void* base, int cpu) { return hostk::per_cpu_ptr(base, cpu); }
void ks_local_bh_disable(void) { hostk::local_bh_disable(); }
void ks_local_bh_enable(void) { hostk::local_bh_enable(); }
int ks_bh_disabled(void) { return hostk::in_softirq() ? 1 : 0; }
// The host's ticks are nanoseconds.
unsigned long long ks_clock_ticks(void) { return hostk::ktime_get_ns(); }
// Has to agree with the clock above and the conversion below: one tick is one nanosecond, so a
// second is 1000000000 ticks and converting changes nothing.
const unsigned int ks_clock_ticks_per_s = 1000000000;
unsigned long long ks_clock_ticks_to_ns(unsigned long long ticks) { return ticks; }

const char* ks_param_exempt_ports(void) { return exempt_ports; }
const char* ks_param_filter_local(void) { return filter_local; }
const char* ks_param_allow_probes(void) { return allow_probes; }
unsigned int ks_param_max_bindings(void) { return max_bindings; }

void* ks_vzalloc(unsigned long size) { return hostk::vzalloc(size); }
void ks_vfree(void* addr) { hostk::vfree(addr); }

void ks_nf_hook_ops_fill(struct nf_hook_ops* ops, int pf, unsigned int hooknum, int priority, int probes) {
  // Every hook number other than local-in gets the forward verdicts. With probes 1 and local-in,
  // for example, the hook becomes the one around af_local_probe_frame_verdict. Choosing here
  // spares each frame a test of the load options.
  const bool local = hooknum == KS_NF_BR_LOCAL_IN;
  if (probes != 0)
    ops->hook = local ? hook<af_local_probe_frame_verdict> : hook<af_probe_frame_verdict>;
  else
    ops->hook = local ? hook<af_local_frame_verdict> : brLocalArpFilter;
  ops->owner = &this_module;
  ops->pf = pf;
  ops->hooknum = hooknum;
  ops->priority = priority;
}

// As the kernel's nf_register_hooks: all or none.
int ks_nf_register_hooks(struct nf_hook_ops* const* ops, int n) {
  for (int i = 0; i < n; ++i) {
    const int err = hostk::nf_register_hook(ops[i]);
    // On a failure only the hooks before this one are taken back. If ops[1] fails, i is 1 and the
    // loop unregisters ops[0] alone; if ops[0] fails, it does nothing.
    if (err == 0) continue;
    while (i-- > 0) hostk::nf_unregister_hook(ops[i]);
    return err;
  }
  return 0;
}
// Waits for running callers, so no verdict is still reading the table once this returns; unload
// relies on that before freeing it. n has to be the count that was registered.
void ks_nf_unregister_hooks(struct nf_hook_ops* const* ops, int n) {
  for (int i = 0; i < n; ++i) hostk::nf_unregister_hook(ops[i]);
}

unsigned int brLocalArpFilter(const struct nf_hook_ops* ops, struct sk_buff* skb, const struct nf_hook_state* state) {
  int linear_len = 0;
  const unsigned char* linear = hostk::skb_mac_linear(skb, &linear_len);
  return af_frame_verdict(ops, skb, state, linear, linear_len);
}

const char* ks_hook_state_in_name(const struct nf_hook_state* state) { return hostk::hook_state_in_name(state); }
unsigned int ks_hook_state_in_net_inum(const struct nf_hook_state* state) {
  return hostk::hook_state_in_net_inum(state);
}
const void* ks_skb_mac_header_pointer(const struct sk_buff* skb, int offset, int len, void* buffer) {
  // The result may point into the frame or at buffer, so buffer needs room for len bytes and must
  // live as long as the pointer is used.
  return hostk::skb_header_pointer_mac(skb, offset, len, buffer);
}

}  // extern "C"
