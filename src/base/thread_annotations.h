// Clang thread-safety annotations; no-ops for other compilers.
#ifndef PELLIX_BASE_THREAD_ANNOTATIONS_H_
#define PELLIX_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define PELLIX_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define PELLIX_THREAD_ANNOTATION_(x)
#endif

#define PELLIX_CAPABILITY(x) PELLIX_THREAD_ANNOTATION_(capability(x))
#define PELLIX_SCOPED_CAPABILITY PELLIX_THREAD_ANNOTATION_(scoped_lockable)
#define PELLIX_ACQUIRE(...) PELLIX_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define PELLIX_RELEASE(...) PELLIX_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define PELLIX_TRY_ACQUIRE(...) PELLIX_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define PELLIX_GUARDED_BY(x) PELLIX_THREAD_ANNOTATION_(guarded_by(x))
#define PELLIX_PT_GUARDED_BY(x) PELLIX_THREAD_ANNOTATION_(pt_guarded_by(x))
#define PELLIX_REQUIRES(...) PELLIX_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define PELLIX_EXCLUDES(...) PELLIX_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// For the few functions that take and release locks in a way the analysis
// cannot follow (a lock handed to a condition variable together with
// another); each use says why.
#define PELLIX_NO_THREAD_SAFETY_ANALYSIS PELLIX_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // PELLIX_BASE_THREAD_ANNOTATIONS_H_
