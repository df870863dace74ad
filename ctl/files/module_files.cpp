#include "ctl/files/module_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace ctl {

long PathFiles::write_control(const std::string& line) {
  const int fd = open_retrying(control_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const long result = n < 0 ? -errno : static_cast<long>(n);
  close(fd);
  return result;
}

long PathFiles::read_control(std::string* text) { return read_whole_file(control_, text); }
long PathFiles::read_stats(std::string* text) { return read_whole_file(stats_, text); }
long PathFiles::read_exempt_ports(std::string* text) { return read_whole_file(kDefaultExemptPortsPath, text); }
long PathFiles::read_load_switch(const std::string& name, std::string* text) {
  return read_whole_file(kModuleParametersDir + name, text);
}

std::vector<std::string> parse_exempt_ports(const std::string& text) {
  std::vector<std::string> prefixes;
  size_t start = 0;
  const size_t end = text.find_first_of("\n");
  const std::string value = text.substr(0, end);
  while (start < value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    if (comma > start) prefixes.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return prefixes;
}

}  // namespace ctl

