// Whole files, read and written: the module's files, the bindings file and
// the tool's own records under /run alike.
#ifndef ARP_FILTER_CTL_FILES_WHOLE_FILE_H
#define ARP_FILTER_CTL_FILES_WHOLE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

// open(2), tried again on ENOTDIR: Linux 4.1's path walk, in its RCU mode,
// fails so when the dentry of a directory on the path dies under it, which
// procfs does at each last reference, /proc/arp_security's while other
// processes open its files. A real ENOTDIR comes back every time.
int open_retrying(const char* path, int flags);

// What read_whole_file returns for a path that is not a regular file, outside
// the range of errno values.
constexpr long kErrNotRegularFile = -4096;
// A whole file into *text: 0, or -errno; -EFBIG past limit bytes. The path
// "-" is standard input; any other must be a regular file, or nothing is
// read (kErrNotRegularFile): a FIFO or a device would never end, or block.
long read_whole_file(const std::string& path, std::string* text, size_t limit = SIZE_MAX);
// What the path is, for a message, when it is not a regular file: "a
// directory", "a FIFO", ...; "" when it is one, or is not there.
std::string file_type_words(const std::string& path);
// read_whole_file's error err on path, for a message: strerror's words, or
// what the path is when it is not a regular file ("a directory, not a
// regular file").
std::string read_error_words(const std::string& path, long err);
// The file a path names once its symbolic links are followed (the last may
// dangle: the file need not exist yet): 0, or -errno.
long resolve_links(const std::string& path, std::string* target);
// Writes text to the file at path (no symbolic link) so that a reader never
// sees half a file and a killed writer leaves nothing behind: the data goes
// to an unnamed file in the same directory (O_TMPFILE), which is linked and
// renamed over path once whole. An existing file's mode and owner are kept;
// a new one is 0644. Callers hold the writers' lock (the link has one fixed
// name a directory): 0, or -errno.
long replace_file(const std::string& path, const std::string& text);
// The names in dir that start with prefix and end with suffix (and are
// longer than both), sorted; none where dir cannot be read.
std::vector<std::string> names_in(const std::string& dir, const std::string& prefix, const std::string& suffix);

}  // namespace ctl

#endif
