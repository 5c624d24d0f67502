#include "linksdk/QeltraSession.h"

#include <mutex>

#include "base/Log.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

namespace {
constexpr int kConnectWaitSlot = 3;
constexpr uint32_t kConnectWaitTicks = 80;
}  // namespace

int Lumaro_GetQeltraLNP_Handler_Ready(ACTIVE_SOCKET_DESC* desc, uint32_t, int, int sock, ssl_st* ssl)
{
    if (!lnp_if_timer_started()) {
        LnpLogError("Error: Lumaro LNP Application timer is not started yet.\r");
        return -1;
    }
    if (!OEM_QeltraInCloud_Enabled()) {
        LnpLogError("Error: SKYQ interface is NOT enabled.\r");
        return -1;
    }
    if (!desc)
        return -1;
    if (!desc->pfLock || !desc->pfUnlock) {
        LnpLogError("QeltraLNP_Handler: no mutex provided!!!\r");
        return -1;
    }
    if (ssl) {
        LnpLogError("QeltraLNP_Handler: no TLS in this library\r");
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> sl(desc->SendLock);
        const LnpLockHook lock = desc->pfLock;
        const LnpUnlockHook unlock = desc->pfUnlock;
        desc->ClearFields();
        lnp_reset_desc_common(desc);
        desc->pfLock = lock;
        desc->pfUnlock = unlock;
        desc->Socket = sock;
        desc->InUse = 1;
        desc->DevType = LNP_DEVTYPE_CLOUD;
        desc->RepeatTimers[kConnectWaitSlot].Ticks = kConnectWaitTicks;
        desc->State = eSOCKET_WAIT_FOR_CONNECT_MSG;
    }
    LnpLog("QeltraLNP_Handler is Ready: -->eSOCKET_WAIT_FOR_CONNECT_MSG\r");
    LnpLog("QeltraLNP_Handler: Start the SKYQ LNP connect timeout count down....\r");
    return 0;
}
