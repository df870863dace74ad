// Linked with --wrap=__cxa_demangle into the static tool: libstdc++'s
// terminate handler, the demangler's one user, prints the mangled name, and
// the 47 KB demangler stays out of the binary.
#include <cstddef>

extern "C" char* __wrap___cxa_demangle(const char*, char*, std::size_t*, int* status) {
  if (status) *status = -2;  // "not a valid name": the caller prints it as it is
  return nullptr;
}
