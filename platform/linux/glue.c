// SPDX-License-Identifier: GPL-2.0
/*
 * The module's side of a real kernel: each kernel service the C++ core uses,
 * a few lines per facility, and the kernel objects the module owns (the lock,
 * the hook registration, the control file's operations). Every difference
 * between kernel versions is settled here, on LINUX_VERSION_CODE.
 *
 * sparse (make C=2) and W=1 find nothing here (tools/check-sparse).
 * checkpatch's warnings that stay: "LINUX_VERSION_CODE should be avoided" and
 * "place the constant on the right side" on the same #if lines (one source
 * builds for every kernel from 4.1 on, and both sides are constants), and
 * "struct proc_ops / file_operations should normally be const" on
 * ks_proc_fops' member (every ks_proc_fops is const).
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/init.h>
#include <linux/bug.h>
#include <linux/printk.h>
#include <linux/spinlock.h>
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_bridge.h>
#include <linux/percpu.h>
#include <linux/vmalloc.h>
#include <linux/cpumask.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/math64.h>
#include <linux/interrupt.h>
#include <linux/nsproxy.h>
#include <linux/sched.h>
#include <net/net_namespace.h>

/* garpfilterLock is defined here as per-CPU storage. */
#define KS_LOCK_PER_CPU
#include "base/kernel_services.h"
/* The stats' size and alignment, for their static per-CPU area (Kbuild). */
#include "core/stats_area.h"

/*
 * module_init aliases init_module to a function of this file, so the core's
 * entries are called from here.
 */
static int __init arpfilter_module_init(void)
{
	return init();
}

static void __exit arpfilter_module_exit(void)
{
	fini();
}

module_init(arpfilter_module_init);
module_exit(arpfilter_module_exit);

MODULE_DESCRIPTION("bridge arp filter");
MODULE_VERSION(AF_MODULE_VERSION);

/*
 * The ports the verdict leaves alone, read once at load: the core checks the
 * text before it sets anything up. charp's operations are exported to every
 * module, licence or not (on 4.1 too); the kernel keeps the text, and frees
 * it at unload.
 */
static char *exempt_ports = KS_EXEMPT_PORTS_DEFAULT;
module_param(exempt_ports, charp, 0444);
MODULE_PARM_DESC(exempt_ports, "comma-separated name prefixes of the ports whose ARP is never filtered (default "
		 KS_EXEMPT_PORTS_DEFAULT ")");

const char *ks_param_exempt_ports(void)
{
	return exempt_ports;
}

/* The verdict's switches, as exempt_ports: the core takes "0" or "1" only. */
static char *filter_local = KS_SWITCH_PARAM_DEFAULT;
module_param(filter_local, charp, 0444);
MODULE_PARM_DESC(filter_local, "1: judge the ARP the bridge delivers to this device too (default 0)");

static char *allow_probes = KS_SWITCH_PARAM_DEFAULT;
module_param(allow_probes, charp, 0444);
MODULE_PARM_DESC(allow_probes, "1: pass address probes (requests from 0.0.0.0) unbound, drop replies from 0.0.0.0 "
		 "and group senders (default 0)");

const char *ks_param_filter_local(void)
{
	return filter_local;
}

const char *ks_param_allow_probes(void)
{
	return allow_probes;
}

/*
 * The table's capacity, read once at load. uint's operations are exported to
 * every module (on 4.1 too), and the kernel's own parsing refuses a value
 * that is no unsigned number before the module's init runs.
 */
static unsigned int max_bindings = KS_MAX_BINDINGS_DEFAULT;
module_param(max_bindings, uint, 0444);
MODULE_PARM_DESC(max_bindings, "the most bindings the table holds, 1 to 16384 (default 50)");

unsigned int ks_param_max_bindings(void)
{
	return max_bindings;
}
/*
 * Lockdep's maps exist wherever DEBUG_LOCK_ALLOC is set (PROVE_LOCKING and
 * LOCK_STAT select it), and the module then annotates its lock through
 * lockdep's GPL-only exports: one condition for those calls and the licence
 * they need, so that every configuration builds.
 */
#ifdef CONFIG_DEBUG_LOCK_ALLOC
#define AF_LOCKDEP 1
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0) || defined(AF_LOCKDEP)
/*
 * From 4.13 the hook is registered per namespace through a GPL-only export,
 * and from 5.12 modpost refuses a module without a licence. With lockdep, a
 * module without a licence would also taint the kernel, which switches lock
 * checking off. Elsewhere no GPL-only export may be used (the build checks
 * it: check-licence.sh).
 */
