// Lock rules the compiler checks: macros over clang's thread-safety attributes
// (-Wthread-safety). A lock type is a CAPABILITY; a field says which lock guards it
// (GUARDED_BY, or PT_GUARDED_BY for what a pointer field points to); a function says
// which locks it needs held (REQUIRES), takes (ACQUIRE, TRY_ACQUIRE), gives back
// (RELEASE) or must not be called with (EXCLUDES). Other compilers see nothing.
//
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; each use says on
// the line before it why the analysis cannot follow that function (a lock taken in
// one function and released in another, a lock chosen at run time).
#pragma once

#if defined(__clang__)
#define QUARVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUARVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUARVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUARVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUARVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUARVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUARVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUARVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUARVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUARVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUARVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
