/*
 * The kernel services the module's core uses, as a narrow C interface.
 *
 * The core (base/, table/, stats/, control/, hook/, module/) is C++ that includes no kernel
 * header: kernel objects reach it as pointers to incomplete types and are
 * touched only through the functions below. Each platform implements them:
 * platform/linux/ in C against the real kernel, platform/host/ as a
 * user-space stand-in for tests. Both also define the kernel objects the
 * module owns but whose layout is the kernel's (the lock, the hook
 * registration, the file operations).
 */
#ifndef ARP_FILTER_KERNEL_SERVICES_H
#define ARP_FILTER_KERNEL_SERVICES_H

#include "base/thread_annotations.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;
struct nf_hook_state;
struct nf_hook_ops;
struct file;
struct inode;
struct seq_file;
struct proc_dir_entry;
/* The proc files' operations: file_operations or proc_ops, per kernel. */
struct ks_proc_fops;
/* rwlock_t, wrapped so that it can be named from C++. */
struct AF_CAPABILITY("rwlock") ks_rwlock;
/* struct mutex, wrapped likewise. */
struct AF_CAPABILITY("mutex") ks_mutex;

#define KS_KERN_INFO "\001" "6"

/* Errno values the module returns (negated). */
enum {
	KS_EPERM = 1,
	KS_EIO = 5,
	KS_ENOMEM = 12,
	KS_EFAULT = 14,
	KS_EEXIST = 17,
	KS_ENODEV = 19,
	KS_EINVAL = 22,
	KS_ENOSPC = 28,
};

/* A device name's array: IFNAMSIZ. */
enum { KS_IFNAMSIZ = 16 };

/* Netfilter numbers of the bridge's forward and local-in hooks. */
enum {
	KS_NF_ACCEPT = 1,
	KS_NF_DROP = 0,
	KS_NFPROTO_BRIDGE = 7,
	KS_NF_BR_LOCAL_IN = 1,
	KS_NF_BR_FORWARD = 2,
	KS_NF_BR_PRI_FILTER_BRIDGED = -200,
};

/* ---- Kernel log ---------------------------------------------------------
 * One printk call per message; a message starting with KS_KERN_INFO gets
 * that level, every other one the kernel's default. */
void ks_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* A broken invariant: the core calls this only from debug checks. */
void ks_assert_fail(const char *expr, const char *file, int line);

/* ---- The reader-writer spin lock ---------------------------------------- */
/* The verdict's lock: guards the binding table and the filter switch. The core only
 * hands its address to the functions below (the Linux glue defines it as
 * per-CPU storage, with a declaration of its own). */
#ifndef KS_LOCK_PER_CPU
extern struct ks_rwlock garpfilterLock;
#endif

void ks_rwlock_init(struct ks_rwlock *lock);
void ks_read_lock(struct ks_rwlock *lock) AF_ACQUIRE_SHARED(lock);
void ks_read_unlock(struct ks_rwlock *lock) AF_RELEASE_SHARED(lock);
/* The same, only in the hook. It turns preemption off itself on every kernel
 * (bottom halves are not always off in a hook: some kernels' nf_reinject calls
 * it with them on), so the unlock finds the same CPU's lock. */
void ks_hook_read_lock(struct ks_rwlock *lock) AF_ACQUIRE_SHARED(lock);
void ks_hook_read_unlock(struct ks_rwlock *lock) AF_RELEASE_SHARED(lock);
/* Every writer keeps bottom halves (the hook) off its CPU meanwhile. */
void ks_write_lock_bh(struct ks_rwlock *lock) AF_ACQUIRE(lock);
void ks_write_unlock_bh(struct ks_rwlock *lock) AF_RELEASE(lock);
/* Debug checks of the lock state: fail loudly when the caller does not
 * hold the lock (either side / the write side). No-ops where the platform
 * cannot tell. */
void ks_rwlock_assert_held(struct ks_rwlock *lock);
void ks_rwlock_assert_write_held(struct ks_rwlock *lock);

/* ---- The writers' lock -------------------------------------------------
 * A sleeping lock that the control file's writers and the unload hold, in
 * process context, around their hold of garpfilterLock's write side and the
 * log lines they print once it is released: one writer's lines never mix with
 * another's, and the log keeps the order in which the table changed. No
 * verdict ever takes it. Statically initialised by the platform. */
extern struct ks_mutex garpfilterWritersLock;

void ks_mutex_lock(struct ks_mutex *lock) AF_ACQUIRE(lock);
void ks_mutex_unlock(struct ks_mutex *lock) AF_RELEASE(lock);
/* Debug check: fails loudly when the caller does not hold it (a no-op where
 * the platform cannot tell). */
void ks_mutex_assert_held(struct ks_mutex *lock);