#define AF_LICENSED 1
MODULE_LICENSE("GPL");
#endif
/*
 * Without a licence the per-CPU allocator is out of reach (GPL-only on 4.1),
 * and the stats take a static per-CPU area. AF_SHIPPED_PATHS=1 (the tests, on
 * the kernels that check locks, memory and races) takes it there too.
 */
#if !defined(AF_LICENSED) || defined(AF_SHIPPED_PATHS)
#define AF_STATIC_PERCPU 1
#endif

/* ---- Kernel log ---------------------------------------------------------- */

/* vprintk reads a KERN_* prefix of the text as the message's level. */
void ks_printk(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void ks_assert_fail(const char *expr, const char *file, int line)
{
	WARN(1, "arp_filter: assertion failed: %s at %s:%d\n", expr, file, line);
}

/* ---- The reader-writer spin lock -----------------------------------------
 *
 * A reader lock per CPU: a reader takes the read side of its own CPU's lock
 * only, so readers on different CPUs write no shared cache line; a writer
 * takes the write side of every possible CPU's lock, always in CPU order, so
 * it excludes every reader and two writers cannot deadlock. The members are
 * arch-level locks, held with preemption off, so no holder is ever preempted
 * by a task that then spins on the same lock. Lockdep sees the whole as one
 * rwlock, through its one map, taken and released by these wrappers with the
 * annotations the kernel's rwlock_t uses: one class, no recursion, whatever
 * the number of CPUs.
 *
 * PREEMPT_RT builds no arch-level rwlock. There a spin lock per CPU shares as
 * well: softirqs run in threads, never inside a section with preemption off,
 * so two readers never meet on one CPU. Elsewhere a verdict in a softirq can
 * interrupt a listing on its CPU, and the two must share that CPU's lock.
 */
#if IS_ENABLED(CONFIG_PREEMPT_RT)
typedef arch_spinlock_t ks_cpu_lock_t;
#define KS_CPU_LOCK_UNLOCKED ((arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED)
#define ks_cpu_read_lock(l) arch_spin_lock(l)
#define ks_cpu_read_unlock(l) arch_spin_unlock(l)
#define ks_cpu_write_lock(l) arch_spin_lock(l)
#define ks_cpu_write_unlock(l) arch_spin_unlock(l)
#else
typedef arch_rwlock_t ks_cpu_lock_t;
#define KS_CPU_LOCK_UNLOCKED ((arch_rwlock_t)__ARCH_RW_LOCK_UNLOCKED)
#define ks_cpu_read_lock(l) arch_read_lock(l)
#define ks_cpu_read_unlock(l) arch_read_unlock(l)
#define ks_cpu_write_lock(l) arch_write_lock(l)
#define ks_cpu_write_unlock(l) arch_write_unlock(l)
#endif

/*
 * garpfilterLock is itself static per-CPU storage (the dynamic allocator is
 * GPL-only on 4.1): the core only hands its address back, and a CPU's member
 * is that address plus the CPU's offset, with no pointer to load first.
 * Lockdep's one map for all the members stands beside it. (Declared first
 * for sparse, which wants every global declared before it is defined.)
 */
struct ks_rwlock {
	ks_cpu_lock_t cpu_lock;
};

DECLARE_PER_CPU(struct ks_rwlock, garpfilterLock);
DEFINE_PER_CPU(struct ks_rwlock, garpfilterLock);

#define ks_percpu(lock) ((struct ks_rwlock __percpu __force *)(lock))

#ifdef AF_LOCKDEP
static struct ks_lock_dep {
	struct lockdep_map dep_map;
} arpfilter_lock_dep;
static struct lock_class_key arpfilter_lock_key;
#define ks_lockdep_init() \
	lockdep_init_map(&arpfilter_lock_dep.dep_map, "garpfilterLock", &arpfilter_lock_key, 0)
#define ks_lockdep_acquire_read() rwlock_acquire_read(&arpfilter_lock_dep.dep_map, 0, 0, _RET_IP_)
#define ks_lockdep_acquire() rwlock_acquire(&arpfilter_lock_dep.dep_map, 0, 0, _RET_IP_)
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#define ks_lockdep_release() rwlock_release(&arpfilter_lock_dep.dep_map, _RET_IP_)
#else
#define ks_lockdep_release() rwlock_release(&arpfilter_lock_dep.dep_map, 1, _RET_IP_)
#endif
#else
#define ks_lockdep_init() do { } while (0)
#define ks_lockdep_acquire_read() do { } while (0)
#define ks_lockdep_acquire() do { } while (0)
#define ks_lockdep_release() do { } while (0)
#endif

void ks_rwlock_init(struct ks_rwlock *lock)
{
	int cpu;

	ks_lockdep_init();
	for_each_possible_cpu(cpu)
		per_cpu_ptr(ks_percpu(lock), cpu)->cpu_lock = KS_CPU_LOCK_UNLOCKED;
}

/*
 * The arch-level locks count no lock context for sparse: the wrappers count
 * it, so that sparse checks their callers. Preemption is off from the lock to
 * the unlock on every kernel, so the unlock finds the same CPU's lock and the
 * raw per-CPU address serves (this_cpu_ptr's own check costs a call on
 * kernels with DEBUG_PREEMPT). A hook mostly runs with bottom halves off,
 * which keeps preemption off already, but not on PREEMPT_RT (a softirq is a
 * preemptible thread) nor where some kernels' nf_reinject calls it with them
 * on: a verdict that moved to another CPU would unlock that CPU's lock.
 */
noinline void ks_hook_read_lock(struct ks_rwlock *lock) __acquires(lock)
{
	preempt_disable();
	ks_lockdep_acquire_read();
	ks_cpu_read_lock(&raw_cpu_ptr(ks_percpu(lock))->cpu_lock);
	__acquire(lock);
}

noinline void ks_hook_read_unlock(struct ks_rwlock *lock) __releases(lock)
{
	ks_lockdep_release();
	ks_cpu_read_unlock(&raw_cpu_ptr(ks_percpu(lock))->cpu_lock);
	preempt_enable();
	__release(lock);
}

/*
 * The listing's read side is the verdict's, called: gcc folds two identical
 * functions into one and a jump to it, which the verdict could be the one to
 * pay.
 */
void ks_read_lock(struct ks_rwlock *lock) __acquires(lock)
{
	ks_hook_read_lock(lock);
}

void ks_read_unlock(struct ks_rwlock *lock) __releases(lock)
{
	ks_hook_read_unlock(lock);
}

void ks_write_lock_bh(struct ks_rwlock *lock) __acquires(lock)
{
	int cpu;

	local_bh_disable();
	preempt_disable();
	ks_lockdep_acquire();
	for_each_possible_cpu(cpu)
		ks_cpu_write_lock(&per_cpu_ptr(ks_percpu(lock), cpu)->cpu_lock);
	__acquire(lock);
}

void ks_write_unlock_bh(struct ks_rwlock *lock) __releases(lock)
{
	int cpu;

	ks_lockdep_release();
	for_each_possible_cpu(cpu)
		ks_cpu_write_unlock(&per_cpu_ptr(ks_percpu(lock), cpu)->cpu_lock);
	preempt_enable();
	local_bh_enable();
	__release(lock);
}

/* Both checks need lockdep; without it they compile to nothing. */
#ifdef AF_LOCKDEP
void ks_rwlock_assert_held(struct ks_rwlock *lock)
{
	lockdep_assert_held(&arpfilter_lock_dep);
}

void ks_rwlock_assert_write_held(struct ks_rwlock *lock)
{
#if defined(lockdep_assert_held_write)
	lockdep_assert_held_write(&arpfilter_lock_dep);
#elif defined(lockdep_assert_held_exclusive)
	lockdep_assert_held_exclusive(&arpfilter_lock_dep);
#else
	lockdep_assert_held(&arpfilter_lock_dep);
#endif
}
#else
void ks_rwlock_assert_held(struct ks_rwlock *lock)
{
}

void ks_rwlock_assert_write_held(struct ks_rwlock *lock)
{
}
#endif

/* ---- The writers' lock ----------------------------------------------------
 *
 * A plain mutex, statically initialised: lockdep sees it taken before
 * garpfilterLock by every writer.
 */
struct ks_mutex {
	struct mutex mutex;
};

struct ks_mutex garpfilterWritersLock = {
	.mutex = __MUTEX_INITIALIZER(garpfilterWritersLock.mutex),
};

void ks_mutex_lock(struct ks_mutex *lock)
{
	mutex_lock(&lock->mutex);
}

void ks_mutex_unlock(struct ks_mutex *lock)
{
	mutex_unlock(&lock->mutex);
}

#ifdef AF_LOCKDEP
void ks_mutex_assert_held(struct ks_mutex *lock)
{
	lockdep_assert_held(&lock->mutex);
}
#else
void ks_mutex_assert_held(struct ks_mutex *lock)
{
}
#endif

/* ---- User memory and the kernel's scanner -------------------------------- */

unsigned long ks_copy_from_user(void *to, const char *from, unsigned long n)
{
	return copy_from_user(to, (const char __user __force *)from, n);
}

int ks_sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int n;

	va_start(args, fmt);
	n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}

