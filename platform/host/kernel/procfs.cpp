// procfs with sequence files: entries with a mode enforced against the caller,
// operations dispatched as the kernel does, and removal that waits for callers
// still inside an operation and closes the files still open (later operations
// on them fail with -EIO).
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/host/kernel/host_kernel.h"

// Keeps a tree of proc entries and carries file system calls to their handlers. vfs_open finds the
// entry, checks access and creates a file; the later calls enter the entry with use_entry, run the
// handler from fops and leave with unuse_entry. remove_proc_entry unlinks the entry, waits for
// callers to leave and releases the files still open. For sequence files, single_open attaches a
// seq_file whose show function fills a text that seq_read hands out in parts. g_tree_mutex guards
// the tree, and each entry's mutex guards its run-down state.
struct proc_dir_entry {
  std::string name;
  unsigned short mode = 0;
  bool is_dir = false;
  proc_dir_entry* parent = nullptr;
  // The tree holds one reference and each open file another, so an entry removed from the tree
  // lives until its last file is closed.
  std::map<std::string, std::shared_ptr<proc_dir_entry>> children;
  const hostk::file_operations* fops = nullptr;
  void* data = nullptr;

  // Run-down: callers inside an operation, and the files open on the entry.
  std::mutex mutex;
  std::condition_variable idle;
  int in_use = 0;
  bool removed = false;
  // Not owned: vfs_close deletes a file, even one that removal has already released.
  std::vector<file*> open_files;
};

struct file {
  std::shared_ptr<proc_dir_entry> entry;
  hostk::OpenMode mode;
  long long pos = 0;
  void* private_data = nullptr;
  // Read and set under the entry's mutex, so close and removal cannot both run the release
  // handler.
  bool released = false;  // by close, or by the entry's removal
  bool opener_net_admin = false;  // the opener's credentials, kept as f_cred is
};

struct seq_file {
  int (*show)(seq_file*, void*) = nullptr;
  void* data = nullptr;
  std::string text;
  bool filled = false;
  // Where the last read or seek left off. It is separate from the file's pos, because vfs_pread
  // moves this one and not pos.
  long long read_pos = 0;
};

namespace hostk {
namespace {

std::mutex g_tree_mutex;
std::shared_ptr<proc_dir_entry> g_root;

// Creates the root on first use and again after reset_procfs. The caller must hold g_tree_mutex.
proc_dir_entry* root() {
  if (!g_root) {
    g_root = std::make_shared<proc_dir_entry>();
    g_root->name = "proc";
    g_root->is_dir = true;
    g_root->mode = 0555;
  }
  return g_root.get();
}

// Returns a plain pointer that the tree owns; it is valid until the entry is removed. A name
// already taken in the directory gives a warning and null, and the existing entry stays as it was.
proc_dir_entry* add_entry(const char* name, proc_dir_entry* parent, bool is_dir, unsigned short mode) {
  std::lock_guard<std::mutex> hold(g_tree_mutex);
  proc_dir_entry* dir = parent != nullptr ? parent : root();
  if (dir->children.count(name) != 0) {
    warn(std::string("proc_dir_entry '") + dir->name + "/" + name + "' already registered");
    return nullptr;
  }
  auto entry = std::make_shared<proc_dir_entry>();
  entry->name = name;
  entry->is_dir = is_dir;
  entry->mode = mode;
  entry->parent = dir;
  proc_dir_entry* raw = entry.get();
  dir->children[name] = std::move(entry);
  return raw;
}

// Returns a shared reference, so the caller can go on using the entry after another thread removes
// it. Repeated slashes are skipped.
std::shared_ptr<proc_dir_entry> lookup(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_tree_mutex);
  const std::string prefix = "/proc";
  if (path.compare(0, prefix.size(), prefix) != 0) return nullptr;
  std::shared_ptr<proc_dir_entry> at;
  proc_dir_entry* dir = root();
  size_t i = prefix.size();
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const size_t end = path.find('/', i);
    const std::string part = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (dir == nullptr) return nullptr;
    auto it = dir->children.find(part);
    if (it == dir->children.end()) return nullptr;
    at = it->second;
    // A plain file leaves dir null, so a path that goes on below a file finds nothing.
    dir = at->is_dir ? at.get() : nullptr;
    i = end == std::string::npos ? path.size() : end;
  }
  return at;
}

// Enters an operation on the entry; false once it is being removed.
bool use_entry(proc_dir_entry* e) {
  std::lock_guard<std::mutex> hold(e->mutex);
  if (e->removed) return false;
  ++e->in_use;
  return true;
}

void unuse_entry(proc_dir_entry* e) {
  std::lock_guard<std::mutex> hold(e->mutex);
  if (--e->in_use == 0) e->idle.notify_all();
}

