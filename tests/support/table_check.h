// The binding table's structural rules, checked from outside the core, for the
// unit tests and the fuzzers alike.
#ifndef ARP_FILTER_TABLE_CHECK_H
#define ARP_FILTER_TABLE_CHECK_H

#include <string>

namespace aftest {

// Empty when the table keeps every rule, else the first rule broken. Takes the
// read side of garpfilterLock, so the caller must not hold the lock. Walks are
// bounded, so a corrupted list gives an error instead of a hang.
std::string table_check();

}  // namespace aftest

#endif
