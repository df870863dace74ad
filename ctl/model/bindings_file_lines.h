// A bindings file's lines, each read on its own (bindings_file.h's grammar),
// and what a whole text says of its encoding and line ends: what parse and
// update share.
#ifndef ARP_FILTER_CTL_MODEL_BINDINGS_FILE_LINES_H
#define ARP_FILTER_CTL_MODEL_BINDINGS_FILE_LINES_H

#include <cstddef>
#include <string>

#include "ctl/model/binding.h"

namespace ctl {

// One line of a bindings file as read on its own, before what the other lines
// make of it (a second switch line, a binding listed twice, the 51st).
struct Line {
  enum Kind { kNothing, kFilter, kBinding, kBad } kind = kNothing;
  bool on = false;      // kFilter
  size_t value_at = 0;  // kFilter: where its 'on' or 'off' is in the line
  Binding binding{};    // kBinding
  std::string error;    // kBad
};

Line read_line(const std::string& text);

// Where the text's first line starts: after a UTF-8 byte order mark, which
// some editors start a file with.
size_t text_start(const std::string& text);

// What the file's own lines end with, for the lines save adds: CR LF where
// its first line ends so (a file edited on Windows), else LF.
std::string line_end_of(const std::string& text);

// A file that no line of can be read for its encoding or its line ends: what
// to do about it, or nothing.
std::string encoding_hint(const std::string& text);

// Calls visit(number, line text without its line feed, whether a line feed ended it) for each line.
template <typename F>
void each_line(const std::string& text, F visit) {
  size_t start = text_start(text);
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    visit(number, text.substr(start, end - start), ended);
    start = end + 1;
  }
}

}  // namespace ctl

#endif
