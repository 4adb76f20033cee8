#pragma once
// Attributes for Clang's thread-safety analysis (-Wthread-safety). They state which lock guards a
// field and which lock a function expects, so that a missing lock is a compile error rather than a
// rare race. Other compilers see nothing.

#if defined(__clang__)
#define DERU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DERU_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the argument names its kind in messages, e.g. "mutex").
#define CAPABILITY(x) DERU_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY DERU_THREAD_ANNOTATION(scoped_lockable)

// Data that may be read or written only while the lock is held.
#define GUARDED_BY(x) DERU_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target may be read or written only while the lock is held.
#define PT_GUARDED_BY(x) DERU_THREAD_ANNOTATION(pt_guarded_by(x))

// The lock order, for locks that are taken nested.
#define ACQUIRED_BEFORE(...) DERU_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DERU_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the lock (exclusively or shared) for the whole call.
#define REQUIRES(...) DERU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DERU_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns with it held, or releases a held lock.
#define ACQUIRE(...) DERU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DERU_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DERU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DERU_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DERU_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// Takes the lock when the result equals the first argument.
#define TRY_ACQUIRE(...) DERU_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) DERU_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it and the lock is not re-entrant, or
// it blocks for long and must not stall the holders).
#define EXCLUDES(...) DERU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held here, without taking it.
#define ASSERT_CAPABILITY(x) DERU_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) DERU_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the lock named by the argument.
#define RETURN_CAPABILITY(x) DERU_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; each use says why the access is safe.
#define NO_THREAD_SAFETY_ANALYSIS DERU_THREAD_ANNOTATION(no_thread_safety_analysis)
