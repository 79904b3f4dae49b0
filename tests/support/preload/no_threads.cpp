// Preloaded into a daemon under test: every pthread_create fails with EAGAIN, as when the
// system has no room for another thread. Shows what a daemon does when its threads
// cannot start.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
    return EAGAIN;
}
