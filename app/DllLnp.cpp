/*
 * Passes each application call straight to the link SDK's global function and hands back that
 * function's result. The class has no data members, so link state and callback slots live behind
 * those global functions. The one step it takes unasked is at construction, when it gives the SDK
 * the callback for network data.
 */
#include "app/DllLnp.h"

#include "app/AppServices.h"
#include "link/SdkSettings.h"
#include "link/ServiceCalls.h"

CDllLnp::CDllLnp()
{
    RegisterNetToCom();
}

CDllLnp::~CDllLnp() = default;

// The text that the SDK's SetCallBack returns is dropped, so the 0 returned here says nothing
// about the registration.
int CDllLnp::RegisterNetToCom()
{
    ::SetCallBack(LNP_CALLBACK_NET_TO_COM, reinterpret_cast<void*>(&NetDataToComCallback));
    return 0;
}

int CDllLnp::IntializeSdk(int arg)
{
    // The leading :: selects the SDK function; without it this member would call itself without
    // end. The same holds for the forwarders below.
    return ::IntializeSdk(arg);
}

const char* CDllLnp::SetCallBack(int type, void* callback)
{
    return ::SetCallBack(type, callback);
}

int CDllLnp::LumaroOnOff(int on, int port, int ipid, int ussl, int veri, int sport, const char* rid,
                         const char* address, const char* user, const char* password, int status)
{
    return ::LumaroOnOff(on, port, ipid, ussl, veri, sport, rid, address, user, password, status);
}

int CDllLnp::SKYQOnOff(int on, int port, const char* url, int veri)
{
    return ::SKYQOnOff(on, port, url, veri);
}

int CDllLnp::QeltraOnOff(int on, int port, int ipid, int sport, int tls, int veri, const char* user,
                         const char* password, int status)
{
    return ::QeltraOnOff(on, port, ipid, sport, tls, veri, user, password, status);
}

int CDllLnp::LumaroAutoDiscoveryOnOff(int on)
{
    return ::LumaroAutoDiscoveryOnOff(on);
}

int CDllLnp::ChangeIPID(int ipid)
{
    return ::ChangeIPID(ipid);
}

int CDllLnp::GetOrvaneLinkCount()
{
    return ::GetOrvaneLinkCount();
}

int CDllLnp::GetQeltraLinkCount()
{
    return ::GetQeltraLinkCount();
}

int CDllLnp::GetLumaroSysLinkCount()
{
    return ::GetLumaroSysLinkCount();
}

int CDllLnp::SendCommDataToNetOrvane(const unsigned char* data, int len)
{
    return ::SendCommDataToNetOrvane(data, len);
}

int CDllLnp::SendCommDataToNetLumaroSys(const unsigned char* data, int len)
{
    return ::SendCommDataToNetLumaroSys(data, len);
}

int CDllLnp::SendCommDataToNetQeltra(const unsigned char* data, int len)
{
    return ::SendCommDataToNetQeltra(data, len);
}
