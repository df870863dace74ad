// The load switches' values, both off until a load sets them.
#include "base/load_options.h"

namespace af {

LoadOptions gloadOptions = {false, false};

bool parse_load_switch(const char* value, bool* out) {
  if (value == nullptr || (value[0] != '0' && value[0] != '1') || value[1] != '\0') return false;
  *out = value[0] == '1';
  return true;
}

}  // namespace af
