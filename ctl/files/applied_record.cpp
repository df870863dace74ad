/*
 * Keeps a text record that ties a file's path to the digest of what it last held. Remembering
 * rebuilds the whole record, with the path's old entry dropped and a new one put last; comparing
 * finds the path's entry and digests the text at hand. Both turn the path into the same key first,
 * so a symbolic link and its target share one entry.
 */
#include "ctl/files/applied_record.h"

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ctl/files/whole_file.h"

namespace ctl {
namespace {

// One "DIGEST PATH" a line. Paths with a line feed are not remembered.
std::vector<std::pair<std::string, std::string>> read_record(const std::string& record) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string text;
  // A record that cannot be read counts as empty: comparing then answers kNever, and remembering
  // starts a new record.
  if (read_whole_file(record, &text, 1 << 20) != 0) return entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The first space ends the digest, which has none itself, so a path with spaces stays whole.
    const size_t space = line.find(' ');
    if (space != std::string::npos) entries.emplace_back(line.substr(0, space), line.substr(space + 1));
    start = end + 1;
  }
  return entries;
}

std::string key_of(const std::string& path) {
  std::string target;
  return resolve_links(path, &target) == 0 ? target : path;
}

}  // namespace

std::string content_digest(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // An empty text gives "0-cbf29ce484222325", the hash's starting value.
  char out[48];
  std::snprintf(out, sizeof out, "%zx-%016llx", text.size(), static_cast<unsigned long long>(h));
  return out;
}

long remember_file(const std::string& record, const std::string& path, const std::string& text) {
  const std::string key = key_of(path);
  if (key.find('\n') != std::string::npos) return -EINVAL;
  std::string out;
  for (const auto& e : read_record(record))
    if (e.second != key) out += e.first + " " + e.second + "\n";
  out += content_digest(text) + " " + key + "\n";
  return replace_file(record, out);
}

Remembered compare_with_record(const std::string& record, const std::string& path, const std::string& text) {
  const std::string key = key_of(path);
  for (const auto& e : read_record(record))
    if (e.second == key) return e.first == content_digest(text) ? Remembered::kSame : Remembered::kChanged;
  return Remembered::kNever;
}

}  // namespace ctl