/* ---- User memory and the kernel's scanner -------------------------------- */
/* copy_from_user: returns the number of bytes NOT copied (0 on success). */
unsigned long ks_copy_from_user(void *to, const char *from, unsigned long n);
int ks_sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));

/* ---- Who may change the filter -------------------------------------------- */
/* Nonzero when whoever opened file had CAP_NET_ADMIN in the initial user
 * namespace: the opener's credentials, not the caller's, as the kernel judges
 * its own files, so a descriptor handed on carries its opener's authority. */
int ks_file_net_admin(const struct file *file);

/* ---- The calling task's network namespace --------------------------------
 * Its inode number (as /proc/PID/ns/net shows it), and non-zero when it is the
 * initial one. A proc file outside /proc/net has no namespace of its own: its
 * reader's is the opener's, as for /proc/sys/net. */
unsigned int ks_current_net_inum(void);
int ks_current_net_is_initial(void);

/* ---- The end of a network namespace ---------------------------------------
 * From ks_watch_net_ends until ks_unwatch_net_ends returns, the platform calls
 * af_net_ended with a namespace's inode number, in process context, when the
 * namespace ends: after the last of its frames has left the hook, and before
 * its number can be given to another namespace. The unwatch may call it for
 * every namespace there is, those that live on too. 0 or a negative errno. */
int ks_watch_net_ends(void);
void ks_unwatch_net_ends(void);

/* ---- procfs and sequence files ------------------------------------------ */
/* open/read/write/release of the control file: proc_arpfilter_open,
 * seq_read, proc_arpfilter_write, single_release; nothing else set. */
extern const struct ks_proc_fops arp_file_ops;

/* open/read/release of the stats file: proc_arpfilter_stats_open, seq_read,
 * single_release; nothing else set. */
extern const struct ks_proc_fops arp_stats_file_ops;

struct proc_dir_entry *ks_proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *ks_proc_create_data(const char *name, unsigned short mode,
					   struct proc_dir_entry *parent,
					   const struct ks_proc_fops *fops, void *data);
/* A NULL parent is the proc root. Waits for callers still inside an operation. */
void ks_remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int ks_single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
/* The data given to ks_single_open. */
void *ks_seq_private(struct seq_file *seq);
void ks_seq_printf(struct seq_file *seq, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- Netfilter ----------------------------------------------------------- */
/* The bridge hook registrations, the forward point's and the local-in
 * point's; filled at load by the module. */
extern struct nf_hook_ops l_arpfilter;
extern struct nf_hook_ops l_arpfilter_local;

/* Makes brLocalArpFilter the hook of ops, at (pf, hooknum, priority), owned
 * by this module; at KS_NF_BR_LOCAL_IN, the hook that hands the frame to
 * af_local_frame_verdict; with probes, the hooks that hand it to the
 * verdicts that pass address probes (af_probe_frame_verdict,
 * af_local_probe_frame_verdict), so that the others test nothing for them. */
void ks_nf_hook_ops_fill(struct nf_hook_ops *ops, int pf, unsigned int hooknum, int priority, int probes);
/* Registers the n (1 or 2) hooks in ops: 0, or a negative errno with none of
 * them registered; after a failure, returns once no call of a hook function
 * is running (they may have run in some network namespaces). */
int ks_nf_register_hooks(struct nf_hook_ops *const *ops, int n);
/* Returns once no call of the hook functions is running. */
void ks_nf_unregister_hooks(struct nf_hook_ops *const *ops, int n);

/* ---- The frame a hook is given ------------------------------------------- */
/* brLocalArpFilter, the hook function, is the platform's: it hands
 * af_frame_verdict the frame's bytes from the link-layer header on that lie in
 * its linear part, in one step, so that the common frame costs no call back. */
unsigned int brLocalArpFilter(const struct nf_hook_ops *ops, struct sk_buff *skb,
			      const struct nf_hook_state *state);
/* Name of the device the frame came in on, or NULL: zero-terminated, in an
 * array of KS_IFNAMSIZ bytes (a net_device's name). */
const char *ks_hook_state_in_name(const struct nf_hook_state *state);
/* The inode number of the network namespace of the device the frame came in
 * on (as /proc/PID/ns/net shows it), or 0 when there is none. */
unsigned int ks_hook_state_in_net_inum(const struct nf_hook_state *state);
/* len bytes at offset from the link-layer header: a pointer into the frame,
 * or to buffer after copying them there (the frame may be non-linear);
 * NULL when the frame holds fewer bytes or has no link-layer header. Never
 * reads past the frame's end. */
const void *ks_skb_mac_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer);

