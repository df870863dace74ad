/* Invariant checks that cost nothing unless the build defines AF_DEBUG. */
#ifndef ARP_FILTER_DEBUG_ASSERT_H
#define ARP_FILTER_DEBUG_ASSERT_H

#include "base/kernel_services.h"

#ifdef AF_DEBUG
/* One void expression, so it can stand before an else; #expr passes on the condition's text. */
#define AF_DEBUG_ASSERT(expr) \
	((expr) ? (void)0 : ks_assert_fail(#expr, __FILE__, __LINE__))
#define AF_ASSERT_LOCK_HELD() ks_rwlock_assert_held(&garpfilterLock)
#define AF_ASSERT_LOCK_WRITE_HELD() ks_rwlock_assert_write_held(&garpfilterLock)
#else
/* expr is dropped unevaluated, so a check must have no side effect. */
#define AF_DEBUG_ASSERT(expr) ((void)0)
#define AF_ASSERT_LOCK_HELD() ((void)0)
#define AF_ASSERT_LOCK_WRITE_HELD() ((void)0)
#endif

#endif
