// Counts the destructors of thread-local objects that the process asks the
// C library to run at thread exit. The C library records each in memory it
// allocates, and ends the process ("failed to register TLS destructor: out of
// memory") when that memory cannot be had, so code that must survive memory
// running out keeps no such object. Include in one source of a test program
// only: it defines the C library's registration entry, counts every call and
// hands it on.
#pragma once

#include <dlfcn.h>

#include <atomic>

namespace tls_destructors {

inline std::atomic<long>& registered()
{
    static std::atomic<long> count{0};
    return count;
}

} // namespace tls_destructors

extern "C" int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj, void* dso)
{
    tls_destructors::registered().fetch_add(1);
    using Register = int (*)(void (*)(void*), void*, void*);
    static const Register next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    return next != nullptr ? next(dtor, obj, dso) : 0;
}
