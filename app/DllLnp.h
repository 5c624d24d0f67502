// The application's bridge to the link SDK: each operation forwards its
// arguments unchanged to the SDK function of the same name. Construction
// registers NetDataToComCallback as the SDK's network-to-display callback.
#pragma once

class CDllLnp {
public:
    CDllLnp();
    virtual ~CDllLnp();
    CDllLnp(const CDllLnp&) = delete;
    CDllLnp& operator=(const CDllLnp&) = delete;

    int RegisterNetToCom();
    int IntializeSdk(int arg);
    // type 1: network-to-display frames and link events; 2: debug output.
    // callback may be null (clears the slot). Returns "OK!".
    const char* SetCallBack(int type, void* callback);
    int LumaroOnOff(int on, int port, int ipid, int ussl, int veri, int sport, const char* rid,
                    const char* address, const char* user, const char* password, int status);
    int SKYQOnOff(int on, int port, const char* url, int veri);
    int QeltraOnOff(int on, int port, int ipid, int sport, int tls, int veri, const char* user,
                    const char* password, int status);
    int LumaroAutoDiscoveryOnOff(int on);
    int ChangeIPID(int ipid);
    int GetOrvaneLinkCount();
    int GetQeltraLinkCount();
    int GetLumaroSysLinkCount();
    int SendCommDataToNetOrvane(const unsigned char* data, int len);
    int SendCommDataToNetLumaroSys(const unsigned char* data, int len);
    int SendCommDataToNetQeltra(const unsigned char* data, int len);
};
