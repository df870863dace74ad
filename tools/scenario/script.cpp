#include "tools/scenario/script.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "tools/scenario/frames.h"

namespace scenario {
namespace {

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Accepts decimal only, and the whole string must be used: "12x" stops at 'x' and "0x10" stops
// after the 0, so both fail. *value is left alone on failure, which lets callers keep a default.
bool parse_number(const std::string& s, long min, long max, long* value) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// The TEXT of a step: the rest after `prefix_words` words and one space.
bool rest_after(const std::string& line, size_t prefix_words, std::string* raw) {
  size_t at = 0;
  for (size_t i = 0; i < prefix_words; ++i) {
    // Each round skips the spaces before a word and then finds the space that ends it. After the
    // loop, at is the single separator, so "write  a" with one prefix word yields " a", its second
    // space kept as text.
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return false;
    at = line.find(' ', at);
    if (at == std::string::npos) {
      *raw = "";
      // The line ended inside this word. If it was the last prefix word the text is simply empty,
      // as in "write-as 5"; if words are still due, the line is too short.
      return i + 1 == prefix_words;
    }
  }
  *raw = line.substr(at + 1);
  return true;
}

bool parse_step(const std::string& line, Step* step, std::string* why) {
  const std::vector<std::string> w = words(line);
  const std::string& verb = w[0];
  long n = 0;
  if (verb == "load" && w.size() > 1) {
    std::string raw;
    rest_after(line, 1, &raw);
    if (!decode_escapes(raw, &step->text)) return *why = "bad escape in text", false;
    step->kind = StepKind::load;
    return true;
  }
  if (verb == "load" || verb == "unload" || verb == "read" || verb == "stats") {
    if (w.size() != 1) return *why = verb + " takes no arguments", false;
    step->kind = verb == "load"     ? StepKind::load
                 : verb == "unload" ? StepKind::unload
                 : verb == "read"   ? StepKind::read
                                    : StepKind::stats;
    return true;
  }
  if (verb == "write" || verb == "write-raw" || verb == "write-nocap") {
    std::string raw;
    rest_after(line, 1, &raw);
    if (!decode_escapes(raw, &step->text)) return *why = "bad escape in text", false;
    if (verb != "write-raw") {
      step->kind = verb == "write" ? StepKind::write : StepKind::write_nocap;
      step->text += '\n';
    } else {
      step->kind = StepKind::write_raw;
    }
    return true;
  }
  if (verb == "write-as") {
    if (w.size() < 2 || !parse_number(w[1], 0, 0xfffffffe, &n)) return *why = "write-as needs a user id", false;
    std::string raw;
    if (!rest_after(line, 2, &raw)) raw.clear();
    if (!decode_escapes(raw, &step->text)) return *why = "bad escape in text", false;
    step->kind = StepKind::write_as;
    step->uid = static_cast<unsigned>(n);
    step->text += '\n';
    return true;
  }
  if (verb == "write-fault") {
    if (w.size() != 2 || !parse_number(w[1], 0, 4096, &n)) return *why = "write-fault needs a count (0-4096)", false;
    step->kind = StepKind::write_fault;
    step->count = static_cast<size_t>(n);
    return true;
  }
  if (verb == "arp") {
    std::array<uint8_t, 6> mac{};
    std::array<uint8_t, 4> ip{};
    if (w.size() < 4 || !parse_mac(w[2], &mac) || !parse_ipv4(w[3], &ip))
      return *why = "arp needs PORT SENDER-MAC SENDER-IP", false;
    ArpOp op = ArpOp::request;
    int vlan = -1;
    for (size_t i = 4; i < w.size(); ++i) {
      if (w[i] == "request") {
        op = ArpOp::request;
      } else if (w[i] == "reply") {
        op = ArpOp::reply;
      } else if (w[i].compare(0, 5, "vlan=") == 0 && parse_number(w[i].substr(5), 0, 4095, &n)) {
        vlan = static_cast<int>(n);
      } else if (w[i] == "to-device") {
        step->to_device = true;
      } else {
        return *why = "arp: unknown option " + w[i], false;
      }
    }
    step->kind = StepKind::arp;
    step->port = w[1];
    step->frame = arp_frame(mac, ip, op, vlan);
    return true;
  }
  if (verb == "frame") {
    std::string hex;
    if (w.size() < 2 || !rest_after(line, 2, &hex) || !parse_hex(hex, &step->frame))
      return *why = "frame needs PORT HEX", false;
    step->kind = StepKind::frame;
    step->port = w[1];
    return true;
  }
  if (verb == "fail") {
    if (w.size() == 2 && (w[1] == "proc_mkdir" || w[1] == "proc_create" || w[1] == "proc_create_stats" ||
                          w[1] == "alloc_percpu" || w[1] == "vzalloc")) {
      step->kind = StepKind::fail;
      step->fail_what = w[1];
      return true;
    }
    if (w.size() == 3 && w[1] == "hook" && parse_number(w[2], -4095, 4095, &n) && n != 0) {
      step->kind = StepKind::fail;
      step->fail_what = w[1];
      step->fail_err = static_cast<int>(n < 0 ? -n : n);
      return true;
    }
    return *why = "fail needs proc_mkdir, proc_create, proc_create_stats, alloc_percpu, vzalloc or hook ERRNO", false;
  }
  return *why = "unknown step " + verb, false;
}

}  // namespace

// Clears *out first, so in and *out must be different strings. On failure *out holds what was
// decoded up to the bad escape.
bool decode_escapes(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      *out += in[i];
      continue;
    }
    // Moves on to the character after the backslash; a backslash that ends the text has none and
    // fails.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case '\\': *out += '\\'; break;
      case 'x': {
        // Exactly two hex digits are needed. In "\x41" i is 1 at the 'x' and the size is 4, so i +
        // 2 = 3 is still inside and the byte is 'A'; "\x4" has size 3 and fails.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
          return false;
        *out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        // Stops on the second digit; the loop's own ++i then moves past it.
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool parse_script(std::istream& in, std::vector<Step>* steps, std::vector<std::string>* trailing_comments,
                  std::string* error) {
  std::string line;
  std::vector<std::string> comments;
  // The number advances on blank and comment lines too, so errors give the line's position in the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // A comment needs '#' in the first column. With a space before it, the line is parsed as a
    // step and fails as an unknown one.
    if (line[0] == '#') {
      comments.push_back(line);
      continue;
    }
    Step step;
    step.line = number;
    step.source = line;
    std::string why;
    if (!parse_step(line, &step, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    // The swap hands over the collected comments and leaves the list empty for the next step.
    step.comments.swap(comments);
    steps->push_back(std::move(step));
  }
  if (trailing_comments != nullptr) trailing_comments->swap(comments);
  return true;
}

bool parse_script(std::istream& in, std::vector<Step>* steps, std::string* error) {
  return parse_script(in, steps, nullptr, error);
}

// The linear search keeps first-use order: steps on b, a, b give b, a.
std::vector<std::string> ports_of(const std::vector<Step>& steps) {
  std::vector<std::string> ports;
  for (const Step& s : steps)
    if ((s.kind == StepKind::arp || s.kind == StepKind::frame) &&
        std::find(ports.begin(), ports.end(), s.port) == ports.end())
      ports.push_back(s.port);
  return ports;
}

}  // namespace scenario
