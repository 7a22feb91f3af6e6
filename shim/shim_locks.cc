// shim_locks.cc -- the hooks' mutexes and their re-initialisation in forked children.
#include "shim/shim_locks.h"

namespace vostrel {

pthread_mutex_t mt = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mt3 = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mt4 = PTHREAD_MUTEX_INITIALIZER;

namespace {

pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;

void reinitialiseInChild() {
  pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  mt = fresh;
  mt3 = fresh;
  mt4 = fresh;
}

void registerForkHandler() { pthread_atfork(nullptr, nullptr, &reinitialiseInChild); }

}  // namespace

void armShimLockForkSafety() { pthread_once(&forkHandlerOnce, &registerForkHandler); }

}  // namespace vostrel
