// The host's callbacks of the last successful configuration. Written by
// PyraConnected_Init before any library thread starts and cleared by
// PyraConnected_DeInit after every thread was joined; read from any thread.
#pragma once
#include "pyrasdk/include/PyraSdk.h"

#include <string>

struct PyraHostCallbacks {
    PyraSdkTextFun apply = nullptr;
    PyraSdkTextFun retrieve = nullptr;
    PyraSdkLogFun log = nullptr;
    PyraSdkUpgradeFun upgrade = nullptr;
    PyraSdkGetTimeOfDayFun getTimeOfDay = nullptr;
};

// Returns once no call of the old log callback is still running, so a host
// may unload what it handed in.
void PyraSetHostCallbacks(const PyraHostCallbacks& callbacks);
PyraHostCallbacks PyraGetHostCallbacks();

// Hands a piece of log text to the host's log callback when it is set. On a
// thread holding a PyraMutex the piece is kept and handed over once the
// thread holds none (PyraFlushHeldHostLog, called by PyraMutex::unlock).
void PyraCallHostLog(int level, const char* text, int len);
// Keeps a piece on this thread for sink, which gets it from
// PyraFlushHeldHostLog; pieces keep their order whatever their sink.
void PyraHoldHostLog(void (*sink)(int, const char*, int), int level, const char* text, int len);
// Keeps call(arg), a call of another host callback, on this thread in the
// same order, for a thread holding a PyraMutex.
void PyraHoldHostCall(void (*call)(void*), void* arg);
// Hands over what this thread kept, pieces and calls, in order.
void PyraFlushHeldHostLog();

// Reads the host's pGetTimeOfDayFun into tv: false when it is not set or
// failed. The caller holds no lock of the library (PyraClock.h).
bool PyraCallHostClock(struct timeval* tv);

// Calls the host's apply / retrieve callback with text when it is set.
void PyraCallApply(const std::string& text);
void PyraCallRetrieve(const std::string& text);

// Every call of a host callback (log, clock, apply, retrieve, the channel
// factory and disposer, a channel's payload handler) is made inside one of
// these, named after the callback. It tells whether the thread holds a lock
// of the library (PyraLocksHeld: every PyraMutex and Init's and DeInit's
// turn lock): a host callback may call the library, which takes them, so
// none may be held. Built with PYRASDK_CHECK_HOST_CALLS (the test builds),
// a call under one ends the process with a line naming the callback.
class PyraHostCall {
public:
    explicit PyraHostCall(const char* callback);
    ~PyraHostCall();
    PyraHostCall(const PyraHostCall&) = delete;
    PyraHostCall& operator=(const PyraHostCall&) = delete;

private:
    const char* m_outer;
};
// The host callback this thread is in (the innermost one's name), or
// nullptr outside any.
const char* PyraHostCallbackOfThread();
