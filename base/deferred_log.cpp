#include "base/deferred_log.h"

#include "base/debug_assert.h"

namespace {

// The most one hold of the write side records: a removal's line, or a
// flush's own line and its removals (one record for all of them).
constexpr int kRecordCount = 4;
constexpr int kArgCount = 7;

// A message (fmt and its arguments), or a call that prints many (fmt null).
struct Record {
  const char* fmt;
  unsigned int args[kArgCount];
  void (*call)(void*);
  void* context;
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
  if (r.fmt == nullptr) {
    r.call(r.context);
    return;
  }
  const unsigned int* a = r.args;
  ks_printk(r.fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

void record(const Record& r) AF_REQUIRES(garpfilterWritersLock) {
  AF_DEBUG_ASSERT(g_record_count < kRecordCount);
  if (g_record_count == kRecordCount) {
    // Never by the module's own commands; should it happen, the lines are
    // printed now, late for the bridge but whole and in order.
    for (int i = 0; i < g_record_count; ++i) print(g_records[i]);
    g_record_count = 0;
  }
  g_records[g_record_count++] = r;
}

}  // namespace

namespace af {

void log_after_unlock(const char* fmt, ...) {
  ks_mutex_assert_held(&garpfilterWritersLock);
  const int n = int_conversions(fmt);
  AF_DEBUG_ASSERT(n >= 0 && n <= kArgCount);
  Record r = {fmt, {}, nullptr, nullptr};
  __builtin_va_list args;
  __builtin_va_start(args, fmt);
  for (int i = 0; i < n && i < kArgCount; ++i) r.args[i] = __builtin_va_arg(args, unsigned int);
  __builtin_va_end(args);
  record(r);
}

void log_after_unlock_call(void (*print)(void*), void* context) {
  ks_mutex_assert_held(&garpfilterWritersLock);
  record(Record{nullptr, {}, print, context});
}

void log_recorded_lines() {
  ks_mutex_assert_held(&garpfilterWritersLock);
  for (int i = 0; i < g_record_count; ++i) print(g_records[i]);
  g_record_count = 0;
}

}  // namespace af
