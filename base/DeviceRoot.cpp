#include "base/DeviceRoot.h"

#include <cstdlib>

std::string DeviceRoot()
{
    const char* root = std::getenv("BRIDGED_ROOT");
    if (root == nullptr)
        return std::string();
    std::string r(root);
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

std::string DevicePath(const std::string& absPath)
{
    if (absPath.empty() || absPath[0] != '/')
        return absPath;
    return DeviceRoot() + absPath;
}
