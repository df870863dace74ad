// What the commands that read a bindings file share (save, check, diff,
// apply): the file read and checked, its name and errors in words, the plan
// apply makes of it, and the names a journal line lists.
#ifndef ARP_FILTER_CTL_COMMANDS_BINDINGS_INPUT_H
#define ARP_FILTER_CTL_COMMANDS_BINDINGS_INPUT_H

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ctl/leases/lease_state.h"
#include "ctl/model/apply_plan.h"
#include "ctl/model/bindings_file.h"

namespace ctl {

// A bindings file is a few KiB; more is some other file, or a device that never ends.
constexpr size_t kMaxFileBytes = 1 << 20;

// The path as messages name it: "<stdin>" for "-".
std::string file_name(const std::string& path);
// Why the file at path cannot be read (read_whole_file's err), in words.
std::string file_error(const std::string& path, long err);

// The file read and checked whole; what is wrong said (a handful of errors
// at most), and nothing returned if anything is.
std::optional<BindingsFile> load_bindings_file(const std::string& path, bool writing, std::ostream& err,
                                               std::string* text, const BindingsLimit& limit);

// What apply runs to make the module hold the file. The file holds the static
// bindings; the leases' stay (*kept), as many as fit beside them.
std::vector<Step> plan_file(const ModuleState& state, const LeaseState& leases, const BindingsFile& file,
                            LeaseState* kept);

// "A, B, C and 2 more": the first few of a list, and how many more.
std::string first_few(const std::vector<std::string>& names);

}  // namespace ctl

#endif