/* ---- Who may change the filter --------------------------------------------- */

/*
 * init_net's user namespace is the initial one: named through init_net, since
 * init_user_ns is a GPL-only export on 4.1 and a device's module declares no
 * licence. file_ns_capable judges file->f_cred, the opener's credentials.
 */
int ks_file_net_admin(const struct file *file)
{
	return file_ns_capable(file, init_net.user_ns, CAP_NET_ADMIN);
}

/* ---- The calling task's network namespace --------------------------------- */

/* A task in a system call has its nsproxy (only an exiting one loses it). */
unsigned int ks_current_net_inum(void)
{
	return current->nsproxy->net_ns->ns.inum;
}

int ks_current_net_is_initial(void)
{
	return net_eq(current->nsproxy->net_ns, &init_net);
}

/* ---- The end of a network namespace ---------------------------------------
 *
 * A namespace ends by unregistering all its devices in one batch, its
 * loopback last (default_device_exit_batch, 4.1 and 6.1 alike): the batch's
 * devices are closed and unlisted, their backlogs flushed and a grace period
 * passed (synchronize_net) before the first NETDEV_UNREGISTER is sent, so at
 * the loopback's no frame of the namespace is in the hook and none can reach
 * it. Its inode number is freed later still, by net_ns_ops' exit (a pernet
 * subsystem, whose exits run after every device's), so no namespace made
 * meanwhile has it. A notifier is what a module without a licence has on
 * 4.1 (register_pernet_subsys and __put_net are GPL-only there); where the
 * module is licensed its pernet exit would serve as well, but one way on
 * every kernel is one way to test. net_cookie, never reused, is younger than
 * 4.1, and readers know their namespace by its inode number.
 */
