// Thread-safety annotations for clang's -Wthread-safety analysis.
//
// Under clang they expand to the capability attributes, so the clang build
// checks mechanically that guarded members are touched only with their lock
// held and that functions named ...Locked are called with it. Under g++ they
// expand to nothing.
//
//   class Conn {
//     void CloseLocked() REQUIRES(mu_);
//     Mutex mu_;
//     bool closed_ GUARDED_BY(mu_) = false;
//   };
#pragma once

#if defined(__clang__)
#define VD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VD_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (a capability named `name`, such as "mutex").
#define CAPABILITY(name) VD_THREAD_ANNOTATION(capability(name))
// An RAII class that holds a capability for its lifetime.
#define SCOPED_CAPABILITY VD_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with the lock held.
#define GUARDED_BY(x) VD_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is guarded by the lock.
#define PT_GUARDED_BY(x) VD_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken after / before the named ones.
#define ACQUIRED_AFTER(...) VD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller must hold the lock (exclusively / at least shared).
#define REQUIRES(...) VD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / releases the lock.
#define ACQUIRE(...) VD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VD_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) VD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis the lock is held here (checked at run time elsewhere).
#define ASSERT_CAPABILITY(x) VD_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VD_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) VD_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function (lock sets it cannot follow, such
// as a variable number of locks taken in address order).
#define NO_THREAD_SAFETY_ANALYSIS VD_THREAD_ANNOTATION(no_thread_safety_analysis)
