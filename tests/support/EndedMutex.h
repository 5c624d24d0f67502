// A std::mutex whose end the threads library hears of, and with it
// ThreadSanitizer. A std::mutex ends without a call (its destructor does
// nothing on Linux), so ThreadSanitizer keeps the lock order it learned for
// one and lays it on the next mutex made at the same address: a recorder on
// one test's stack, locked in a callback the code under test makes under its
// own lock, and a mutex of the code under test at the same stack address in a
// later test, held around the same kind of call, read as two locks taken in
// both orders (a lock-order report that stops a run with halt_on_error).
// For test objects whose lock is taken in a callback of the code under test.
#pragma once
#include <mutex>
#include <pthread.h>

class EndedMutex : public std::mutex {
public:
    EndedMutex() = default;
    ~EndedMutex() { pthread_mutex_destroy(native_handle()); }
};
