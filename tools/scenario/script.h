// Scenario scripts: one step a line.
#ifndef ARP_FILTER_SCENARIO_SCRIPT_H
#define ARP_FILTER_SCENARIO_SCRIPT_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace scenario {

enum class StepKind { load, unload, write, write_raw, write_fault, write_as, write_nocap, read, stats, arp, frame, fail };

struct Step {
  int line = 0;
  std::string source;                 // the line as written
  std::vector<std::string> comments;  // the comment lines just before it
  StepKind kind = StepKind::load;
  std::string text;            // write, write-raw, write-as, write-nocap: the bytes written; load: its arguments
  unsigned uid = 0;            // write-as
  size_t count = 0;            // write-fault
  std::string port;            // arp, frame
  std::vector<uint8_t> frame;  // arp, frame: bytes from the destination MAC on
  bool to_device = false;      // arp: sent to the bridge device's own address
  std::string fail_what;       // fail: proc_mkdir, proc_create, proc_create_stats, alloc_percpu, vzalloc or hook
  int fail_err = 0;            // fail hook: the errno the registration returns, negated
};

// False with "line N: why" in error on the first line it cannot understand.
bool parse_script(std::istream& in, std::vector<Step>* steps, std::string* error);
// Comment lines after the last step.
bool parse_script(std::istream& in, std::vector<Step>* steps, std::vector<std::string>* trailing_comments,
                  std::string* error);

// Decodes \n \r \t \\ \xHH; false on any other escape.
bool decode_escapes(const std::string& in, std::string* out);

// Every port the steps name, in first-use order.
std::vector<std::string> ports_of(const std::vector<Step>& steps);

}  // namespace scenario

#endif
