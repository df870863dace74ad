// The metrics file node_exporter's textfile collector reads, written whole.
#ifndef ARP_FILTER_CTL_METRICS_TEXTFILE_H
#define ARP_FILTER_CTL_METRICS_TEXTFILE_H

#include <string>

namespace ctl {

// Writes text to a temporary file of a name of its own in path's directory,
// then renames it over path: a reader sees the old file or the new one,
// never half of either. Unlike replace_file it needs no lock, so a timer's
// run never waits on a writer of the module; a killed run may leave its
// ".NAME.XXXXXX" behind, which the collector (it reads "*.prom") ignores.
// The file is 0644, for a collector run as another user: 0, or -errno.
long write_textfile(const std::string& path, const std::string& text);

}  // namespace ctl

#endif
