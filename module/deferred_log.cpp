#include "module/deferred_log.h"

#include "module/debug_assert.h"

namespace {

// The most one hold of the write side logs: a flush of a full table (its own
// line and a removal line per binding); the unload's removals are fewer.
constexpr int kRecordCount = 51;
constexpr int kArgCount = 7;

struct Record {
  const char* fmt;
  unsigned int args[kArgCount];
};

Record g_records[kRecordCount] AF_GUARDED_BY(garpfilterWritersLock);
int g_record_count AF_GUARDED_BY(garpfilterWritersLock);

// The number of conversions in fmt; -1 when one is not of unsigned int.
int int_conversions(const char* fmt) {
  int n = 0;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '0' || (*p >= '1' && *p <= '9')) ++p;
    if (*p != 'x' && *p != 'u') return -1;
    ++n;
  }
  return n;
}

void print(const Record& r) {
  const unsigned int* a = r.args;
  ks_printk(r.fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

}  // namespace

namespace af {

void log_after_unlock(const char* fmt, ...) {
  ks_mutex_assert_held(&garpfilterWritersLock);
  const int n = int_conversions(fmt);
  AF_DEBUG_ASSERT(n >= 0 && n <= kArgCount);
  Record r = {fmt, {}};
  __builtin_va_list args;
  __builtin_va_start(args, fmt);
  for (int i = 0; i < n && i < kArgCount; ++i) r.args[i] = __builtin_va_arg(args, unsigned int);
  __builtin_va_end(args);
  AF_DEBUG_ASSERT(g_record_count < kRecordCount);
  if (g_record_count == kRecordCount) {
    // Never by the module's own commands; should it happen, the lines are
    // printed now, late for the bridge but whole and in order.
    for (int i = 0; i < g_record_count; ++i) print(g_records[i]);
    g_record_count = 0;
  }
  g_records[g_record_count++] = r;
}

void log_recorded_lines() {
  ks_mutex_assert_held(&garpfilterWritersLock);
  for (int i = 0; i < g_record_count; ++i) print(g_records[i]);
  g_record_count = 0;
}

}  // namespace af
