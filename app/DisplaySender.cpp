// The module's side of the display's settings protocol: notices, queries and
// the link-status notice, written straight to the serial port.
#include <cstring>
#include <string>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/Project.h"
#include "base/Globals.h"
#include "base/SerialMessage.h"
#include "base/SockUtil.h"

namespace {
constexpr int kQueryAttempts = 40;
constexpr int kQueryPauseMs = 100;
// An answer's bytes behind its payload: ETX, check byte, CR.
constexpr int kAnswerTailLen = 3;

// A read that is not a '!' frame lasts until the line falls silent, so join
// frames the display sent while we waited arrive together with the answer
// behind them. Hands each complete join frame at the start of msg on as its
// own message and leaves the rest in msg (length 0 when nothing is left).
void HandOnLeadingJoinFrames(CCommT418& port, SerialMessage* msg)
{
    int at = 0;
    while (msg->length - at >= 3 && IsSupportCmd(msg->data[at])) {
        int frameLen = 3 + (msg->data[at + 1] << 8) + msg->data[at + 2];
        if (frameLen > msg->length - at || frameLen == msg->length - at)
            break;  // incomplete, or the whole rest: handed on as it is
        SerialMessage* join = SerialMessage::Create(msg->data + at, frameLen);
        if (join)
            port.OnFrameReceived(join);
        at += frameLen;
    }
    if (at > 0) {
        memmove(msg->data, msg->data + at, msg->length - at);
        msg->length -= at;
    }
}

// What the display sent right behind its answer in the same read (a report)
// goes on as its own message, as if the receive loop had read it.
void HandOnTrailingBytes(CCommT418& port, const SerialMessage* msg, int answerLen)
{
    if (answerLen >= msg->length)
        return;
    SerialMessage* rest = SerialMessage::Create(msg->data + answerLen, msg->length - answerLen);
    if (rest)
        port.OnFrameReceived(rest);
}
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

    for (int attempt = 0; attempt < kQueryAttempts && !g_bQuit; ++attempt) {
        SerialMessage* msg = new SerialMessage();
        int got = m_comm.ReadFrame(0, 0, reinterpret_cast<char*>(msg->data), SERIAL_MESSAGE_SIZE);
        if (got < 1) {
            delete msg;
            SleepMs(kQueryPauseMs);
            continue;
        }
        msg->length = got;
        HandOnLeadingJoinFrames(m_comm, msg);
        int offset = 0;
        int payload = MatchQueryAnswer(msg->data, msg->length, letters[0], &offset);
        if (payload >= 0) {
            out = std::string(reinterpret_cast<const char*>(msg->data) + offset, payload).c_str();
            HandOnTrailingBytes(m_comm, msg, offset + payload + kAnswerTailLen);
            delete msg;
            return 1;
        }
        m_comm.OnFrameReceived(msg);  // takes the message over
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
