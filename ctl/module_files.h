// The module's files as arpfilterctl uses them: the control file (one command
// a write call, the listing on read) and the counters file. The tool runs on
// /proc; its tests put the host stand-in of the kernel behind the same calls.
#ifndef ARP_FILTER_CTL_MODULE_FILES_H
#define ARP_FILTER_CTL_MODULE_FILES_H

#include <string>

namespace ctl {

constexpr const char kDefaultControlPath[] = "/proc/arp_security/arpfilter";
constexpr const char kDefaultStatsPath[] = "/proc/arp_security/arpfilter_stats";

class ModuleFiles {
 public:
  virtual ~ModuleFiles() = default;
  // One write call of line: the bytes taken, or -errno (of the open or the write).
  virtual long write_control(const std::string& line) = 0;
  // The whole listing into *text: 0, or -errno.
  virtual long read_control(std::string* text) = 0;
  // The whole counters file into *text: 0, or -errno (-ENOENT: the module has none).
  virtual long read_stats(std::string* text) = 0;
  virtual std::string control_path() const = 0;
  virtual std::string stats_path() const = 0;
  // The lock file that writers take one at a time (see writer_lock.h).
  virtual std::string writer_lock_path() const = 0;
};

// The files at these paths, with open(2), read(2) and write(2).
class PathFiles : public ModuleFiles {
 public:
  PathFiles(std::string control, std::string stats, std::string writer_lock)
      : control_(std::move(control)), stats_(std::move(stats)), writer_lock_(std::move(writer_lock)) {}
  long write_control(const std::string& line) override;
  long read_control(std::string* text) override;
  long read_stats(std::string* text) override;
  std::string control_path() const override { return control_; }
  std::string stats_path() const override { return stats_; }
  std::string writer_lock_path() const override { return writer_lock_; }

 private:
  std::string control_, stats_, writer_lock_;
};

// A whole file into *text: 0, or -errno.
long read_whole_file(const std::string& path, std::string* text);
// Writes text to path through a temporary file beside it and a rename, so a
// reader never sees half a file: 0, or -errno.
long replace_file(const std::string& path, const std::string& text);

}  // namespace ctl

#endif
