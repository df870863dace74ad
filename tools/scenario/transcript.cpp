#include "tools/scenario/transcript.h"

#include <algorithm>
#include <cstdio>

namespace scenario {

std::string quote(const std::string& bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    // Where plain char is signed, bytes from 0x80 up would be negative and miss the upper range
    // check; the cast keeps them at 128 to 255.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c > 0x7e) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string stats_for_transcript(const std::string& stats) {
  // With filter_local the rows have a seventh column, the point.
  std::string header = "port\tnetns\tmac\tip\tcount\tage_ms\n";
  size_t drops = stats.find(header);
  size_t columns = 6;
  if (drops == std::string::npos) {
    header = "port\tnetns\tmac\tip\tcount\tage_ms\tat\n";
    drops = stats.find(header);
    columns = 7;
  }
  if (drops == std::string::npos) return stats;
  std::string out = stats.substr(0, drops + header.size());
  // A row as its fields; rows that are not of the header's fields are kept as they are.
  std::vector<std::string> last;
  auto flush = [&] {
    if (last.empty()) return;
    out += last[0] + "\t-\t" + last[2] + "\t" + last[3] + "\t" + last[4] + "\t-" + (columns == 7 ? "\t" + last[6] : "") +
           "\n";
    last.clear();
  };
  for (size_t at = drops + header.size(); at < stats.size();) {
    size_t end = stats.find('\n', at);
    const bool ended = end != std::string::npos;
    end = ended ? end : stats.size();
    const std::string line = stats.substr(at, end - at);
    at = ended ? end + 1 : end;
    std::vector<std::string> f;
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    const bool row =
        ended && f.size() == columns && !f[4].empty() && f[4].find_first_not_of("0123456789") == std::string::npos;
    if (row && !last.empty() && std::equal(f.begin(), f.begin() + 4, last.begin()) &&
        (columns == 6 || f[6] == last[6])) {
      last[4] = std::to_string(std::stoull(last[4]) + std::stoull(f[4]));
      continue;
    }
    flush();
    if (row)
      last = f;
    else
      out += line + (ended ? "\n" : "");
  }
  flush();
  return out;
}

std::string log_line(const LogMessage& message, bool normal) {
  if (!normal && message.has_raw) return "log " + quote(message.raw);
  return std::string(message.info ? "log info " : "log ") + quote(message.text);
}

LogMessage message_from_raw(const std::string& raw) {
  LogMessage m;
  m.raw = raw;
  m.has_raw = true;
  std::string text = raw;
  // "\0016up\n" gives info true and text "up"; levels other than 6 lose the prefix too, but leave
  // info false.
  if (text.size() >= 2 && text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
    m.info = text[1] == '6';
    text.erase(0, 2);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  m.text = text;
  return m;
}

}  // namespace scenario