static int arpfilter_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event == NETDEV_UNREGISTER && dev == dev_net(dev)->loopback_dev)
		af_net_ended(dev_net(dev)->ns.inum);
	return NOTIFY_DONE;
}

static struct notifier_block arpfilter_netdev_notifier = {
	.notifier_call = arpfilter_netdev_event,
};

int ks_watch_net_ends(void)
{
	return register_netdevice_notifier(&arpfilter_netdev_notifier);
}

/* Sends NETDEV_UNREGISTER of every device there is, every loopback's too. */
void ks_unwatch_net_ends(void)
{
	unregister_netdevice_notifier(&arpfilter_netdev_notifier);
}

/* ---- procfs and sequence files ------------------------------------------- */

/*
 * The kernel's prototype, __user included: the core keeps the buffer's address
 * only to hand it back to ks_copy_from_user.
 */
static ssize_t arpfilter_proc_write(struct file *file, const char __user *buffer,
				    size_t count, loff_t *pos)
{
	return proc_arpfilter_write(file, (const char __force *)buffer, count, pos);
}

/*
 * Both files seek as every sequence file does (seq_lseek), so that a reader
 * that seeks back over what it read past, as head(1) does, gets no ESPIPE:
 * on current kernels (6.1 among them) a proc file without one cannot seek.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
struct ks_proc_fops {
	struct proc_ops ops;
};

const struct ks_proc_fops arp_file_ops = {
	.ops = {
		.proc_open = proc_arpfilter_open,
		.proc_read = seq_read,
		.proc_lseek = seq_lseek,
		.proc_write = arpfilter_proc_write,
		.proc_release = single_release,
	},
};

const struct ks_proc_fops arp_stats_file_ops = {
	.ops = {
		.proc_open = proc_arpfilter_stats_open,
		.proc_read = seq_read,
		.proc_lseek = seq_lseek,
		.proc_release = single_release,
	},
};
#else
struct ks_proc_fops {
	struct file_operations ops;
};

const struct ks_proc_fops arp_file_ops = {
	.ops = {
		.open = proc_arpfilter_open,
		.read = seq_read,
		.llseek = seq_lseek,
		.write = arpfilter_proc_write,
		.release = single_release,
	},
};

const struct ks_proc_fops arp_stats_file_ops = {
	.ops = {
		.open = proc_arpfilter_stats_open,
		.read = seq_read,
		.llseek = seq_lseek,
		.release = single_release,
	},
};
#endif

struct proc_dir_entry *ks_proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir(name, parent);
}

struct proc_dir_entry *ks_proc_create_data(const char *name, unsigned short mode,
					   struct proc_dir_entry *parent,
					   const struct ks_proc_fops *fops, void *data)
{
	return proc_create_data(name, mode, parent, &fops->ops, data);
}

void ks_remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	remove_proc_entry(name, parent);
}

int ks_single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	return single_open(file, show, data);
}

void *ks_seq_private(struct seq_file *seq)
{
	return seq->private;
}

void ks_seq_printf(struct seq_file *seq, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf(seq, fmt, args);
	va_end(args);
}

/* ---- The table's memory --------------------------------------------------- */

