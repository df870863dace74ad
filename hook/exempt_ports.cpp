// The exempt ports' table: parsed from the exempt_ports parameter at load.
#include "hook/exempt_ports.h"

namespace af {

namespace {

// Bytes no port's name holds (nor a list's separator): a prefix with one
// would match nothing, or not what was meant.
bool bad_prefix_byte(char c) {
  return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr uint32_t first_byte_bit(char c) { return 1u << (static_cast<unsigned char>(c) % 32); }
constexpr int first_byte_word(char c) { return static_cast<unsigned char>(c) / 32; }

}  // namespace

// KS_EXEMPT_PORTS_DEFAULT's table, in static storage with no code run: a
// unit test checks it against the parse of that text.
static_assert(first_byte_word('w') == 3 && first_byte_word('e') == 3, "the default's first bytes' word");
ExemptPorts gexemptPorts = {{0, 0, 0, first_byte_bit('e') | first_byte_bit('w'), 0, 0, 0, 0},
                            3,
                            {2, 4, 4},
                            {{'w', 'l'}, {'e', 't', 'h', '5'}, {'e', 't', 'h', '6'}}};

ExemptPortsFault parse_exempt_ports(const char* value, ExemptPorts* out, int* index) {
  ExemptPorts parsed = {};
  *index = 0;
  if (value == nullptr || *value == '\0') {
    *out = parsed;
    return ExemptPortsFault::none;
  }
  const char* p = value;
  for (;;) {
    *index = parsed.count + 1;
    if (parsed.count == kMaxExemptPorts) return ExemptPortsFault::too_many;
    int len = 0;
    for (; p[len] != '\0' && p[len] != ','; ++len) {
      if (len == kMaxExemptPrefixLen) return ExemptPortsFault::too_long;
      if (bad_prefix_byte(p[len])) return ExemptPortsFault::bad_byte;
      parsed.prefix[parsed.count][len] = p[len];
    }
    if (len == 0) return ExemptPortsFault::empty;
    parsed.len[parsed.count] = static_cast<uint8_t>(len);
    parsed.first_bytes[first_byte_word(p[0])] |= first_byte_bit(p[0]);
    ++parsed.count;
    if (p[len] == '\0') break;
    p += len + 1;
  }
  *index = 0;
  *out = parsed;
  return ExemptPortsFault::none;
}

// Only when the first byte matched some prefix: out of line, so the test
// costs the verdict of a port that is not exempt a byte, a bit and a branch.
__attribute__((noinline)) bool exempt_port_matches(const char* name) {
  for (int i = 0; i < gexemptPorts.count; ++i) {
    const char* prefix = gexemptPorts.prefix[i];
    int j = 0;
    while (j < gexemptPorts.len[i] && name[j] == prefix[j]) ++j;
    if (j == gexemptPorts.len[i]) return true;
  }
  return false;
}

}  // namespace af
