/*
 * Settles which exempt port list applies and names the source that gave it. The loaded module's
 * parameter is asked first, then the modprobe configuration, then the built-in list. The
 * configuration scan merges the directories by file name and lets the last setting read win.
 */
#include "ctl/snoop/exempt_source.h"

#include <map>
#include <sstream>

#include "ctl/files/whole_file.h"

namespace ctl {
namespace snoop {

std::vector<std::string> default_modprobe_dirs() {
  return {"/etc/modprobe.d", "/run/modprobe.d", "/usr/local/lib/modprobe.d", "/usr/lib/modprobe.d",
          "/lib/modprobe.d"};
}

std::string modprobe_exempt_ports(const std::vector<std::string>& dirs) {
  std::map<std::string, std::string> by_name;  // file name -> path, the first dir's
  // emplace leaves a name already present alone, so the order of dirs decides which file is read,
  // while the map's sorting decides when.
  for (const std::string& dir : dirs)
    for (const std::string& name : names_in(dir, "", ".conf")) by_name.emplace(name, dir + "/" + name);
  std::string value;
  bool found = false;
  for (const auto& file : by_name) {
    std::string text;
    if (read_whole_file(file.second, &text, 1 << 20) != 0) continue;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string verb, module, word;
      if (!(words >> verb >> module) || verb != "options" || (module != "arp_filter" && module != "arp-filter"))
        continue;
      while (words >> word) {
        if (word.compare(0, 13, "exempt_ports=") != 0) continue;
        std::string v = word.substr(13);
        // The size test keeps a lone quote from serving as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // A later setting replaces the earlier one whole; the lists are not joined.
        value = v;
        found = true;
      }
    }
  }
  // An empty value set on purpose exempts no port, which "not set" is not.
  return found ? (value.empty() ? std::string(",") : value) : "";
}

ExemptSource find_exempt_ports(ModuleFiles& files, const std::vector<std::string>& modprobe_dirs) {
  std::string text;
  // A successful read settles it even when the text is empty.
  if (files.read_exempt_ports(&text) == 0) return {text, "exempt_ports"};
  const std::string set = modprobe_exempt_ports(modprobe_dirs);
  if (!set.empty()) return {set, "modprobe.d"};
  return {kBuiltInExemptPorts, "built-in"};
}

}  // namespace snoop
}  // namespace ctl