/*
 * vzalloc's allocation, by __vmalloc: both are plain exports from 4.1 on
 * (kvmalloc is younger), and only __vmalloc takes __GFP_NOWARN, so that a
 * failed load logs the module's one line and no allocation warning. From 5.8
 * it takes no page protection.
 */
void *ks_vzalloc(unsigned long size)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 8, 0)
	return __vmalloc(size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
#else
	return __vmalloc(size, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO | __GFP_NOWARN, PAGE_KERNEL);
#endif
}

void ks_vfree(void *addr)
{
	vfree(addr);
}

/* ---- Per-CPU storage, bottom halves and the clock ------------------------- */

/*
 * The same calls from 4.1 on. The core holds the per-CPU base as a plain
 * pointer; only these casts give it back its address space.
 */

#ifndef AF_STATIC_PERCPU
void *ks_alloc_percpu(unsigned long size, unsigned long align)
{
	return (void __force *)__alloc_percpu(size, align);
}

void ks_free_percpu(void *base)
{
	free_percpu((void __percpu __force *)base);
}
#else
/*
 * A static area, which the module loader takes from its reserve for modules'
 * per-CPU data: small (8 KB on 4.1) and shared by every module, so it is
 * exactly the stats' size and alignment, which the build reads from the
 * stats' own type (core/stats_area.h, made from stats/arp_stats.cpp).
 */
struct ks_percpu_area {
	unsigned char bytes[AF_STATS_AREA_SIZE];
} __aligned(AF_STATS_AREA_ALIGN);
static DEFINE_PER_CPU(struct ks_percpu_area, ks_stats_area);

void *ks_alloc_percpu(unsigned long size, unsigned long align)
{
	int cpu;

	BUILD_BUG_ON(sizeof(struct ks_percpu_area) != AF_STATS_AREA_SIZE);
	BUILD_BUG_ON(__alignof__(struct ks_percpu_area) != AF_STATS_AREA_ALIGN);
	if (size > sizeof(struct ks_percpu_area) || align > __alignof__(struct ks_percpu_area))
		return NULL;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(&ks_stats_area, cpu), 0, size);
	return (void __force *)&ks_stats_area;
}

void ks_free_percpu(void *base)
{
}
#endif

void *ks_this_cpu_ptr(void *base)
{
	return this_cpu_ptr((char __percpu __force *)base);
}

void ks_this_cpu_inc_u64(void *base, unsigned long offset)
{
	this_cpu_inc(*(u64 __percpu __force *)((char __percpu __force *)base + offset));
}

int ks_next_possible_cpu(int cpu)
{
	cpu = cpumask_next(cpu, cpu_possible_mask);
	return (unsigned int)cpu < (unsigned int)nr_cpu_ids ? cpu : -1;
}

void *ks_per_cpu_ptr(void *base, int cpu)
{
	return per_cpu_ptr((char __percpu __force *)base, cpu);
}

void ks_local_bh_disable(void)
{
	local_bh_disable();
}

void ks_local_bh_enable(void)
{
	local_bh_enable();
}

int ks_bh_disabled(void)
{
	return in_softirq();
}

/* ktime_get is GPL-only on 4.1; jiffies are not. */
unsigned long long ks_clock_ticks(void)
{
	return get_jiffies_64();
}

const unsigned int ks_clock_ticks_per_s = HZ;

