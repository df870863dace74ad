// What apply and save last put in each bindings file, remembered until the
// next boot (under /run), so that a save when the service stops can tell the
// administrator's edits, not yet applied, from its own file, and keep them.
#ifndef ARP_FILTER_CTL_APPLIED_RECORD_H
#define ARP_FILTER_CTL_APPLIED_RECORD_H

#include <string>

namespace ctl {

constexpr const char kDefaultAppliedRecordPath[] = "/run/arpfilterctl.applied";

// A digest of a file's contents: its length and a 64-bit FNV-1a, in hex.
std::string content_digest(const std::string& text);

// Records, in the record file at record, that the file at path (symbolic
// links followed) now holds text. Callers hold the writers' lock: 0, or -errno.
long remember_file(const std::string& record, const std::string& path, const std::string& text);

enum class Remembered { kSame, kChanged, kNever };
// Whether text is what was last recorded for path.
Remembered compare_with_record(const std::string& record, const std::string& path, const std::string& text);

}  // namespace ctl

#endif
