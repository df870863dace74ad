#include "ctl/model/bindings_file.h"

#include <algorithm>

namespace ctl {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Word {
  size_t at;  // in the line
  std::string text;
};

std::vector<Word> words_of(const std::string& line) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i]) && line[i] != '#') ++i;
    words.push_back({start, line.substr(start, i - start)});
  }
  return words;
}

// One line of a bindings file as read on its own, before what the other lines
// make of it (a second switch line, a binding listed twice, the 51st).
struct Line {
  enum Kind { kNothing, kFilter, kBinding, kBad } kind = kNothing;
  bool on = false;      // kFilter
  size_t value_at = 0;  // kFilter: where its 'on' or 'off' is in the line
  Binding binding{};    // kBinding
  std::string error;    // kBad
};

Line read_line(const std::string& text) {
  const std::vector<Word> words = words_of(text);
  Line line;
  if (words.empty()) return line;
  if (words[0].text == "filter") {
    if (words.size() == 2 && (words[1].text == "on" || words[1].text == "off")) {
      line.kind = Line::kFilter;
      line.on = words[1].text == "on";
      line.value_at = words[1].at;
    } else {
      line.kind = Line::kBad;
      line.error = words.size() == 2 ? "'filter' takes 'on' or 'off', not " + quoted(words[1].text)
                                     : "'filter' takes one word, 'on' or 'off', got " +
                                           (words.size() == 1 ? std::string("none")
                                                              : std::to_string(words.size() - 1) + " words");
    }
    return line;
  }
  if (words.size() > 2) {
    // A good binding and a word more: the word is at fault (a non-breaking
    // space pasted before a comment, say, shows as \xc2\xa0).
    std::string ignored;
    if (parse_binding(words[0].text, words[1].text, &ignored)) {
      line.kind = Line::kBad;
      line.error = quoted(words[2].text) + " after the binding " + quoted(words[0].text + " " + words[1].text) +
                   ": a line holds one binding 'MAC IPv4'; a comment starts with '#'";
      return line;
    }
  }
  if (words.size() != 2) {
    line.kind = Line::kBad;
    line.error = quoted(words[0].text) + ": expected a binding 'MAC IPv4' or 'filter on|off', got " +
                 std::to_string(words.size()) + (words.size() == 1 ? " word" : " words");
    return line;
  }
  const std::optional<Binding> b = parse_binding(words[0].text, words[1].text, &line.error);
  line.kind = b ? Line::kBinding : Line::kBad;
  if (b) line.binding = *b;
  return line;
}

// Some editors start a UTF-8 file with one.
const char kByteOrderMark[] = "\xef\xbb\xbf";

size_t text_start(const std::string& text) { return text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0; }

// What the file's own lines end with, for the lines save adds: CR LF where
// its first line ends so (a file edited on Windows), else LF.
std::string line_end_of(const std::string& text) {
  const size_t lf = text.find('\n');
  return lf != std::string::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// A file that no line of can be read for its encoding or its line ends: what
// to do about it, or nothing.
std::string encoding_hint(const std::string& text) {
  const bool utf16_mark = text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0;
  // ASCII in UTF-16: every other byte NUL, the one beside it not.
  const size_t pairs = std::min<size_t>(text.size(), 512) / 2;
  size_t little = 0, big = 0;
  for (size_t i = 0; i < pairs; ++i) {
    little += text[2 * i] != '\0' && text[2 * i + 1] == '\0';
    big += text[2 * i] == '\0' && text[2 * i + 1] != '\0';
  }
  if (utf16_mark || (pairs > 0 && std::max(little, big) * 2 >= pairs))
    return "the file looks UTF-16 encoded (NUL bytes between its characters); save it as UTF-8 or ASCII "
           "(iconv -f UTF-16 -t UTF-8)";
  const size_t cr = text.find('\r');
  if (text.find('\n') == std::string::npos && cr != std::string::npos && cr + 1 < text.size())
    return "the file's lines end in CR alone (an old Mac's line ends) and read as one line; save it with LF "
           "or CR LF line ends (tr '\\r' '\\n')";
  return "";
}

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

}  // namespace

std::optional<BindingsFile> parse_bindings_file(const std::string& name, const std::string& text,
                                                FileProblems* problems) {
  BindingsFile file;
  std::vector<size_t> binding_lines;
  size_t filter_line = 0;
  const size_t errors_before = problems->error_count;
  const std::string hint = encoding_hint(text);
  if (!hint.empty()) {
    problems->errors.push_back(name + ": " + hint);
    ++problems->error_count;
    return std::nullopt;
  }
  each_line(text, [&](size_t number, const std::string& text_of_line, bool) {
    const Line line = read_line(text_of_line);
    const std::string where = name + ":" + std::to_string(number) + ": ";
    auto fail = [&](const std::string& what) {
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
    size_t seen = 0;
    for (size_t k = 0; k < file.bindings.size() && seen == 0; ++k)
      if (file.bindings[k] == b) seen = binding_lines[k];
    if (seen != 0) {
      fail(binding_text(b) + " is listed already on line " + std::to_string(seen));
      return;
    }
    if (file.bindings.size() == static_cast<size_t>(kMaxBindings)) {
      fail(binding_text(b) + " is binding " + std::to_string(kMaxBindings + 1) + ": the module holds at most " +
           std::to_string(kMaxBindings));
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
          out += line_text.substr(0, line.value_at) + (state.enabled ? "on" : "off") +
                 line_text.substr(line.value_at + old_length) + newline;
        }
        return;
      case Line::kBinding:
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
  if (!out.empty() && out.back() != '\n' && out.size() > text_start(text)) out += eol;
  if (filter_written == 0) {
    if (first_binding_at == std::string::npos) first_binding_at = out.size();
    out.insert(first_binding_at, filter_line + eol);
  }
  // The module lists newest first; the file holds them oldest first.
  for (auto it = state.bindings.rbegin(); it != state.bindings.rend(); ++it)
    if (std::find(written.begin(), written.end(), *it) == written.end()) out += binding_text(*it) + eol;
  return out;
}

}  // namespace ctl
