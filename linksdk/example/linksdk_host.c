/* A host program of liblinksdk.so, built from include/LinkSdk.h and the
 * library alone: connects the library's client link to a control system and
 * prints what the links receive and what reaches the host's serial side.
 *
 *   cc -std=c11 -I<include dir> linksdk_host.c -L<lib dir> -llinksdk -ldl -o linksdk_host
 *   ./linksdk_host 10.99.0.1 [41794]      (ends when its standard input ends)
 */
#define _GNU_SOURCE /* RTLD_DEFAULT, flockfile */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "LinkSdk.h"

static LinkSdkRelayFn g_relay;

static void PrintBytes(const char* what, const unsigned char* data, int length)
{
    flockfile(stdout);
    printf("%s", what);
    for (int i = 0; i < length; i++)
        printf(" %02X", data[i]);
    printf("\n");
    fflush(stdout);
    funlockfile(stdout);
}

/* ---- the three functions the library imports from its host ---- */

/* Every join packet a link receives, before the library parses it. This
 * host shows it, then lets the library's relay hand it to ToSerial. */
int DealData(ACTIVE_SOCKET_DESC* desc)
{
    PrintBytes("received", desc->RxBuffer, desc->NumBytesInRxBuffer);
    return g_relay ? g_relay(desc) : 0;
}

int OEM_QeltraInCloud_Enabled(void) { return 0; }

void ProcessPYRAEndpointMessage(uint32_t number, const char* text, uint32_t length, ACTIVE_SOCKET_DESC* desc)
{
    (void)desc;
    printf("endpoint %u: %.*s\n", (unsigned)number, (int)length, text);
    fflush(stdout);
}

/* ---- the host's callback: what goes toward its serial side ---- */
static int ToSerial(const unsigned char* data, int length)
{
    if (!data) {
        printf("link %s, client link state %d\n", length == -1 ? "up" : "down", ClientSocketDesc.State);
        fflush(stdout);
        return 0;
    }
    PrintBytes("to serial", data, length);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: linksdk_host ADDRESS [PORT]\n");
        return 2;
    }
    const int port = argc > 2 ? atoi(argv[2]) : 41794;
    g_relay = (LinkSdkRelayFn)dlsym(RTLD_DEFAULT, LINKSDK_RELAY_SYMBOL);
    SetCallBack(LINKSDK_CALLBACK_NET_TO_COM, (void*)ToSerial);
    /* Client link on, IPID 3, no TLS, no room, the built-in credentials. */
    LumaroOnOff(1, port, 3, 0, 0, 0, "", argv[1], "", "", 0);
    IntializeSdk(0);
    printf("started\n");
    fflush(stdout);
    /* The library runs on its own threads for the life of the process. */
    while (getchar() != EOF) {
    }
    _exit(0);
}
