/*
 * Reads a bindings file into a BindingsFile, writes a new file from the module's state, and brings
 * an existing file's text up to date with that state. Parsing and updating both go through
 * each_line and read_line, so they agree on what each line means. They differ on bad lines:
 * parsing records an error and in the end returns nothing, while updating leaves the line out and
 * carries on. Since the state is newest first and the file oldest first, the state is walked in
 * reverse wherever its bindings are written out.
 */
#include "ctl/model/bindings_file.h"

#include <algorithm>

#include "ctl/model/bindings_file_lines.h"

namespace ctl {

std::optional<BindingsFile> parse_bindings_file(const std::string& name, const std::string& text,
                                                FileProblems* problems, const BindingsLimit& limit) {
  BindingsFile file;
  std::vector<size_t> binding_lines;
  size_t filter_line = 0;
  // The caller's problems may already hold errors from before, so failure is judged by the count
  // having grown, not by its being above zero.
  const size_t errors_before = problems->error_count;
  const std::string hint = encoding_hint(text);
  // Text in the wrong encoding would bring an error on line after line, so a single one that names
  // the cause is given instead.
  if (!hint.empty()) {
    problems->errors.push_back(name + ": " + hint);
    ++problems->error_count;
    return std::nullopt;
  }
  each_line(text, [&](size_t number, const std::string& text_of_line, bool) {
    const Line line = read_line(text_of_line);
    const std::string where = name + ":" + std::to_string(number) + ": ";
    auto fail = [&](const std::string& what) {
      // The count rises even when the message is not kept: starting from none, 12 bad lines leave
      // 5 messages and a count of 12.
      if (problems->errors.size() < FileProblems::kErrorsKept) problems->errors.push_back(where + what);
      ++problems->error_count;
    };
    switch (line.kind) {
      case Line::kNothing:
        return;
      case Line::kBad:
        fail(line.error);
        return;
      case Line::kFilter:
        if (filter_line != 0) {
          fail("a second 'filter' line (the first is line " + std::to_string(filter_line) + ")");
        } else {
          file.filter = line.on;
          filter_line = number;
        }
        return;
      case Line::kBinding:
        break;
    }
    const Binding& b = line.binding;
    // Lines are numbered from 1, so 0 can stand for "not seen". binding_lines runs parallel to
    // file.bindings, and the two must be pushed to together.
    size_t seen = 0;
    for (size_t k = 0; k < file.bindings.size() && seen == 0; ++k)
      if (file.bindings[k] == b) seen = binding_lines[k];
    if (seen != 0) {
      fail(binding_text(b) + " is listed already on line " + std::to_string(seen));
      return;
    }
    // The test for a repeat comes first, so a binding listed twice is reported as that even when
    // the table is full. A binding refused here is not stored: with a limit of 50, the 51st and
    // the 52nd are both reported as binding 51.
    if (file.bindings.size() >= limit.most) {
      fail(binding_text(b) + " is binding " + std::to_string(file.bindings.size() + 1) + ": " + limit.why);
      return;
    }
    const std::string warning = mac_warning(b.mac);
    if (!warning.empty()) problems->warnings.push_back(where + "warning: " + warning);
    file.bindings.push_back(b);
    binding_lines.push_back(number);
  });
  if (problems->error_count != errors_before) return std::nullopt;
  return file;
}

std::string format_bindings_file(const ModuleState& state) {
  std::string text =
      "# arp_filter bindings, written by arpfilterctl save: one 'MAC IPv4' a line,\n"
      "# oldest first; 'filter on|off' sets the switch. Load with: arpfilterctl apply FILE\n";
  text += state.enabled ? "filter on\n" : "filter off\n";
  for (auto it = state.bindings.rbegin(); it != state.bindings.rend(); ++it) text += binding_text(*it) + "\n";
  return text;
}

std::string update_bindings_file(const std::string& name, const std::string& text, const ModuleState& state,
                                 std::vector<std::string>* left_out) {
  // each_line starts after a byte order mark, so the mark has to be copied here to survive.
  std::string out = text.substr(0, text_start(text));
  const std::string eol = line_end_of(text);
  std::vector<Binding> written;
  std::vector<size_t> written_lines;
  size_t filter_written = 0;
  const std::string filter_line = state.enabled ? "filter on" : "filter off";
  // Where the switch goes in a file that had none: before its first binding.
  size_t first_binding_at = std::string::npos;
  each_line(text, [&](size_t number, const std::string& line_text, bool ended) {
    const Line line = read_line(line_text);
    // The CR of a CR LF line is still part of line_text, so adding the line feed alone gives the
    // line back byte for byte.
    const std::string newline = ended ? "\n" : "";
    auto leave_out = [&](const std::string& what) {
      left_out->push_back(name + ":" + std::to_string(number) + ": warning: " + what + "; the line is left out");
    };
    switch (line.kind) {
      case Line::kNothing:
        out += line_text + newline;
        return;
      case Line::kBad:
        leave_out(line.error);
        return;
      case Line::kFilter:
        if (filter_written != 0) {
          leave_out("a second 'filter' line (the first is line " + std::to_string(filter_written) + ")");
          return;
        }
        filter_written = number;
        if (line.on == state.enabled) {
          out += line_text + newline;
        } else {
          // The word alone changes: the line's spaces and comment stay.
          const size_t old_length = line.on ? 2 : 3;
          // For "filter off # x" with the module's switch on, value_at is 7 and old_length 3:
          // "filter ", "on" and " # x" are joined.
          out += line_text.substr(0, line.value_at) + (state.enabled ? "on" : "off") +
                 line_text.substr(line.value_at + old_length) + newline;
        }
        return;
      case Line::kBinding:
        // This is a position in out, not in text, and it is taken before the test below, so a
        // binding line that is then dropped still marks the place for the switch.
        if (first_binding_at == std::string::npos) first_binding_at = out.size();
        // A binding the module no longer holds goes with its line.
        if (!state.contains(line.binding)) return;
        const auto seen = std::find(written.begin(), written.end(), line.binding);
        if (seen != written.end()) {
          leave_out(binding_text(line.binding) + " is listed already on line " +
                    std::to_string(written_lines[static_cast<size_t>(seen - written.begin())]));
          return;
        }
        written.push_back(line.binding);
        written_lines.push_back(number);
        out += line_text + newline;
        return;
    }
  });
  // A last line without a line feed would run into what is added next. The size test keeps an
  // empty line from following a lone byte order mark.
  if (!out.empty() && out.back() != '\n' && out.size() > text_start(text)) out += eol;
  if (filter_written == 0) {
    // With no binding line in the old text, the switch goes after all the kept lines. This must
    // happen before the new bindings are appended, or the switch would land behind them.
    if (first_binding_at == std::string::npos) first_binding_at = out.size();
    out.insert(first_binding_at, filter_line + eol);
  }
  // The module lists newest first; the file holds them oldest first.
  for (auto it = state.bindings.rbegin(); it != state.bindings.rend(); ++it)
    if (std::find(written.begin(), written.end(), *it) == written.end()) out += binding_text(*it) + eol;
  return out;
}

}  // namespace ctl
