// Clang thread-safety annotations; no-ops elsewhere.
#pragma once

#if defined(__clang__)
#define BM_TSA(x) __attribute__((x))
#else
// The argument vanishes during preprocessing, so a lock named in an annotation is not even looked
// up by other compilers.
#define BM_TSA(x)
#endif

#define CAPABILITY(x) BM_TSA(capability(x))
#define SCOPED_CAPABILITY BM_TSA(scoped_lockable)
#define GUARDED_BY(x) BM_TSA(guarded_by(x))
// Protects the data behind a pointer, whereas GUARDED_BY protects the pointer variable itself.
#define PT_GUARDED_BY(x) BM_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BM_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BM_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BM_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BM_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BM_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BM_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BM_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BM_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BM_TSA(try_acquire_capability(__VA_ARGS__))
// Tells the analysis that the lock is held from this call on, without acquiring it.
#define ASSERT_CAPABILITY(x) BM_TSA(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) BM_TSA(assert_shared_capability(x))
#define EXCLUDES(...) BM_TSA(locks_excluded(__VA_ARGS__))
// Turns the analysis off inside one function body.
#define NO_THREAD_SAFETY_ANALYSIS BM_TSA(no_thread_safety_analysis)
