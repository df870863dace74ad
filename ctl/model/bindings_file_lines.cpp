/*
 * Splits a line into words and sorts it into nothing, switch, binding or error, and examines a
 * whole text for its byte order mark, line ends and encoding. read_line judges one line with no
 * knowledge of the others, so repeats and limits are left to its callers. For a switch line it
 * also gives the position of the word, which lets a caller replace that word and nothing else.
 */
#include "ctl/model/bindings_file_lines.h"

#include <algorithm>
#include <vector>

namespace ctl {
namespace {

// CR counts as a blank, so the one left at the end of a CR LF line does not become part of the
// last word.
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

// Some editors start a UTF-8 file with one.
const char kByteOrderMark[] = "\xef\xbb\xbf";

}  // namespace

Line read_line(const std::string& text) {
  const std::vector<Word> words = words_of(text);
  Line line;
  // Blank lines and lines with only a comment keep the default kind, kNothing.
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
  // Lines of three or more words whose first two are no binding also end up here, where the first
  // word is quoted and the number of words given.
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

size_t text_start(const std::string& text) { return text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0; }

std::string line_end_of(const std::string& text) {
  // The first line feed decides for the whole file, even one of mixed line ends; a text without
  // any gets LF.
  const size_t lf = text.find('\n');
  return lf != std::string::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

std::string encoding_hint(const std::string& text) {
  const bool utf16_mark = text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0;
  // ASCII in UTF-16: every other byte NUL, the one beside it not.
  const size_t pairs = std::min<size_t>(text.size(), 512) / 2;
  // In the bytes of "a" followed by NUL the pair counts for little, the other way round for big.
  size_t little = 0, big = 0;
  for (size_t i = 0; i < pairs; ++i) {
    little += text[2 * i] != '\0' && text[2 * i + 1] == '\0';
    big += text[2 * i] == '\0' && text[2 * i + 1] != '\0';
  }
  // Half the pairs are enough, since UTF-16 text may also hold characters without a NUL byte: in
  // the first 512 bytes, 128 pairs of 256.
  if (utf16_mark || (pairs > 0 && std::max(little, big) * 2 >= pairs))
    return "the file looks UTF-16 encoded (NUL bytes between its characters); save it as UTF-8 or ASCII "
           "(iconv -f UTF-16 -t UTF-8)";
  // A CR that is the text's very last byte is let through, as read_line takes it for a blank.
  const size_t cr = text.find('\r');
  if (text.find('\n') == std::string::npos && cr != std::string::npos && cr + 1 < text.size())
    return "the file's lines end in CR alone (an old Mac's line ends) and read as one line; save it with LF "
           "or CR LF line ends (tr '\\r' '\\n')";
  return "";
}

}  // namespace ctl
