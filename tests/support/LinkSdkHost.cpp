#include "tests/support/LinkSdkHost.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "tests/support/TestDirs.h"

// The host's state is never destroyed: the library's link threads may call
// the host until the process is gone.
namespace {
struct HostDealData {
    std::mutex mu;
    std::function<int(ACTIVE_SOCKET_DESC*)> fn;
};
HostDealData& Deal()
{
    static HostDealData& d = *new HostDealData;
    return d;
}
}  // namespace

LinkSdkHostImports& HostImports()
{
    static LinkSdkHostImports& imports = *new LinkSdkHostImports;
    return imports;
}

void SetHostDealData(std::function<int(ACTIVE_SOCKET_DESC*)> fn)
{
    std::lock_guard<std::mutex> g(Deal().mu);
    Deal().fn = std::move(fn);
}

std::string LinkSdkHost::DefaultPath()
{
    return TestBinaryDir() + "/linksdk/liblinksdk.so";
}

bool LinkSdkHost::Load(const std::string& path, std::string* error)
{
    dlerror();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle && error) {
        const char* why = dlerror();
        *error = why ? why : "dlopen failed";
    }
    return m_handle != nullptr;
}

void* LinkSdkHost::Find(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

// ---- the functions the library imports ------------------------------------

extern "C" int DealData(ACTIVE_SOCKET_DESC* desc)
{
    HostImports().dealDataCalls++;
    std::function<int(ACTIVE_SOCKET_DESC*)> fn;
    {
        std::lock_guard<std::mutex> g(Deal().mu);
        fn = Deal().fn;
    }
    return fn ? fn(desc) : 0;
}

extern "C" int OEM_QeltraInCloud_Enabled() { return HostImports().qeltraInCloud; }

extern "C" void ProcessPYRAEndpointMessage(uint32_t, const char*, uint32_t, ACTIVE_SOCKET_DESC*)
{
    HostImports().pyraEndpointCalls++;
}
