// Log lines of a writer that holds garpfilterLock's write side, kept in fixed
// storage and printed once the write side is released: on a serial console
// printk waits for the wire, and meanwhile no verdict could run on any CPU.
// The storage belongs to the holder of garpfilterWritersLock.
#ifndef ARP_FILTER_DEFERRED_LOG_H
#define ARP_FILTER_DEFERRED_LOG_H

#include "base/kernel_services.h"

namespace af {

// One message, printed later exactly as ks_printk(fmt, ...) would print it
// now. fmt is a literal whose conversions are all of unsigned int (%x, %02x,
// %u), at most seven.
void log_after_unlock(const char* fmt, ...) AF_REQUIRES(garpfilterWritersLock) __attribute__((format(printf, 1, 2)));

// Many messages at once, printed later in their turn by print(context), under
// the writers' lock (as everything it reads must be): a flush's removal lines,
// one for each binding of a table that can hold thousands.
void log_after_unlock_call(void (*print)(void*), void* context) AF_REQUIRES(garpfilterWritersLock);

// Prints the recorded messages in the order they were recorded, one printk
// each, and empties the storage.
void log_recorded_lines() AF_REQUIRES(garpfilterWritersLock) AF_EXCLUDES(garpfilterLock);

}  // namespace af

#endif
