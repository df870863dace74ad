/*
 * Parses the module's listing, its counters and the text of its max_bindings parameter into
 * values. parse_listing and parse_counters both cut the text with split_lines and stop at the
 * first line they can't read, giving its number and content in *error. A missing final line feed
 * is looked at only after the lines, so a malformed line is reported ahead of a text that was cut
 * short. Nothing partly read is returned: the result is whole or empty.
 */
#include "ctl/model/module_state.h"

#include <cctype>
#include <algorithm>

namespace ctl {
namespace {

// A line feed ends a line and does not start another, so "a\n" is one line. Empty text gives no
// lines and counts as properly ended.
std::vector<std::string> split_lines(const std::string& text, bool* ends_with_newline) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      *ends_with_newline = false;
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  *ends_with_newline = true;
  return lines;
}

// Unlike split_lines, this keeps the empty piece after a last separator: "a\t" gives two fields,
// and empty text gives one. Callers that count columns depend on it.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::optional<uint64_t> parse_count(const std::string& s) {
  // The largest 19-digit number is below 2^64, about 1.8 * 10^19, so the sum below cannot
  // overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string line_error(size_t index, const std::string& line, const char* expected) {
  return "line " + std::to_string(index + 1) + " " + quoted(line) + ": expected " + expected;
}

}  // namespace

bool ModuleState::contains(const Binding& b) const {
  return std::find(bindings.begin(), bindings.end(), b) != bindings.end();
}

// Reads decimal, octal after a leading 0 and hex after 0x, with an optional plus before and one
// line feed after: "32", "040" and "0x20\n" all give 32. The result is 1 to kMostBindings;
// anything else gives nothing.
std::optional<size_t> parse_max_bindings(const std::string& text) {
  size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  unsigned base = 10;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    // The prefix counts only with a hex digit behind it. A bare "0x" is read as octal, stops at
    // the 'x' and is refused for what is left over.
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      base = 16;
      i += 2;
    }
  }
  const size_t first = i;
  uint64_t n = 0;
  for (; i < text.size(); ++i) {
    const int c = std::tolower(static_cast<unsigned char>(text[i]));
    // A character that is no digit gets the value base, so the one test below stops at it and also
    // at a digit too large for the base, such as 8 in octal.
    const unsigned digit = std::isdigit(c) ? static_cast<unsigned>(c - '0') : std::isxdigit(c) ? static_cast<unsigned>(c - 'a' + 10) : base;
    if (digit >= base) break;
    n = n * base + digit;
    // Tested after each digit, n is never above kMostBindings when it is next multiplied, so input
    // of any length cannot overflow it.
    if (n > static_cast<uint64_t>(kMostBindings)) return std::nullopt;
  }
  if (i == first || (text.substr(i) != "" && text.substr(i) != "\n") || n < 1) return std::nullopt;
  return static_cast<size_t>(n);
}

std::optional<ModuleState> parse_listing(const std::string& text, std::string* error, size_t capacity) {
  bool newline = true;
  const std::vector<std::string> lines = split_lines(text, &newline);
  ModuleState state;
  if (lines.empty() || (lines[0] != "arp filter enable = 0" && lines[0] != "arp filter enable = 1")) {
    *error = line_error(0, lines.empty() ? "" : lines[0], "'arp filter enable = 0' or '... = 1'");
    return std::nullopt;
  }
  // The comparison above leaves only '0' or '1' as the last character.
  state.enabled = lines[0].back() == '1';
  if (lines.size() < 2 || lines[1] != "MAC\t\t\t\tip") {
    *error = line_error(1, lines.size() < 2 ? "" : lines[1], "the header 'MAC\\t\\t\\t\\tip'");
    return std::nullopt;
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Tab and space together are the separator, hence the step of two to the address. Without it
    // both values stay empty and the line is refused below.
    const size_t tab = line.find("\t ");
    std::optional<std::array<uint8_t, 6>> mac;
    std::optional<std::array<uint8_t, 4>> ip;
    if (tab != std::string::npos) {
      mac = parse_mac(line.substr(0, tab));
      ip = parse_ipv4(line.substr(tab + 2));
    }
    if (!mac || !ip) {
      *error = line_error(i, line, "a binding 'MAC\\t IPv4'");
      return std::nullopt;
    }
    state.bindings.push_back(Binding{*mac, *ip});
  }
  if (!newline) {
    *error = "the listing ends without a line feed";
    return std::nullopt;
  }
  state.capacity = capacity;
  // A table filled exactly to capacity is valid; only more than that is refused.
  if (state.bindings.size() > capacity) {
    *error = "the listing shows " + std::to_string(state.bindings.size()) + " bindings, more than the module holds";
    return std::nullopt;
  }
  return state;
}

