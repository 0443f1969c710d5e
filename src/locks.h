// The plug-in's locks, annotated so that clang's -Wthread-safety checks who holds what: a table
// marked GUARDED_BY(m) is touched only with m held, a function marked REQUIRES(m) is called only
// with m held. Other compilers see plain std::mutex and std::lock_guard.
#pragma once

#include <mutex>

#if defined(__clang__)
#define CALMCREST_TSA(x) __attribute__((x))
#else
#define CALMCREST_TSA(x)
#endif

#define CAPABILITY(name) CALMCREST_TSA(capability(name))
#define SCOPED_CAPABILITY CALMCREST_TSA(scoped_lockable)
#define GUARDED_BY(m) CALMCREST_TSA(guarded_by(m))
#define REQUIRES(...) CALMCREST_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CALMCREST_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CALMCREST_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CALMCREST_TSA(locks_excluded(__VA_ARGS__))
#define REQUIRES_SHARED(...) CALMCREST_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CALMCREST_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CALMCREST_TSA(release_shared_capability(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CALMCREST_TSA(acquired_before(__VA_ARGS__))

namespace {

// std::mutex with the annotations the analysis needs.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

// A capability with no lock behind it, for data guarded by a rule rather than by one mutex: taken
// by scoped guards whose own requirements state the rule. It costs nothing at run time.
class CAPABILITY("role") Role {
public:
    void take() ACQUIRE() {}
    void drop() RELEASE() {}
    void takeShared() ACQUIRE_SHARED() {}
    void dropShared() RELEASE_SHARED() {}
};

// Holds a Mutex until the end of its scope, or until unlock() lets it go earlier.
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~Lock() RELEASE() {
        if (held_) m_.unlock();
    }
    void unlock() RELEASE() {
        m_.unlock();
        held_ = false;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& m_;
    bool held_ = true;
};

}  // namespace
