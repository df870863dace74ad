/*
 * Turns a path into a checked bindings file, and a checked file into the steps that make the
 * module match it. load_bindings_file reads the text, has it parsed under the caller's limit and
 * prints the problems; the file it returns can go to plan_file, which adds the lease bindings that
 * stay before it asks for the steps. Nothing here writes to the module or keeps state between
 * calls.
 */
#include "ctl/commands/bindings_input.h"

#include <cstring>

#include "ctl/files/module_files.h"

namespace ctl {

std::string file_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

std::string file_error(const std::string& path, long err) {
  // These two cases get words of their own; any other value is taken as a negated errno.
  if (err == -EFBIG) return "larger than 1 MiB, not a bindings file";
  if (err == kErrNotRegularFile) {
    const std::string kind = file_type_words(path);
    return (kind.empty() ? std::string("not a regular file") : kind) + ", not a bindings file";
  }
  return std::strerror(static_cast<int>(-err));
}

std::optional<BindingsFile> load_bindings_file(const std::string& path, bool writing, std::ostream& err,
                                               std::string* text, const BindingsLimit& limit) {
  const std::string name = file_name(path);
  const long e = read_whole_file(path, text, kMaxFileBytes);
  if (e < 0) {
    err << "arpfilterctl: " << name << ": " << file_error(path, e) << "\n";
    return std::nullopt;
  }
  FileProblems problems;
  std::optional<BindingsFile> file = parse_bindings_file(name, *text, &problems, limit);
  for (const std::string& line : problems.errors) err << line << "\n";
  for (const std::string& line : problems.warnings) err << line << "\n";
  if (problems.error_count > 0) {
    // error_count counts every error, while errors holds only those kept for showing: 12 found and
    // 5 kept reads "12 errors (5 shown, and 7 more)".
    const size_t n = problems.error_count, more = n - problems.errors.size();
    err << "arpfilterctl: " << name << ": " << n << " error" << (n == 1 ? "" : "s");
    if (more > 0) err << " (" << problems.errors.size() << " shown, and " << more << " more)";
    err << (writing ? "; nothing written\n" : "\n");
  }
  return file;
}

std::vector<Step> plan_file(const ModuleState& state, const LeaseState& leases, const BindingsFile& file,
                            LeaseState* kept) {
  *kept = leases_kept_by_apply(leases, state, file.bindings);
  // A copy, so that the caller's file still holds only the static bindings after the leases' are
  // appended.
  BindingsFile wanted = file;
  for (const Lease& l : kept->leases) wanted.bindings.push_back(l.binding);
  return plan_apply(state, wanted);
}

std::string first_few(const std::vector<std::string>& names) {
  constexpr size_t kNamed = 3;
  std::string text;
  // " and " goes before the last name only when that name is among those shown: two names give "A
  // and B", three "A, B and C". With five the loop uses commas alone, and the line after it ends
  // the text with " and 2 more".
  for (size_t i = 0; i < names.size() && i < kNamed; ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  if (names.size() > kNamed) text += " and " + std::to_string(names.size() - kNamed) + " more";
  return text;
}

}  // namespace ctl