unsigned long long ks_clock_ticks_to_ns(unsigned long long ticks)
{
	u32 rem;
	u64 seconds = div_u64_rem(ticks, HZ, &rem);

	return seconds * NSEC_PER_SEC + div_u64((u64)rem * NSEC_PER_SEC, HZ);
}

/* ---- Netfilter ------------------------------------------------------------ */

struct nf_hook_ops l_arpfilter;
struct nf_hook_ops l_arpfilter_local;

/*
 * The hook hands the core, in one step, the frame's bytes from the link-layer
 * header to the end of its linear part; the core reads anything beyond through
 * ks_skb_mac_header_pointer. On the forward path the link-layer header lies
 * in the linear part, before skb->data.
 */
typedef unsigned int af_verdict_fn(const void *hook_arg, const struct sk_buff *skb,
				   const struct nf_hook_state *state, const unsigned char *linear, int linear_len);

static __always_inline unsigned int arpfilter_verdict(af_verdict_fn *verdict, const void *hook_arg,
						      const struct sk_buff *skb,
						      const struct nf_hook_state *state)
{
	const unsigned char *mac = NULL;
	int linear_len = 0;

	if (skb_mac_header_was_set(skb)) {
		mac = skb_mac_header(skb);
		linear_len = skb_tail_pointer(skb) - mac;
	}
	return verdict(hook_arg, skb, state, mac, linear_len);
}

/*
 * One hook function for each verdict: the forward point's and the local-in
 * point's, each with and without allow_probes. The bridge runs its local-in
 * hooks with the same arguments as its forward ones (4.1 to 6.12): in is the
 * port the frame came in on, skb->dev already the bridge, and the link-layer
 * header still in the linear part.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 4, 0)
/* From 4.4 a hook is given the registration's priv, which the verdict ignores. */
#define AF_HOOK(name, verdict)								\
	static unsigned int name(void *priv, struct sk_buff *skb,			\
				 const struct nf_hook_state *state)			\
	{										\
		return arpfilter_verdict(verdict, priv, skb, state);			\
	}
AF_HOOK(arpfilter_hook, af_frame_verdict)
#define AF_FORWARD_HOOK arpfilter_hook
#else
#define AF_HOOK(name, verdict)								\
	static unsigned int name(const struct nf_hook_ops *ops, struct sk_buff *skb,	\
				 const struct nf_hook_state *state)			\
	{										\
		return arpfilter_verdict(verdict, ops, skb, state);			\
	}
unsigned int brLocalArpFilter(const struct nf_hook_ops *ops, struct sk_buff *skb,
			      const struct nf_hook_state *state)
{
	return arpfilter_verdict(af_frame_verdict, ops, skb, state);
}
#define AF_FORWARD_HOOK brLocalArpFilter
#endif
AF_HOOK(arpfilter_local_hook, af_local_frame_verdict)
AF_HOOK(arpfilter_probe_hook, af_probe_frame_verdict)
AF_HOOK(arpfilter_local_probe_hook, af_local_probe_frame_verdict)

void ks_nf_hook_ops_fill(struct nf_hook_ops *ops, int pf, unsigned int hooknum, int priority, int probes)
{
	bool local = hooknum == NF_BR_LOCAL_IN;

	if (probes)
		ops->hook = local ? arpfilter_local_probe_hook : arpfilter_probe_hook;
	else
		ops->hook = local ? arpfilter_local_hook : AF_FORWARD_HOOK;
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 6, 0)
	ops->owner = THIS_MODULE;
#endif
	ops->pf = pf;
	ops->hooknum = hooknum;
	ops->priority = priority;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 13, 0)
/*
 * Hooks are per network namespace (since 4.3; until 4.13 nf_register_hook
 * still did the following itself): register in every namespace, those that
 * exist and those made later, so that every bridge is filtered as by the
 * global hooks of 4.1.
 */
static struct nf_hook_ops *const *arpfilter_net_hooks;
static int arpfilter_net_hook_count;

static int __net_init arpfilter_net_init(struct net *net)
{
	int i, ret = 0;

	for (i = 0; i < arpfilter_net_hook_count && ret == 0; ++i)
		ret = nf_register_net_hook(net, arpfilter_net_hooks[i]);
	if (ret < 0)
		for (--i; i-- > 0;)
			nf_unregister_net_hook(net, arpfilter_net_hooks[i]);
	return ret;
}

