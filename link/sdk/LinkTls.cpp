// The link SDK library's build of link/LinkTls.h: no TLS.
#include "link/LinkTls.h"

#include <unistd.h>

#include "base/Log.h"

void LnpTlsStartUp() {}

int LnpControlSysTlsOn() { return 0; }  // always the plain port

// Never asked: the control-system link is always plain here.
int LnpControlSysTlsConnect(int, ACTIVE_SOCKET_DESC*, int) { return -1; }

bool LnpServerTlsAccept(LnpServerTls&, int sock, const std::function<bool()>&)
{
    // A server set to TLS takes no host.
    LnpLogError(" LNPServingClientThread Error: no TLS in this build.");
    close(sock);
    return false;
}

void LnpServerTlsFree(LnpServerTls&, bool) {}

// No descriptor here holds a session; one that says so anyway fails every
// read and write.
int LnpTlsWrite(SSL*, int, const unsigned char*, int) { return -1; }
int LnpTlsRead(SSL*, unsigned char*, int) { return -1; }
int LnpTlsAwaitsPeer(SSL*) { return 0; }
int LnpTlsPending(SSL*) { return 0; }
int LnpTlsPartial(SSL*) { return 0; }
