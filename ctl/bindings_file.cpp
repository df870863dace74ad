/*
 * Reads a bindings file's text into a switch setting and a list of bindings, and writes a module's
 * state in the same form. A bad line is recorded and skipped, so one run can report several
 * mistakes, but a single error makes the whole parse return nothing.
 */
#include "ctl/bindings_file.h"

namespace ctl {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A '#' ends a word even with no blank before it, so 'on#x' gives 'on'. Counting '\r' as blank
// lets files with CRLF line ends parse.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i]) && line[i] != '#') ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::optional<BindingsFile> parse_bindings_file(const std::string& name, const std::string& text,
                                                FileProblems* problems) {
  BindingsFile file;
  std::vector<size_t> binding_lines;
  size_t filter_line = 0;
  // The caller's problems may already hold errors; the result depends on those added here.
  const size_t errors_before = problems->error_count;
  // Some editors start a UTF-8 file with one.
  const std::string bom = "\xef\xbb\xbf";
  size_t start = text.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> words = words_of(text.substr(start, end - start));
    // For a last line without a newline this is text.size() + 1, which ends the loop.
    start = end + 1;
    const std::string where = name + ":" + std::to_string(number) + ": ";
    auto fail = [&](const std::string& what) {
      // The kept messages are bounded, while the count goes on past them.
      if (problems->errors.size() < FileProblems::kErrorsKept) problems->errors.push_back(where + what);
      ++problems->error_count;
    };
    if (words.empty()) continue;
    if (words[0] == "filter") {
      if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
        fail("'filter' takes one word, 'on' or 'off'");
      } else if (filter_line != 0) {
        fail("a second 'filter' line (the first is line " + std::to_string(filter_line) + ")");
      } else {
        file.filter = words[1] == "on";
        filter_line = number;
      }
      continue;
    }
    if (words.size() != 2) {
      fail(quoted(words[0]) + ": expected a binding 'MAC IPv4' or 'filter on|off', got " +
           std::to_string(words.size()) + (words.size() == 1 ? " word" : " words"));
      continue;
    }
    std::string error;
    const std::optional<Binding> b = parse_binding(words[0], words[1], &error);
    if (!b) {
      fail(error);
      continue;
    }
    // Zero can mean 'not found' because lines count from 1. Parsed values are compared, so
    // '1:2:3:4:5:6' and '01:02:03:04:05:06' with one address are duplicates.
    size_t seen = 0;
    for (size_t k = 0; k < file.bindings.size() && seen == 0; ++k)
      if (file.bindings[k] == *b) seen = binding_lines[k];
    if (seen != 0) {
      fail(binding_text(*b) + " is listed already on line " + std::to_string(seen));
      continue;
    }
    if (file.bindings.size() == static_cast<size_t>(kMaxBindings)) {
      fail(binding_text(*b) + " is binding " + std::to_string(kMaxBindings + 1) + ": the module holds at most " +
           std::to_string(kMaxBindings));
      continue;
    }
    const std::string warning = mac_warning(b->mac);
    if (!warning.empty()) problems->warnings.push_back(where + "warning: " + warning);
    file.bindings.push_back(*b);
    // Must grow together with file.bindings: the duplicate search uses one index for both.
    binding_lines.push_back(number);
  }
  if (problems->error_count != errors_before) return std::nullopt;
  return file;
}

std::string format_bindings_file(const ModuleState& state) {
  std::string text =
      "# arp_filter bindings, written by arpfilterctl save: one 'MAC IPv4' a line,\n"
      "# oldest first; 'filter on|off' sets the switch. Load with: arpfilterctl apply FILE\n";
  text += state.enabled ? "filter on\n" : "filter off\n";
  // The state lists the newest first, so walking it backwards gives the file's oldest first order.
  for (auto it = state.bindings.rbegin(); it != state.bindings.rend(); ++it) text += binding_text(*it) + "\n";
  return text;
}

}  // namespace ctl
