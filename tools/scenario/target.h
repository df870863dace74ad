// What the scenario runner drives: the module on the host stand-in (sim) or
// in a real kernel (kernel). Each call is one script step.
#ifndef ARP_FILTER_SCENARIO_TARGET_H
#define ARP_FILTER_SCENARIO_TARGET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scenario {

// One kernel log message of the module.
struct LogMessage {
  // The exact bytes of the printk call, level prefix included; empty where
  // the target cannot know them (a real kernel keeps the level apart and
  // drops one trailing line feed).
  std::string raw;
  bool has_raw = false;
  // The normal form: level prefix and one trailing "\n" removed.
  std::string text;
  bool info = false;  // logged at KERN_INFO
};

struct ReadResult {
  long result = 0;  // 0, or the negative errno of the open or read
  std::string text;
};

struct ForwardResult {
  bool came_out = false;
  // The bytes that came out where they differ from those sent (a receive path
  // can change the outer VLAN tag); empty when they came out as sent.
  std::vector<uint8_t> left_as;
};

class Target {
 public:
  virtual ~Target() = default;
  // Once, before the first step, with every port the script names, so that
  // making ports never logs between steps. Returns false with a message when
  // the target cannot be set up.
  virtual bool prepare(const std::vector<std::string>& ports, std::string* error) = 0;
  // args: the module's parameters, as insmod's arguments ("" for none).
  virtual int load(const std::string& args) = 0;
  // 0, or -2 when the module is not loaded.
  virtual int unload() = 0;
  // Opens the control file for writing as uid (root without CAP_NET_ADMIN
  // when net_admin is false), makes one write call of bytes, closes it. The
  // write's result, or the open's error (-2 when absent, -13).
  virtual long write(const std::string& bytes, unsigned uid, bool net_admin = true) = 0;
  // One write call of count bytes from a user buffer that cannot be read.
  virtual long write_fault(size_t count) = 0;
  // Opens the control file for reading and reads it to its end.
  virtual ReadResult read() = 0;
  // The same of the stats file.
  virtual ReadResult read_stats() = 0;
  // Sends frame (bytes from the destination MAC on) into the bridge through
  // port and tells whether it came out of another port, and as what.
  virtual ForwardResult forward(const std::string& port, const std::vector<uint8_t>& frame) = 0;
  // Sends frame into the bridge through port with the bridge device's own
  // address as its destination, and tells whether the device received it.
  virtual bool deliver(const std::string& port, std::vector<uint8_t> frame) = 0;
  // Makes the next load's proc_mkdir, proc_create (of the control file),
  // proc_create_stats (of the stats file), alloc_percpu, vzalloc (the table) or hook registration
  // (with -err) fail. False with a message where the target cannot.
  virtual bool fail(const std::string& what, int err, std::string* error) = 0;
  // The module's log messages since the last call, oldest first.
  virtual std::vector<LogMessage> take_log() = 0;
};

// receive_path_4_1: the stand-in's receive path follows Linux 4.1's, not 6.1's.
std::unique_ptr<Target> make_sim_target(bool receive_path_4_1 = false);
std::unique_ptr<Target> make_kernel_target();

}  // namespace scenario

#endif