// Called with the entry's mutex held, so a release handler must not start another operation on the
// same entry.
void release_file(file* f) {
  if (f->released) return;
  f->released = true;
  if (f->entry->fops != nullptr && f->entry->fops->release != nullptr) f->entry->fops->release(nullptr, f);
}

}  // namespace

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) {
  if (load_fault(LoadFault::proc_mkdir, nullptr)) return nullptr;
  return add_entry(name, parent, true, 0555);
}

proc_dir_entry* proc_create_data(const char* name, unsigned short mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data) {
  // The stats file has a fault of its own, so a test can fail either creation separately.
  const bool stats = std::string(name) == "arpfilter_stats";
  if (load_fault(stats ? LoadFault::proc_create_stats : LoadFault::proc_create, nullptr)) return nullptr;
  proc_dir_entry* e = add_entry(name, parent, false, mode);
  if (e != nullptr) {
    e->fops = fops;
    e->data = data;
  }
  return e;
}

// When this returns, no handler of the entry is running and none will be started again, so the
// caller may then free the data or unmap the code behind fops.
void remove_proc_entry(const char* name, proc_dir_entry* parent) {
  std::shared_ptr<proc_dir_entry> entry;
  {
    std::lock_guard<std::mutex> hold(g_tree_mutex);
    proc_dir_entry* dir = parent != nullptr ? parent : root();
    auto it = dir->children.find(name);
    if (it == dir->children.end()) {
      warn(std::string("remove_proc_entry: no entry '") + name + "' in '" + dir->name + "'");
      return;
    }
    // Keeps the entry alive past the erase below, which drops the tree's reference.
    entry = it->second;
    dir->children.erase(it);
    if (!entry->children.empty()) warn("remove_proc_entry: removing non-empty directory '" + entry->name + "'");
  }
  std::unique_lock<std::mutex> hold(entry->mutex);
  // Set before the wait, so no new caller can enter and in_use can only fall. The wait gives up
  // the mutex, which unuse_entry needs. A handler that removes its own entry would wait for
  // itself.
  entry->removed = true;
  entry->idle.wait(hold, [&] { return entry->in_use == 0; });
  // The files stay allocated, since their openers still hold them; released keeps vfs_close from
  // running the handler a second time.
  for (file* f : entry->open_files) release_file(f);
  entry->open_files.clear();
}

// The seq_file made here is freed by single_release, so fops that open with this need that as
// their release operation.
int single_open(file* f, int (*show)(seq_file*, void*), void* data) {
  auto* seq = new seq_file;
  seq->show = show;
  seq->data = data;
  f->private_data = seq;
  return 0;
}

void* seq_private(seq_file* seq) { return seq->data; }

long seq_read(file* f, char* buf, unsigned long size, long long* pos) {
  auto* seq = static_cast<seq_file*>(f->private_data);
  // As the kernel's: the record is made on the first read and made again
  // whenever a read does not continue where the last one stopped.
  if (!seq->filled || *pos != seq->read_pos) {
    // show appends to the text, so the old record has to go first.
    seq->text.clear();
    const int err = seq->show(seq, seq->data);
    if (err < 0) return err;
    seq->filled = true;
  }
  if (*pos < 0) return -kEINVAL;
  const size_t at = static_cast<size_t>(*pos);
  // At or past the end of the record this gives 0, the end of file. A 10-byte record read with
  // size 4 returns 4, 4, 2 and then 0, and show runs only for the first of these reads.
  const size_t n = at >= seq->text.size() ? 0 : std::min<size_t>(size, seq->text.size() - at);
  if (n != 0) seq->text.copy(buf, n, at);
  *pos += static_cast<long long>(n);
  seq->read_pos = *pos;
  return static_cast<long>(n);
}

// Moving to a new offset makes the record again at once, so after a full read a seek to 0 shows
// fresh values. A seek to where the last read stopped keeps the record.
long long seq_lseek(file* f, long long offset, int whence) {
  auto* seq = static_cast<seq_file*>(f->private_data);
  if (whence == SEEK_CUR) offset += f->pos;
  else if (whence != SEEK_SET) return -kEINVAL;
  if (offset < 0) return -kEINVAL;
  if (offset != seq->read_pos) {
    seq->text.clear();
    const int err = seq->show(seq, seq->data);
    if (err < 0) {
      // As the kernel's: a failed remake leaves the file at its start.
      seq->filled = false;
      seq->read_pos = f->pos = 0;
      return err;
    }
    seq->filled = true;
    // Makes the next read continue from here, so it uses this record and does not call show again.
    seq->read_pos = offset;
  }
  return f->pos = offset;
}

int single_release(inode*, file* f) {
  delete static_cast<seq_file*>(f->private_data);
  f->private_data = nullptr;
  return 0;
}

