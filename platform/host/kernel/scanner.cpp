// The kernel's sscanf as Linux 4.1 runs it, for the integer conversions the
// module uses (d, u, x, X, o, i with the h, hh, l, ll, z qualifiers and a field
// width) and '%%'. glibc's scanner differs in many details (signs for
// unsigned conversions, a 0x prefix within the width) and must not stand in.
#include <cstdint>

#include "platform/host/kernel/host_kernel.h"

namespace hostk {
namespace {

// The kernel's ctype: its white space includes 0xa0 (Latin-1 no-break space).
bool k_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0; }
bool k_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool k_isxdigit(unsigned char c) { return k_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char k_tolower(unsigned char c) { return c | 0x20; }

const char* skip_spaces(const char* s) {
  while (k_isspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

const char* fixup_radix(const char* s, unsigned* base) {
  if (*base == 0) {
    if (s[0] == '0') {
      *base = (k_tolower(s[1]) == 'x' && k_isxdigit(static_cast<unsigned char>(s[2]))) ? 16 : 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && k_tolower(s[1]) == 'x') s += 2;
  return s;
}

// simple_strtoull: digits read greedily, the value wrapping in 64 bits.
uint64_t strtoull(const char* s, const char** end, unsigned base) {
  s = fixup_radix(s, &base);
  uint64_t value = 0;
  for (;; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    unsigned digit;
    if (k_isdigit(c))
      digit = c - '0';
    else if (k_tolower(c) >= 'a' && k_tolower(c) <= 'f')
      digit = k_tolower(c) - 'a' + 10;
    else
      break;
    if (digit >= base) break;
    value = value * base + digit;
  }
  *end = s;
  return value;
}

int64_t strtoll(const char* s, const char** end, unsigned base) {
  if (*s == '-') return static_cast<int64_t>(0 - strtoull(s + 1, end, base));
  return static_cast<int64_t>(strtoull(s, end, base));
}

}  // namespace

int vsscanf(const char* buf, const char* fmt, va_list args) {
  const char* str = buf;
  int num = 0;
  while (*fmt) {
    // White space in the format matches any run of white space, none included.
    if (k_isspace(static_cast<unsigned char>(*fmt))) {
      fmt = skip_spaces(++fmt);
      str = skip_spaces(str);
    }
    if (*fmt != '%' && *fmt) {
      if (*fmt++ != *str++) break;
      continue;
    }
    if (!*fmt) break;
    ++fmt;

    int field_width = -1;
    if (k_isdigit(static_cast<unsigned char>(*fmt))) {
      field_width = 0;
      while (k_isdigit(static_cast<unsigned char>(*fmt))) field_width = field_width * 10 + (*fmt++ - '0');
      if (field_width <= 0) break;
    }
    int qualifier = -1;
    if (*fmt == 'h' || k_tolower(*fmt) == 'l' || k_tolower(*fmt) == 'z') {
      qualifier = *fmt++;
      if (qualifier == *fmt) {
        if (qualifier == 'h') {
          qualifier = 'H';
          ++fmt;
        } else if (qualifier == 'l') {
          qualifier = 'L';
          ++fmt;
        }
      }
    }
    if (!*fmt) break;
    if (!*str) break;

    unsigned base = 10;
    bool is_sign = false;
    switch (*fmt++) {
      case 'o':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'i':
        base = 0;
        is_sign = true;
        break;
      case 'd':
        is_sign = true;
        break;
      case 'u':
        break;
      case '%':
        if (*str++ != '%') return num;
        continue;
      default:
        return num;
    }

    str = skip_spaces(str);
    unsigned char digit = static_cast<unsigned char>(*str);
    if (is_sign && digit == '-') digit = static_cast<unsigned char>(str[1]);
    if (!digit || (base == 16 && !k_isxdigit(digit)) || (base == 10 && !k_isdigit(digit)) ||
        (base == 8 && (!k_isdigit(digit) || digit > '7')) || (base == 0 && !k_isdigit(digit)))
      break;

    const char* next;
    int64_t sval = 0;
    uint64_t uval = 0;
    if (is_sign)
      sval = strtoll(str, &next, base);
    else
      uval = strtoull(str, &next, base);

    // The width does not limit the reading: the excess digits are divided off
    // afterwards and given back to the input.
    if (field_width > 0 && next - str > field_width) {
      if (base == 0) fixup_radix(str, &base);
      while (next - str > field_width) {
        if (is_sign)
          sval /= static_cast<int64_t>(base);
        else
          uval /= base;
        --next;
      }
    }

    switch (qualifier) {
      case 'H':
        if (is_sign)
          *va_arg(args, signed char*) = static_cast<signed char>(sval);
        else
          *va_arg(args, unsigned char*) = static_cast<unsigned char>(uval);
        break;
      case 'h':
        if (is_sign)
          *va_arg(args, short*) = static_cast<short>(sval);
        else
          *va_arg(args, unsigned short*) = static_cast<unsigned short>(uval);
        break;
      case 'l':
        if (is_sign)
          *va_arg(args, long*) = static_cast<long>(sval);
        else
          *va_arg(args, unsigned long*) = static_cast<unsigned long>(uval);
        break;
      case 'L':
        if (is_sign)
          *va_arg(args, long long*) = sval;
        else
          *va_arg(args, unsigned long long*) = uval;
        break;
      case 'Z':
      case 'z':
        *va_arg(args, size_t*) = static_cast<size_t>(is_sign ? static_cast<uint64_t>(sval) : uval);
        break;
      default:
        if (is_sign)
          *va_arg(args, int*) = static_cast<int>(sval);
        else
          *va_arg(args, unsigned int*) = static_cast<unsigned int>(uval);
        break;
    }
    ++num;
    str = next;
  }
  return num;
}

}  // namespace hostk
