// A host program's side of liblinksdk.so, the way a program outside this
// system uses it: loads the library with dlopen(RTLD_NOW), so every function
// the library imports must resolve at once, finds the library's exports by
// name, and supplies the three functions it imports (DealData,
// OEM_QeltraInCloud_Enabled, ProcessPYRAEndpointMessage) as plain C symbols.
// A program built with it shows those three to the library
// (-Wl,--dynamic-list=LinkSdkHost.dynlist) and nothing else.
#pragma once
#include <atomic>
#include <functional>
#include <string>

struct ACTIVE_SOCKET_DESC;

class LinkSdkHost {
public:
    // linksdk/liblinksdk.so of this build (TestBinaryDir).
    static std::string DefaultPath();
    // dlopen(path, RTLD_NOW | RTLD_LOCAL); false with dlerror's text in
    // *error. The library stays loaded for the process (its link threads may
    // run until the end).
    bool Load(const std::string& path, std::string* error);
    // The library's symbol of that name; nullptr when it does not show one.
    void* Find(const char* name) const;
    template <class Fn>
    Fn Function(const char* name) const { return reinterpret_cast<Fn>(Find(name)); }
    template <class T>
    T* Data(const char* name) const { return static_cast<T*>(Find(name)); }

private:
    void* m_handle = nullptr;
};

// What the host's imported functions answer and saw.
struct LinkSdkHostImports {
    std::atomic<int> dealDataCalls{0};
    std::atomic<int> pyraEndpointCalls{0};
    std::atomic<int> qeltraInCloud{0};  // OEM_QeltraInCloud_Enabled's answer
};
LinkSdkHostImports& HostImports();
// What the host's DealData does beside counting (null: nothing, result 0).
// Set it before the library's links start.
void SetHostDealData(std::function<int(ACTIVE_SOCKET_DESC*)> fn);