void seq_vprintf(seq_file* seq, const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return;
  const size_t at = seq->text.size();
  // Grows the text by exactly the formatted length: 3 characters plus 5 give 8, and the
  // terminating zero falls on the string's own terminator at index 8.
  seq->text.resize(at + static_cast<size_t>(n));
  std::vsnprintf(&seq->text[at], static_cast<size_t>(n) + 1, fmt, args);
}

// Tests that call a handler directly pass no file: one the calling task opened.
bool file_opener_net_admin(const file* f) { return f != nullptr ? f->opener_net_admin : current_net_admin(); }

// ---- system calls
int vfs_open(const std::string& path, OpenMode mode, file** out) {
  std::shared_ptr<proc_dir_entry> e = lookup(path);
  if (!e) return -kENOENT;
  if (e->is_dir) return -21;  // EISDIR
  // Owned by root: a caller that is not root gets the "other" bits.
  if (current_uid() != 0) {
    // With mode 0640 a caller of uid 1000 can neither read nor write; with 0444 it can read only.
    // Root skips this check.
    if (((mode & kRead) && !(e->mode & 04)) || ((mode & kWrite) && !(e->mode & 02))) return -kEACCES;
  }
  // The entry may have been removed since the lookup; to the caller that is the same as not
  // finding it.
  if (!use_entry(e.get())) return -kENOENT;
  auto* f = new file;
  f->entry = e;
  f->mode = mode;
  // Taken at open, so a handler that asks file_opener_net_admin judges the opener, even if another
  // task uses the file later.
  f->opener_net_admin = current_net_admin();
  int err = 0;
  if (e->fops != nullptr && e->fops->open != nullptr) err = e->fops->open(nullptr, f);
  if (err == 0) {
    std::lock_guard<std::mutex> hold(e->mutex);
    // Must come before unuse_entry: a removal waiting for this open then finds the file in the
    // list and releases it.
    e->open_files.push_back(f);
  }
  unuse_entry(e.get());
  if (err != 0) {
    // A failed open never enters the list and gets no release call, so the open handler must free
    // whatever it allocated.
    delete f;
    return err;
  }
  *out = f;
  return 0;
}

namespace {

// pos decides which position moves: vfs_read passes the file's own, vfs_pread a local copy that
// leaves the file's position alone.
long do_read(file* f, void* buf, size_t n, long long* pos) {
  if (!(f->mode & kRead)) return -9;  // EBADF
  // After removal this fails before fops is touched, since the handlers may be gone by then.
  if (!use_entry(f->entry.get())) return -kEIO;
  long ret = -kEINVAL;
  if (f->entry->fops != nullptr && f->entry->fops->read != nullptr)
    ret = f->entry->fops->read(f, static_cast<char*>(buf), n, pos);
  unuse_entry(f->entry.get());
  return ret;
}

}  // namespace

long vfs_read(file* f, void* buf, size_t n) { return do_read(f, buf, n, &f->pos); }

long vfs_pread(file* f, void* buf, size_t n, long long pos) { return do_read(f, buf, n, &pos); }

long long vfs_lseek(file* f, long long offset, int whence) {
  if (!use_entry(f->entry.get())) return -kEIO;
  long long ret = -kESPIPE;
  if (f->entry->fops != nullptr && f->entry->fops->llseek != nullptr) ret = f->entry->fops->llseek(f, offset, whence);
  unuse_entry(f->entry.get());
  return ret;
}

long vfs_write(file* f, const void* buf, size_t n) {
  if (!(f->mode & kWrite)) return -9;  // EBADF
  if (!use_entry(f->entry.get())) return -kEIO;
  long ret = -kEIO;  // procfs's answer for a file without a write operation
  if (f->entry->fops != nullptr && f->entry->fops->write != nullptr)
    ret = f->entry->fops->write(f, static_cast<const char*>(buf), n, &f->pos);
  unuse_entry(f->entry.get());
  return ret;
}

void vfs_close(file* f) {
  {
    // Removal takes the same mutex, so the file is either released here or was already released
    // there.
    std::lock_guard<std::mutex> hold(f->entry->mutex);
    auto& files = f->entry->open_files;
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (*it == f) {
        files.erase(it);
        break;
      }
    }
    release_file(f);
  }
  // Outside the block on purpose: this may drop the last reference to the entry, and with it the
  // mutex that was held above.
  delete f;
}

bool proc_exists(const std::string& path) { return lookup(path) != nullptr; }

// Returns -1 when there is no such entry, which no mode can equal.
int proc_mode(const std::string& path) {
  std::shared_ptr<proc_dir_entry> e = lookup(path);
  return e ? e->mode : -1;
}

// Drops the tree without waiting for callers or releasing open files; an entry with open files
// lives on through their references.
void reset_procfs() {
  std::lock_guard<std::mutex> hold(g_tree_mutex);
  g_root.reset();
}

}  // namespace hostk
