#include "tools/scenario/transcript.h"

#include <cstdio>

namespace scenario {

std::string quote(const std::string& bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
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

std::string without_ages(const std::string& stats) {
  const std::string header = "port\tmac\tip\tage_ms\n";
  const size_t drops = stats.find(header);
  if (drops == std::string::npos) return stats;
  std::string out = stats.substr(0, drops + header.size());
  for (size_t at = drops + header.size(); at < stats.size();) {
    size_t end = stats.find('\n', at);
    end = end == std::string::npos ? stats.size() : end + 1;
    std::string line = stats.substr(at, end - at);
    const size_t tab = line.rfind('\t');
    const size_t digits_end = line.back() == '\n' ? line.size() - 1 : line.size();
    if (tab != std::string::npos && tab + 1 < digits_end &&
        line.find_first_not_of("0123456789", tab + 1) == digits_end)
      line.replace(tab + 1, digits_end - tab - 1, "-");
    out += line;
    at = end;
  }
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
  if (text.size() >= 2 && text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
    m.info = text[1] == '6';
    text.erase(0, 2);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  m.text = text;
  return m;
}

}  // namespace scenario
