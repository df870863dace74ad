// The sim target: the module on the host stand-in of the kernel, reached only
// through its loader, procfs and bridge.
#include "platform/host/kernel/host_kernel.h"
#include "tools/scenario/target.h"
#include "tools/scenario/transcript.h"

namespace scenario {
namespace {

// Both paths are looked up again on each call, so a step made while the file is absent gets the
// open's error as its result.
const char kControlFile[] = "/proc/arp_security/arpfilter";
const char kStatsFile[] = "/proc/arp_security/arpfilter_stats";
// Somewhere for frames to go when a script names one port only.
const char kSpareOutputPort[] = "spare-out0";

class SimTarget : public Target {
 public:
  // The hostk calls take no instance, so this object works on state shared by the whole process.
  // Two SimTargets alive at once would reset each other, hence a fresh start here and a reset in
  // the destructor.
  explicit SimTarget(hostk::ReceivePath path) {
    hostk::reboot();
    hostk::set_receive_path(path);
  }
  ~SimTarget() override {
    hostk::reboot();
    hostk::set_receive_path(hostk::ReceivePath::linux_6_1);
  }

  // Does not fail and leaves the error string untouched. The ports have to exist before forward
  // sends frames through them.
  bool prepare(const std::vector<std::string>& ports, std::string*) override {
    for (const std::string& p : ports) hostk::bridge_add_port(p);
    hostk::bridge_add_port(kSpareOutputPort);
    return true;
  }

  int load(const std::string& args) override { return hostk::module_load(hostk::default_module_path(), args); }

  int unload() override { return hostk::module_unload(); }

  // The identity is set before the open, so the open runs as that user as well as the write. It is
  // put back to uid 0 with net_admin afterwards, because write_fault and the reads do not set one
  // and would otherwise inherit it.
  long write(const std::string& bytes, unsigned uid, bool net_admin) override {
    hostk::set_current_uid(uid);
    hostk::set_current_net_admin(net_admin);
    const long ret = write_from(bytes.data(), bytes.size());
    hostk::set_current_net_admin(true);
    hostk::set_current_uid(0);
    return ret;
  }

  // Passes only the address and the count on, with no access to the bytes here. It runs under the
  // identity left by write, which is root.
  long write_fault(size_t count) override { return write_from(hostk::unreadable_user_memory(), count); }

  ReadResult read() override { return read_whole(kControlFile); }

  ReadResult read_stats() override { return read_whole(kStatsFile); }

  ForwardResult forward(const std::string& port, const std::vector<uint8_t>& frame) override {
    ForwardResult r;
    r.came_out = hostk::bridge_receive(port, frame, &r.left_as);
    // Keeps to the rule that left_as is filled only for a changed frame; without this the runner
    // would print "left as" for frames that came out as sent.
    if (r.left_as == frame) r.left_as.clear();
    return r;
  }

  bool deliver(const std::string& port, std::vector<uint8_t> frame) override {
    std::copy(hostk::kBridgeMac, hostk::kBridgeMac + 6, frame.begin());
    bool delivered = false;
    hostk::bridge_receive(port, frame, nullptr, &delivered);
    return delivered;
  }

  bool fail(const std::string& what, int err, std::string*) override {
    if (what == "proc_mkdir")
      hostk::fail_next_load(hostk::LoadFault::proc_mkdir);
    else if (what == "proc_create")
      hostk::fail_next_load(hostk::LoadFault::proc_create);
    else if (what == "proc_create_stats")
      hostk::fail_next_load(hostk::LoadFault::proc_create_stats);
    else if (what == "alloc_percpu")
      hostk::fail_next_load(hostk::LoadFault::alloc_percpu);
    else if (what == "vzalloc")
      hostk::fail_next_load(hostk::LoadFault::vzalloc);
    else
      hostk::fail_next_load(hostk::LoadFault::hook, err);
    return true;
  }

  std::vector<LogMessage> take_log() override {
    std::vector<LogMessage> out;
    for (const std::string& raw : hostk::take_log()) out.push_back(message_from_raw(raw));
    return out;
  }

 private:
  // Reads in chunks of up to 4096 bytes until a read returns 0, so a longer file takes several
  // reads. On a failing read, result turns negative while text keeps the chunks already read.
  static ReadResult read_whole(const char* path) {
    ReadResult r;
    file* f = nullptr;
    r.result = hostk::vfs_open(path, hostk::kRead, &f);
    if (r.result < 0) return r;
    char buf[4096];
    for (long n; (n = hostk::vfs_read(f, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        r.result = n;
        // Leaves the loop instead of returning, so that the file is still closed.
        break;
      }
      r.text.append(buf, static_cast<size_t>(n));
    }
    hostk::vfs_close(f);
    return r;
  }

  // Makes a single vfs_write call and returns its count or error as it is. A short write is not
  // continued, since the transcript shows what one call did.
  long write_from(const char* buf, size_t n) {
    file* f = nullptr;
    const int err = hostk::vfs_open(kControlFile, hostk::kWrite, &f);
    if (err < 0) return err;
    const long ret = hostk::vfs_write(f, buf, n);
    hostk::vfs_close(f);
    return ret;
  }
};

}  // namespace

std::unique_ptr<Target> make_sim_target(bool receive_path_4_1) {
  return std::make_unique<SimTarget>(receive_path_4_1 ? hostk::ReceivePath::linux_4_1 : hostk::ReceivePath::linux_6_1);
}

}  // namespace scenario
