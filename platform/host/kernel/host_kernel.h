// A user-space stand-in for the parts of the Linux kernel the module uses.
// It keeps the semantics the module relies on (readers share the lock, a
// failed user copy, procfs modes enforced against the caller, hooks called in
// priority order, unregister and removal that wait for running callers, a
// module that loads fresh each time), so every behaviour can be tested fast.
// The module reaches it only through platform/host/glue.cpp, as a real module
// reaches the kernel through platform/linux/.
#ifndef ARP_FILTER_HOST_KERNEL_H
#define ARP_FILTER_HOST_KERNEL_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/kernel/rwlock.h"

struct inode;
struct file;
struct seq_file;
struct proc_dir_entry;
struct sk_buff;
struct nf_hook_state;
struct nf_hook_ops;

namespace hostk {

constexpr int kEPERM = 1, kENOENT = 2, kEIO = 5, kENOMEM = 12, kEACCES = 13, kEFAULT = 14, kEEXIST = 17,
              kEINVAL = 22, kENOSPC = 28, kESPIPE = 29, kERANGE = 34;

// Back to a freshly booted kernel: no module, no proc entries of the module,
// no hooks, no bridge ports, empty log, no pending faults.
void reboot();

// ---- Reader-writer spin lock ------------------------------------------------
// A reader lock per CPU, as the module's lock is in a kernel: a reader takes
// its own CPU's lock, a writer every possible CPU's in CPU order.
constexpr int kMaxCpus = 64;

class rwlock_t {
 public:
  void init();
  void read_lock();
  void read_unlock();
  // The host has no bottom halves to keep off: the _bh forms map here.
  void write_lock();
  void write_unlock();
  bool held_by_current() const;
  bool write_held_by_current() const;

