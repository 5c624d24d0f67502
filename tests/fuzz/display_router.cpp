// The router of frames read from the display, on any bytes: every
// destination checks that what it is handed lies inside the read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/Router.h"

static const unsigned char* g_begin;
static const unsigned char* g_end;

static void Check(const unsigned char* d, int n)
{
    if (n < 1 || d < g_begin || d + n > g_end)
        abort();
}
static const ComRoutes kCheck = {Check, Check, Check, Check, Check, Check, Check, Check};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> buf(data, data + size);  // the router may rewrite a byte
    g_begin = buf.data();
    g_end = buf.data() + buf.size();
    RouteComData(buf.data(), static_cast<int>(buf.size()), kCheck);
    return 0;
}