/* ---- The table's memory ---------------------------------------------------
 * size zeroed bytes, mapped together though their pages need not be (vmalloc's:
 * exported to every module on 4.1, licence or not, where kvmalloc is yet to
 * come and a large kmalloc may find no run of free pages); NULL, with no
 * warning of the kernel's, when they cannot be had. Process context only: at
 * load, and freed at unload. */
void *ks_vzalloc(unsigned long size);
void ks_vfree(void *addr);

/* ---- Per-CPU storage, bottom halves and the clock -------------------------
 * The stats' memory: one zeroed copy of size bytes per possible CPU, set up
 * at load, so nothing is allocated on the frame path; one such memory at a
 * time. Where the module declares no licence the kernel's per-CPU allocator
 * is out of its reach (GPL-only on 4.1), and the memory is a static per-CPU
 * area of the module, sized by the Linux build from the stats' own type.
 * NULL when there is no memory or it is too small. */
void *ks_alloc_percpu(unsigned long size, unsigned long align);
/* Once nothing can reach the memory any more. */
void ks_free_percpu(void *base);
/* This CPU's copy. Only where the CPU cannot change and nothing else on it
 * can run the hook meanwhile: bottom halves off. */
void *ks_this_cpu_ptr(void *base);
/* this_cpu_inc of the 64-bit counter at offset in this CPU's copy: safe in
 * any context. */
void ks_this_cpu_inc_u64(void *base, unsigned long offset);
/* The possible CPUs: the first after cpu (-1 for the first of all), or -1. */
int ks_next_possible_cpu(int cpu);
void *ks_per_cpu_ptr(void *base, int cpu);
/* local_bh_disable / local_bh_enable: nests. A hook is mostly called with
 * bottom halves off, not always (nf_reinject on some kernels). */
void ks_local_bh_disable(void);
void ks_local_bh_enable(void);
/* Non-zero while bottom halves are off on this CPU (or one is running). */
int ks_bh_disabled(void);
/* A monotonic clock in the platform's own ticks, as cheap as it can be read
 * without GPL-only exports (jiffies in a kernel), for the frame path; turned
 * into nanoseconds only by readers. */
unsigned long long ks_clock_ticks(void);
extern const unsigned int ks_clock_ticks_per_s;
unsigned long long ks_clock_ticks_to_ns(unsigned long long ticks);

/* ---- Module parameters ---------------------------------------------------
 * exempt_ports: the comma-separated name prefixes of the ports whose ARP the
 * verdict leaves alone, as given at load, or KS_EXEMPT_PORTS_DEFAULT when it
 * was not given. Fixed for the module's life; the core checks it at load. */
#define KS_EXEMPT_PORTS_DEFAULT "wl,eth5,eth6"
const char *ks_param_exempt_ports(void);
/* filter_local and allow_probes: "0" or "1" as given at load ("0" when not
 * given); the core refuses any other text. */
#define KS_SWITCH_PARAM_DEFAULT "0"
const char *ks_param_filter_local(void);
const char *ks_param_allow_probes(void);
/* max_bindings: the table's capacity as given at load, or
 * KS_MAX_BINDINGS_DEFAULT; the core checks it at load. */
#define KS_MAX_BINDINGS_DEFAULT 50
unsigned int ks_param_max_bindings(void);

/* ---- The module's own entry points, called by the platform --------------- */
int init(void);
void fini(void);
/* The verdict, given the hook's own arguments as they came (the first one
 * unused) and the frame's link-layer header (linear) with the number of bytes
 * from there that lie in its linear part (0 when it has no link-layer header);
 * the rest is read with ks_skb_mac_header_pointer. */
unsigned int af_frame_verdict(const void *hook_arg, const struct sk_buff *skb, const struct nf_hook_state *state,
			      const unsigned char *linear, int linear_len);
/* The same for a frame the bridge delivers to the device itself; and both
 * with allow_probes. */
unsigned int af_local_frame_verdict(const void *hook_arg, const struct sk_buff *skb,
				    const struct nf_hook_state *state, const unsigned char *linear, int linear_len);
unsigned int af_probe_frame_verdict(const void *hook_arg, const struct sk_buff *skb,
				    const struct nf_hook_state *state, const unsigned char *linear, int linear_len);
unsigned int af_local_probe_frame_verdict(const void *hook_arg, const struct sk_buff *skb,
					  const struct nf_hook_state *state, const unsigned char *linear,
					  int linear_len);
int proc_arpfilter_open(struct inode *inode, struct file *file);
long proc_arpfilter_write(struct file *file, const char *buffer, unsigned long count,
			  long long *pos);
int proc_arpfilter_show(struct seq_file *seq, void *record);
int proc_arpfilter_stats_open(struct inode *inode, struct file *file);
int proc_arpfilter_stats_show(struct seq_file *seq, void *record);
void af_net_ended(unsigned int inum);

#ifdef __cplusplus
}
#endif

#endif