 private:
  struct alignas(64) CpuLock {
    WriterFirstRwLock lock;
  };
  WriterFirstRwLock& reader_lock(int cpu);
  CpuLock cpu_[kMaxCpus];
  // The lock as it was, one word all readers share: for the benchmarks' comparison.
  CpuLock shared_;
  alignas(64) std::atomic<std::thread::id> writer_{};
};

// A sleeping lock (struct mutex). Taking it where a task may not sleep (while
// it holds a spin lock, with bottom halves off) or twice is a bug, as the
// kernel's lock checking reports it.
class mutex {
 public:
  void lock();
  void unlock();
  bool held_by_current() const;

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// Messages printed while the printing thread held a spin lock's write side,
// since the last reboot: each one a stall of every CPU's verdict on a slow
// console.
int printk_under_write_lock();

// Benchmarks only, while no lock is held: every rwlock_t one shared lock
// (true) or a lock per CPU (false, the default).
void use_one_shared_lock(bool shared);

// ---- Kernel log ---------------------------------------------------------------
void vprintk(const char* fmt, va_list args);
// Called with the exact bytes of each message, as it is logged.
void set_log_listener(std::function<void(const std::string&)> listener);
std::vector<std::string> take_log();
// Kernel warnings (a broken rule of the kernel's, a failed module assertion).
void warn(const std::string& what);
std::vector<std::string> take_warnings();
[[noreturn]] void bug(const char* expr, const char* file, int line);

// ---- The calling task: user id and user memory ----------------------------
unsigned current_uid();
void set_current_uid(unsigned uid);
// CAP_NET_ADMIN in the initial user namespace: root has it unless it is
// dropped here; a task that is not root never has it.
void set_current_net_admin(bool has);
bool current_net_admin();
// The task's network namespace, by its inode number: the initial one
// (kInitNetInum, below) unless set here.
void set_current_net(unsigned inum);
unsigned current_net_inum();
// User memory that cannot be read: a copy from it copies nothing (as from an
// unmapped page), and copy_from_user returns the bytes not copied.
const char* unreadable_user_memory();
constexpr size_t kUnreadableUserMemorySize = 64 * 1024;
unsigned long copy_from_user(void* to, const void* from, unsigned long n);

// ---- The kernel's scanner (Linux 4.1's vsscanf) -----------------------------
int vsscanf(const char* buf, const char* fmt, va_list args);

// ---- procfs and sequence files ------------------------------------------------
struct file_operations {
  int (*open)(inode*, file*);
  long (*read)(file*, char*, unsigned long, long long*);
  // None: the file cannot seek (ESPIPE), as a kernel's proc file without one.
  long long (*llseek)(file*, long long, int);
  long (*write)(file*, const char*, unsigned long, long long*);
  int (*release)(inode*, file*);
};

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_create_data(const char* name, unsigned short mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data);
void remove_proc_entry(const char* name, proc_dir_entry* parent);
int single_open(file* f, int (*show)(seq_file*, void*), void* data);
void* seq_private(seq_file* seq);
long seq_read(file* f, char* buf, unsigned long size, long long* pos);
// whence SEEK_SET or SEEK_CUR; the record is made again unless the new
// position is where the last read stopped.
long long seq_lseek(file* f, long long offset, int whence);
int single_release(inode* ino, file* f);
void seq_vprintf(seq_file* seq, const char* fmt, va_list args);

// The system-call face of procfs, for tests and the scenario runner. Paths are
// absolute ("/proc/arp_security/arpfilter"); results are the kernel's.
enum OpenMode { kRead = 1, kWrite = 2, kReadWrite = 3 };
int vfs_open(const std::string& path, OpenMode mode, file** out);
long vfs_read(file* f, void* buf, size_t n);
long vfs_pread(file* f, void* buf, size_t n, long long pos);
long long vfs_lseek(file* f, long long offset, int whence);
long vfs_write(file* f, const void* buf, size_t n);
void vfs_close(file* f);
bool proc_exists(const std::string& path);
// Whether whoever opened f had CAP_NET_ADMIN then (file_ns_capable); for no
// file (a handler called directly), whether the calling task has it.
bool file_opener_net_admin(const file* f);
// Mode bits of an entry, or -1 when absent.
int proc_mode(const std::string& path);

// ---- CPUs, per-CPU storage and the clock -----------------------------------------
// A thread that asks for its CPU gets one of its own until it ends, as a hook
// has its CPU to itself in a kernel: no two threads ever share a CPU's copy.
// The possible CPUs are 0 to nr_cpu_ids() - 1: 16 unless set otherwise, which
// benchmarks do while no module is loaded and no other thread has a CPU.
int nr_cpu_ids();
void set_nr_cpu_ids(int n);
int smp_processor_id();
// size bytes per CPU (kMaxCpus copies), zeroed and aligned to a cache line; NULL when the load
// in progress is to fail here.
void* alloc_percpu(size_t size, size_t align);
void free_percpu(void* base);
void* per_cpu_ptr(void* base, int cpu);
void* this_cpu_ptr(void* base);
// Bottom halves: a thread has its CPU to itself, so nothing can interrupt it;
// only the nesting depth is kept, for the checks that they are off.
void local_bh_disable();
void local_bh_enable();
bool in_softirq();
unsigned long long ktime_get_ns();
// Moves the monotonic clock on by ns at once, as if that long had passed.
void advance_clock_ns(unsigned long long ns);

// ---- The module's mapped memory ------------------------------------------------
// size zeroed bytes; NULL when the load in progress is to fail here.
void* vzalloc(size_t size);
void vfree(void* addr);
// What is held now, by every module image together.
size_t vmalloc_held_bytes();

// ---- Frames -------------------------------------------------------------------
// A frame as a hook sees it: the bytes from the link-layer header on, held as
// a linear head and fragments (cut points), so reads across pieces are tested.
std::unique_ptr<sk_buff, void (*)(sk_buff*)> make_skb(const std::vector<uint8_t>& bytes,
                                                        const std::vector<size_t>& cuts = {},
                                                        bool mac_header_set = true);
// NULL when the frame has no link-layer header or holds fewer bytes.
const void* skb_header_pointer_mac(const sk_buff* skb, int offset, int len, void* buffer);
// The linear head from the link-layer header on and its length in *len; NULL
// (and *len untouched) when the frame has no link-layer header.
const unsigned char* skb_mac_linear(const sk_buff* skb, int* len);

// The inode number of the initial network namespace, which every port is in
// unless it is added with another.
constexpr unsigned kInitNetInum = 4026531840u;
// The hook state of a frame that came in on the device named in_name, of the
// network namespace netns.
std::unique_ptr<nf_hook_state, void (*)(nf_hook_state*)> make_hook_state(const char* in_name,
                                                                         unsigned netns = kInitNetInum);
const char* hook_state_in_name(const nf_hook_state* state);
unsigned hook_state_in_net_inum(const nf_hook_state* state);

// ---- Network namespaces and netdevice notifiers ------------------------------
// A new network namespace, with its loopback device: the lowest inode number
// above kInitNetInum that no live namespace has (the kernel gives a freed
// number to the next namespace made).
unsigned net_create();
// Its end, as the kernel's: its bridge ports are unregistered, then its
// loopback device, each a NETDEV_UNREGISTER to every notifier (the
// loopback's last), and only then is its number free again.
void net_destroy(unsigned inum);
constexpr int kNetdevUnregister = 6;
struct netdev_event {
  int event;
  const char* name;
  unsigned netns;
  bool loopback;  // the namespace's loopback device
};
using netdev_notifier = void (*)(const netdev_event*);
int register_netdevice_notifier(netdev_notifier notifier);
// As the kernel's: the notifier hears NETDEV_UNREGISTER of every device there
// is (ports, then every namespace's loopback, the initial one's too).
void unregister_netdevice_notifier(netdev_notifier notifier);

// ---- Netfilter ----------------------------------------------------------------
using nf_hookfn = unsigned int(const nf_hook_ops*, sk_buff*, const nf_hook_state*);
constexpr unsigned kNfDrop = 0, kNfAccept = 1;

int nf_register_hook(nf_hook_ops* ops);
void nf_unregister_hook(nf_hook_ops* ops);
// Runs the hooks of (pf, hooknum) in priority order until one drops.
unsigned nf_hook_slow(int pf, unsigned hooknum, sk_buff* skb, const nf_hook_state* state);
size_t nf_hook_count(int pf, unsigned hooknum);

// ---- The bridge -----------------------------------------------------------------
void bridge_add_port(const std::string& name, unsigned netns = kInitNetInum);
// The receive path of the kernel stood in for. Linux 4.1 takes an outer tag
// off a frame of 18 bytes or more (later kernels want 20), and keeps its
// "tag present" flag in the DEI bit of the tag it stores, so that a tag
// leaves the bridge with DEI cleared. Kept across reboot().
enum class ReceivePath { linux_6_1, linux_4_1 };
void set_receive_path(ReceivePath path);
// The bridge device's own MAC address.
constexpr uint8_t kBridgeMac[6] = {0x02, 0x00, 0x00, 0x00, 0xb0, 0x00};
// A frame (bytes from the destination MAC on) arriving on port: the receive
// path, then forwarding with the forward hooks and delivery to the device
// with the local-in hooks. True when it came out of another port; then
// *left_as (if given) holds the bytes as they came out. *delivered (if
// given): whether the device received it.
bool bridge_receive(const std::string& port, const std::vector<uint8_t>& frame,
                    std::vector<uint8_t>* left_as = nullptr, bool* delivered = nullptr);

// ---- The module loader ------------------------------------------------------------
enum class LoadFault { proc_mkdir, proc_create, proc_create_stats, alloc_percpu, vzalloc, hook };
// The next load's proc_mkdir, proc_create_data (of the stats file, or of
// any other), alloc_percpu or vzalloc fails, or its hook registration returns -err.
void fail_next_load(LoadFault what, int err = 0);
// The glue asks whether the load in progress is to fail at this point.
bool load_fault(LoadFault what, int* err);
// A module's parameter, as the glue declares it: a text (charp), whose *value
// the loader points at the text given at load, or an unsigned number (uint,
// value null), which it parses into *uint_value as the kernel's kstrtouint
// does (base 0: 0x for hex, a leading 0 for octal); each left at the
// module's default when not given. The image names its parameters in
// kModuleParamsSymbol, an array ended by a null name.
struct module_param {
  const char* name;
  const char** value;
  unsigned* uint_value;
};
constexpr const char kModuleParamsSymbol[] = "hostk_module_params";
// insmod: -17 when loaded already (init not run); otherwise init's result, and
// a failed init leaves the module unloaded. args are the parameters as
// insmod's arguments give them to the kernel: NAME=VALUE words apart by white
// space, a value in double quotes holding any; an unknown name is ignored
// with the kernel's warning, a word without a value is -22, and so is a uint's
// value that is no number (-34 when it is too large), with the kernel's line.
int module_load(const std::string& path, const std::string& args = "");
// rmmod: -2 when not loaded.
int module_unload();
bool module_loaded();
// The loaded module's parameter as /sys/module/MODULE/parameters/NAME shows
// it (the text and a line feed): 0, or -2 when not loaded or no such one.
int module_param_file(const std::string& name, std::string* text);
// The module file built beside the test programs.
std::string default_module_path();

}  // namespace hostk

// The host's kernel objects.
struct nf_hook_ops {
  hostk::nf_hookfn* hook;
  const void* owner;
  int pf;
  unsigned hooknum;
  int priority;
};

#endif