static void __net_exit arpfilter_net_exit(struct net *net)
{
	int i;

	for (i = 0; i < arpfilter_net_hook_count; ++i)
		nf_unregister_net_hook(net, arpfilter_net_hooks[i]);
}

static struct pernet_operations arpfilter_net_ops = {
	.init = arpfilter_net_init,
	.exit = arpfilter_net_exit,
};

/*
 * When a namespace fails after others took the hooks, those have them taken
 * away again, and a verdict may still run there: wait for it, as the caller
 * frees what the verdict uses.
 */
int ks_nf_register_hooks(struct nf_hook_ops *const *ops, int n)
{
	int ret;

	arpfilter_net_hooks = ops;
	arpfilter_net_hook_count = n;
	ret = register_pernet_subsys(&arpfilter_net_ops);
	if (ret < 0)
		synchronize_net();
	return ret;
}

/*
 * The entries of each namespace are freed after a grace period: wait for it,
 * so that no verdict is still running when this returns.
 */
void ks_nf_unregister_hooks(struct nf_hook_ops *const *ops, int n)
{
	unregister_pernet_subsys(&arpfilter_net_ops);
	synchronize_net();
}
#else
/* nf_register_hooks wants the registrations side by side: one at a time. */
int ks_nf_register_hooks(struct nf_hook_ops *const *ops, int n)
{
	int i, ret = 0;

	for (i = 0; i < n && ret == 0; ++i)
		ret = nf_register_hook(ops[i]);
	if (ret < 0)
		for (--i; i-- > 0;)
			nf_unregister_hook(ops[i]);
	return ret;
}

void ks_nf_unregister_hooks(struct nf_hook_ops *const *ops, int n)
{
	int i;

	for (i = 0; i < n; ++i)
		nf_unregister_hook(ops[i]);
}
#endif

/* ---- The frame a hook is given -------------------------------------------- */

const char *ks_hook_state_in_name(const struct nf_hook_state *state)
{
	return state->in ? state->in->name : NULL;
}

unsigned int ks_hook_state_in_net_inum(const struct nf_hook_state *state)
{
	return state->in ? dev_net(state->in)->ns.inum : 0;
}

/*
 * skb_header_pointer counts from skb->data, which on the forward path lies
 * behind the link-layer header; the frame runs from the link-layer header to
 * skb->data + skb->len. (skb_mac_offset, which says the same, is younger
 * than 4.1.)
 */
const void *ks_skb_mac_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	long long start, frame_len;

	if (!skb_mac_header_was_set(skb) || offset < 0 || len < 0)
		return NULL;
	start = skb_mac_header(skb) - skb->data;
	frame_len = (long long)skb->len - start;
	if ((long long)offset + len > frame_len)
		return NULL;
	return skb_header_pointer(skb, (int)(start + offset), len, buffer);
}

/* The core's numbers are the kernel's. */
static inline void __maybe_unused ks_check_numbers(void)
{
	BUILD_BUG_ON((int)KS_NF_ACCEPT != (int)NF_ACCEPT);
	BUILD_BUG_ON((int)KS_NF_DROP != (int)NF_DROP);
	BUILD_BUG_ON((int)KS_NFPROTO_BRIDGE != (int)NFPROTO_BRIDGE);
	BUILD_BUG_ON((int)KS_NF_BR_FORWARD != (int)NF_BR_FORWARD);
	BUILD_BUG_ON((int)KS_NF_BR_LOCAL_IN != (int)NF_BR_LOCAL_IN);
	BUILD_BUG_ON((int)KS_NF_BR_PRI_FILTER_BRIDGED != (int)NF_BR_PRI_FILTER_BRIDGED);
	BUILD_BUG_ON((int)KS_EFAULT != (int)EFAULT);
	BUILD_BUG_ON((int)KS_ENOSPC != (int)ENOSPC);
	BUILD_BUG_ON((int)KS_EEXIST != (int)EEXIST);
	BUILD_BUG_ON((int)KS_ENODEV != (int)ENODEV);
	BUILD_BUG_ON((int)KS_EIO != (int)EIO);
	BUILD_BUG_ON((int)KS_EINVAL != (int)EINVAL);
	BUILD_BUG_ON((int)KS_ENOMEM != (int)ENOMEM);
	BUILD_BUG_ON((int)KS_EPERM != (int)EPERM);
	BUILD_BUG_ON(sizeof(((struct net_device *)0)->name) != KS_IFNAMSIZ);
}
