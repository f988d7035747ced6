// Clang's thread-safety attributes as macros: which mutex guards a member
// (GUARDED_BY), which a function needs held (REQUIRES) or must not hold
// (EXCLUDES), which it takes or lets go (ACQUIRE, RELEASE). Clang checks them
// with -Wthread-safety (the clang build of scripts/test.sh); other compilers
// see nothing. Pure declarations, for any thread.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define BRENLO_THREAD_ATTRIBUTE(x) __attribute__((x))
#endif
#endif
#ifndef BRENLO_THREAD_ATTRIBUTE
#define BRENLO_THREAD_ATTRIBUTE(x)
#endif

// A class that is a lock ("mutex"), and one that holds a lock for a scope.
#define CAPABILITY(x) BRENLO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY BRENLO_THREAD_ATTRIBUTE(scoped_lockable)

// A member read and written only with the lock held; a pointer whose target is.
#define GUARDED_BY(x) BRENLO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) BRENLO_THREAD_ATTRIBUTE(pt_guarded_by(x))

// Locks that must be taken before or after this one.
#define ACQUIRED_BEFORE(...) BRENLO_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRENLO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// A function called with the lock held, or one that must be called without it.
#define REQUIRES(...) BRENLO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BRENLO_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) BRENLO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// A function that takes the lock, lets it go, or takes it when it returns `x`.
#define ACQUIRE(...) BRENLO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRENLO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRENLO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// A function that checks at run time that the lock is held (the analysis
// then takes it as held), and one that returns the lock itself.
#define ASSERT_CAPABILITY(x) BRENLO_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) BRENLO_THREAD_ATTRIBUTE(lock_returned(x))

// A function the analysis leaves out (say, one that hands a lock over in a
// way it cannot follow); its comment says why.
#define NO_THREAD_SAFETY_ANALYSIS BRENLO_THREAD_ATTRIBUTE(no_thread_safety_analysis)
