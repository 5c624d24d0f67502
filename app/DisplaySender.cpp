// The module's side of the display's settings protocol: notices, queries and
// the link-status notice, written straight to the serial port.
#include <string>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/Project.h"
#include "base/Globals.h"
#include "base/SockUtil.h"

namespace {
constexpr int kQueryAttempts = 40;
constexpr int kQueryPauseMs = 100;
}  // namespace

int CProject::SendDisplayCmd(const unsigned char* data, int length, bool withStatus)
{
    unsigned char frame[kDisplayFrameMaxLen];
    int n = BuildModuleNotice(frame, data, length, withStatus);
    return m_comm.Write(0, 0, reinterpret_cast<const char*>(frame), n);
}

int CProject::SendShutdownCmd()
{
    const unsigned char m = 'M';
    return SendDisplayCmd(&m, 1, true);
}

int CProject::QueryDisplay(const char* letters, int count, CMyString& out)
{
    if (!letters || count < 1)
        return 0;
    unsigned char query[kDisplayFrameMaxLen];
    int n = BuildModuleQuery(query, letters, count);
    m_comm.Write(0, 0, reinterpret_cast<const char*>(query), n);

    // The answer is taken from among the frames the display sends; every
    // other frame goes on as the receive loop would hand it on.
    bool answered = false;
    const CCommT418::FrameClaim takeAnswer = [&](const unsigned char* frame, int len) {
        int offset = 0;
        const int payload = answered ? -1 : MatchQueryAnswer(frame, len, letters[0], &offset);
        if (payload < 0)
            return false;
        out = std::string(reinterpret_cast<const char*>(frame) + offset, static_cast<size_t>(payload)).c_str();
        answered = true;
        return true;
    };
    for (int attempt = 0; attempt < kQueryAttempts && !g_bQuit; ++attempt) {
        m_comm.ReceiveFrames(takeAnswer);
        if (answered)
            return 1;
        SleepMs(kQueryPauseMs);
    }
    return 0;
}

void SendStatusToDisplay(CProject* project)
{
    if (!project)
        return;
    int mask = project->m_nServiceMask;
    int value = 0;
    if (mask & (SVC_LUMAROQELTRA | SVC_LUMAROQELTRASKYQ | SVC_LUMAROCONTROL))
        value |= 1;
    if (mask & SVC_PYRACLOUD)
        value |= 2;
    bool linked = project->m_dllLnp.GetOrvaneLinkCount() > 0 ||
                  project->m_dllLnp.GetQeltraLinkCount() > 0 ||
                  project->m_dllLnp.GetLumaroSysLinkCount() > 0;
    if (linked)
        value |= 4;
    else if (mask & SVC_PYRACLOUD)
        value |= 8;
    const unsigned char data[2] = {'V', static_cast<unsigned char>("0123456789ABCDEF"[value & 0x0F])};
    project->SendDisplayCmd(data, 2, true);
}