std::optional<Counters> parse_counters(const std::string& text, std::string* error) {
  bool newline = true;
  const std::vector<std::string> lines = split_lines(text, &newline);
  Counters counters;
  size_t i = 0;
  // rfind from position 0 matches only at the line's start. If no line starts so, the whole text
  // is counters and last_drops stays empty.
  for (; i < lines.size() && lines[i].rfind("last drops", 0) != 0; ++i) {
    const size_t space = lines[i].find(' ');
    const auto value = space == std::string::npos ? std::nullopt : parse_count(lines[i].substr(space + 1));
    // A name is shown on a terminal and in JSON as it stands: printable ASCII only.
    const bool printable = std::all_of(lines[i].begin(), lines[i].begin() + std::min(space, lines[i].size()),
                                       [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    // A line with no space has no value, and one that starts with a space has no name.
    if (space == 0 || !value || !printable) {
      *error = line_error(i, lines[i], "a counter 'NAME N' or 'last drops (newest first):'");
      return std::nullopt;
    }
    counters.values.emplace_back(lines[i].substr(0, space), *value);
  }
  if (i < lines.size()) {
    // "last drops (newest first):", then the column header, which with
    // filter_local names a seventh column, the point each drop was judged at.
    const size_t columns = i + 1 < lines.size() && split(lines[i + 1], '\t').size() == 7 ? 7 : 6;
    // Steps over the title and the column header. If the title was the last line, i is now past
    // the end and the loop does not run.
    i += 2;
    for (; i < lines.size(); ++i) {
      const std::vector<std::string> f = split(lines[i], '\t');
      // What is shown on a terminal or in JSON: nothing but printable ASCII.
      const bool printable = std::all_of(lines[i].begin(), lines[i].end(),
                                         [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
      const bool point_ok = columns == 6 || (f.size() == 7 && (f[6] == "forward" || f[6] == "local"));
      // Each number is parsed only if everything before it was good, so age alone tells whether
      // the whole line is. The field count is tested before f is indexed here, which keeps f[1],
      // f[4] and f[5] in range.
      const auto netns = f.size() == columns && point_ok && printable ? parse_count(f[1]) : std::nullopt;
      const auto count = netns ? parse_count(f[4]) : std::nullopt;
      const auto age = count ? parse_count(f[5]) : std::nullopt;
      if (!age) {
        *error = line_error(i, lines[i],
                            columns == 6 ? "a drop 'port\\tnetns\\tmac\\tip\\tcount\\tage_ms'"
                                         : "a drop 'port\\tnetns\\tmac\\tip\\tcount\\tage_ms\\tforward|local'");
        return std::nullopt;
      }
      // The MAC and IP fields are kept as the text they came in, checked only for printable
      // characters; the last member is empty in the six-column form.
      counters.last_drops.push_back(DropRecord{f[0], *netns, f[2], f[3], *count, *age, columns == 7 ? f[6] : ""});
    }
  }
  if (!newline) {
    *error = "the counters end without a line feed";
    return std::nullopt;
  }
  return counters;
}

}  // namespace ctl
