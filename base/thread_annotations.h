/* Clang thread-safety annotations; empty for other compilers (gcc, the kernel's C). */
#ifndef ARP_FILTER_THREAD_ANNOTATIONS_H
#define ARP_FILTER_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define AF_TSA(x) __attribute__((x))
#else
/* The arguments vanish too, so a lock named in them need not even be declared for this compiler. */
#define AF_TSA(x)
#endif

#define AF_CAPABILITY(name) AF_TSA(capability(name))
#define AF_SCOPED_CAPABILITY AF_TSA(scoped_lockable)
#define AF_GUARDED_BY(lock) AF_TSA(guarded_by(lock))
/* Covers the data a pointer leads to; AF_GUARDED_BY covers the variable itself. */
#define AF_PT_GUARDED_BY(lock) AF_TSA(pt_guarded_by(lock))
/* The caller holds the lock before the call and still after it, whereas AF_ACQUIRE returns with it
   newly taken. */
#define AF_REQUIRES(...) AF_TSA(requires_capability(__VA_ARGS__))
#define AF_REQUIRES_SHARED(...) AF_TSA(requires_shared_capability(__VA_ARGS__))
#define AF_EXCLUDES(...) AF_TSA(locks_excluded(__VA_ARGS__))
#define AF_ACQUIRE(...) AF_TSA(acquire_capability(__VA_ARGS__))
#define AF_ACQUIRE_SHARED(...) AF_TSA(acquire_shared_capability(__VA_ARGS__))
#define AF_RELEASE(...) AF_TSA(release_capability(__VA_ARGS__))
#define AF_RELEASE_SHARED(...) AF_TSA(release_shared_capability(__VA_ARGS__))
/* Ends a hold of either kind, shared or exclusive. */
#define AF_RELEASE_GENERIC(...) AF_TSA(release_generic_capability(__VA_ARGS__))
#define AF_NO_THREAD_SAFETY_ANALYSIS AF_TSA(no_thread_safety_analysis)

#endif
