// The bindings file that save writes and apply and check read:
//
//   # a comment; blank lines are skipped, '#' starts a comment anywhere
//   filter on                        (or off; at most once; absent: the switch is left as it is)
//   10:22:33:44:55:66 192.168.1.1    (one binding a line, oldest first, at most the module's table holds)
#ifndef ARP_FILTER_CTL_BINDINGS_FILE_H
#define ARP_FILTER_CTL_BINDINGS_FILE_H

#include <optional>
#include <string>
#include <vector>

#include "ctl/model/binding.h"
#include "ctl/model/module_state.h"

namespace ctl {

struct BindingsFile {
  std::optional<bool> filter;     // the switch it asks for, if any
  std::vector<Binding> bindings;  // oldest first
};

// What is wrong with a file, each as "NAME:LINE: what": the first few errors
// (a file that is no bindings file at all has one on every line) and how
// many there are; and warnings, of bindings that can match no frame.
struct FileProblems {
  static constexpr size_t kErrorsKept = 5;
  std::vector<std::string> errors;
  size_t error_count = 0;
  std::vector<std::string> warnings;
};

// The most bindings a file may hold (the table's size), and the words that
// say whose size it is, for the error of one too many.
struct BindingsLimit {
  size_t most = kDefaultMaxBindings;
  std::string why = "the module holds at most " + std::to_string(kDefaultMaxBindings);
};

// Reads the whole text (a UTF-8 byte order mark at its start is skipped);
// with any error nothing is returned.
std::optional<BindingsFile> parse_bindings_file(const std::string& name, const std::string& text,
                                                FileProblems* problems, const BindingsLimit& limit = {});

// The module's state in that format, oldest binding first, so that applying
// it to a fresh load rebuilds the same listing: what save writes to a new file.
std::string format_bindings_file(const ModuleState& state);

// What save writes over a file that holds text: the file as it is, but for
// its switch line and its binding lines. Comments, blank lines and the lines
// of bindings still held stay as they are, in their order; the line of a
// binding no longer held goes, a comment at its end with it (a comment on a
// line of its own stays); the bindings new to the file follow at its end,
// oldest first. The switch line's word is made the module's (a file without
// one gets "filter on|off" before its first binding line). A line that is
// none of these (an error, a second switch line, a binding listed again) is
// left out, and said in *left_out as "NAME:LINE: warning: what; the line is
// left out".
std::string update_bindings_file(const std::string& name, const std::string& text, const ModuleState& state,
                                 std::vector<std::string>* left_out);

}  // namespace ctl

#endif
