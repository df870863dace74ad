/*
 * Reads and writes the module's files by path, and works out from modprobe's configuration and
 * from parameter text what the module is or will be given. The reads hand a path to
 * read_whole_file and pass its result on; only the control file is written, one command a call.
 */
#include "ctl/files/module_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace ctl {

long PathFiles::write_control(const std::string& line) {
  const int fd = open_retrying(control_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  ssize_t n;
  do {
    // Only an interrupted write that took nothing is tried again. A short count goes back to the
    // caller, since writing the rest would be a separate command.
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // errno is taken before close, which may change it.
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
long PathFiles::read_max_bindings(std::string* text) { return read_whole_file(kDefaultMaxBindingsPath, text); }

std::string PathFiles::modprobe_dir() const {
  const char* dir = std::getenv("ARPFILTERCTL_MODPROBE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kDefaultModprobeDir;
}

// A folder that cannot be opened gives no names, and so no value.
std::optional<ConfiguredOption> configured_max_bindings(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) names.push_back(name);
    }
    closedir(d);
  }
  // readdir has no set order; the sort is what makes "last" mean last by name.
  std::sort(names.begin(), names.end());
  std::optional<ConfiguredOption> found;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    std::string text;
    if (read_whole_file(path, &text, 1 << 20) < 0) continue;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      line = line.substr(0, line.find('#'));
      std::istringstream words(line);
      std::string verb, module, word;
      if (!(words >> verb >> module) || verb != "options") continue;
      // modprobe takes '-' and '_' in a module's name as one.
      std::replace(module.begin(), module.end(), '-', '_');
      if (module != "arp_filter") continue;
      // A later match replaces an earlier one: with max_bindings=100 in a.conf and 200 in b.conf,
      // the result is "200" from b.conf. The value stays text, unchecked.
      while (words >> word)
        if (word.rfind("max_bindings=", 0) == 0) found = ConfiguredOption{word.substr(13), path};
    }
  }
  return found;
}

// Only the first line counts, and empty items are dropped: "wl,,eth5\n" gives "wl" and "eth5".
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

