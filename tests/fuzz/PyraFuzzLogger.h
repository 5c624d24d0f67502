// The library logger of the libPyraSdk fuzz targets: installed once, at the
// most verbose level, so that every log line is formatted.
#pragma once
#include "pyrasdk/PyraCommon.h"

inline void PyraFuzzLogger()
{
    static PyraSdk_sub* logger = [] {
        PyraSdk_sub* l = new PyraSdk_sub();
        l->set_PyraLogLevel(PYRA_LOG_EXTRA_VERBOSE);
        PyraSetLogger(l);
        return l;
    }();
    (void)logger;
}
