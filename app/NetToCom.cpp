// Everything the link SDK sends toward the display, and its link events.
#include <cstring>

#include "app/AppServices.h"
#include "app/Project.h"
#include "base/Log.h"
#include "base/SerialMessage.h"
#include "joins/StandbyReport.h"

int NetDataToComCallback(const unsigned char* data, int len)
{
    CProject* project = g_pProject;
    if (!project)
        return 0;
    if (len >= 0) {
        project->CheckActivity(len > 0);
        if (len > SERIAL_MESSAGE_SIZE) {
            LnpLogError("frame for the display of %d bytes dropped (at most %d)\n", len,
                        SERIAL_MESSAGE_SIZE);
            return 0;
        }
        SerialMessage* msg = new SerialMessage();
        if (len > 0 && data)
            memcpy(msg->data, data, len);
        msg->length = data ? len : 0;
        project->m_comm.AppendTx(msg);
        return 0;
    }
    if (len == -1 || len == -2) {
        if (project->m_bDisplayStandby)
            SendShutDownMsgToNet(&project->m_comm);
    } else if (len == -3 || len == -4) {
        SendStatusToDisplay(project);
    }
    return 0;
}
