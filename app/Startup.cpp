// Start-up of the daemon, in its fixed order; then the settings channel runs
// in the main thread for the life of the process.
#include "app/Startup.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "app/AppHooks.h"
#include "app/AppServices.h"
#include "cloud/PyraService.h"
#include "app/Project.h"
#include "app/SettingsChannel.h"
#include "base/Log.h"
#include "link/SdkStart.h"

bool StartNamedThread(const char* name, void* (*fn)(void*), void* arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    char n[16];
    snprintf(n, sizeof n, "%s", name);
    pthread_setname_np(t, n);
    return true;
}

CMyString& GetExeDir()
{
    static CMyString dir;
    if (dir.IsNotEmpty())
        return dir;
    char buf[256] = {0};
    if (readlink("/proc/self/exe", buf, sizeof buf - 1) < 1)
        return dir;
    char* slash = strrchr(buf, '/');
    if (!slash)
        return dir;
    slash[1] = '\0';
    dir = buf;
    return dir;
}

const char* IntToText(int value)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return CMyString(buf).CopyToTemp();
}

int BridgedMain()
{
    // The daemon's output is read as it happens, from a file as well as from
    // a terminal: each line goes out whole when it ends.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A peer that goes away must not end the daemon: every send reports it.
    signal(SIGPIPE, SIG_IGN);
    RegisterAppHooks();
    LnpLog("Hello0\n");
    srand(static_cast<unsigned>(time(nullptr)));
    GetExeDir();
    LnpLog("Hello1\n");
    g_pProject = new CProject();
    LnpLog("Hello2\n");
    CProject& p = *g_pProject;
    p.m_nServiceMask = 0;

    // The link stack runs the settings script as it starts; the channel
    // listens before that, so no section is lost.
    SettingsListen();

    p.m_comm.m_nBaud = p.m_nBaud;
    p.m_comm.StartThreads(&p.m_serialReceive);
    p.m_dllLnp.RegisterNetToCom();
    // The link stack starts its links once the settings it asks for are in.
    static const LnpSettingsAwait kSettingsAwait = {SettingsAppliedMark, WaitSettingsApplied};
    lnp_set_settings_await(&kSettingsAwait);
    p.m_dllLnp.IntializeSdk(0);

    StartNamedThread("Udp5320", Udp5320ResponderThread);
    StartNamedThread("Tick", TickThread);
    StartNamedThread("Udp4352", Udp4352ResponderThread);
    PyraWorkQueueInit();
    StartNamedThread("PyraWork", PyraThreadWork);

    p.m_aOutClient[1].m_bLinkMode = 1;  // never started
    p.m_aOutClient[0].Start();
    p.m_aOutClient[2].m_bUdpMode = 1;
    p.m_aOutClient[2].Start();

    SettingsServer(0);
    return 0;
}
