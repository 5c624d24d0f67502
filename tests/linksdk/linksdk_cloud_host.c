/* A host program of liblinksdk.so, built from include/LinkSdk.h and the
 * library alone, that serves a cloud link with the library's session: the
 * connection to the node is already open (a socket it inherits), the host
 * reads what arrives and ticks the session's timer when told.
 *
 *   linksdk_cloud_host CONTROL-SYSTEM-ADDRESS SOCKET
 *
 * The client link goes to the control system so that the library's start-up
 * runs to its end (the link timer is armed before that link connects).
 * Commands on standard input, one a line:
 *   start     start the session on SOCKET
 *   tick N    N ticks of the session's timer
 * What happens is printed on standard output, one line each. */
#define _GNU_SOURCE /* flockfile */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "LinkSdk.h"

static pthread_mutex_t g_sessionLock;

static void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stdout);
    vprintf(format, args);
    fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

static void SayBytes(const char* what, const unsigned char* data, int length)
{
    flockfile(stdout);
    printf("%s", what);
    for (int i = 0; i < length; i++)
        printf(" %02X", data[i]);
    printf("\n");
    fflush(stdout);
    funlockfile(stdout);
}

/* ---- the session's lock hooks: re-entrant, timed ---- */
static int SessionLock(int timeoutMs)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(&g_sessionLock, &until);
}

/* A thread that does not hold it changes nothing (EPERM). */
static int SessionUnlock(void) { return pthread_mutex_unlock(&g_sessionLock) == 0 ? 0 : -1; }

/* ---- the three functions the library imports from its host ---- */
int DealData(ACTIVE_SOCKET_DESC* desc)
{
    SayBytes("received", desc->RxBuffer, desc->NumBytesInRxBuffer);
    return 0;
}

int OEM_QeltraInCloud_Enabled(void) { return 1; }

void ProcessPYRAEndpointMessage(uint32_t number, const char* text, uint32_t length, ACTIVE_SOCKET_DESC* desc)
{
    (void)number;
    (void)text;
    (void)length;
    (void)desc;
}

/* ---- the host's callback: link events and frames for its serial side ---- */
static int ToSerial(const unsigned char* data, int length)
{
    /* On the client link's thread, while the host's own thread runs the
     * cloud session: the state is read as the library writes it. */
    if (!data)
        Say("event %d, cloud link state %d\n", length, __atomic_load_n(&QeltraSocketDesc.State, __ATOMIC_RELAXED));
    return 0;
}

/* The session ended when the library took its socket away. */
static int SessionEnded(int* running)
{
    if (*running && QeltraSocketDesc.Socket == -1) {
        *running = 0;
        Say("session ended, state %d\n", QeltraSocketDesc.State);
    }
    return !*running;
}

static void Command(const char* line, int sock, int* running)
{
    int n = 0;
    if (strcmp(line, "start\n") == 0) {
        QeltraSocketDesc.pfLock = SessionLock;
        QeltraSocketDesc.pfUnlock = SessionUnlock;
        const int r = Lumaro_GetQeltraLNP_Handler_Ready(&QeltraSocketDesc, 0, 0, sock, NULL);
        *running = r == 0;
        Say("session start %d, state %d\n", r, QeltraSocketDesc.State);
    } else if (sscanf(line, "tick %d", &n) == 1) {
        int i = 0;
        for (; i < n && !SessionEnded(running); i++) {
            SessionLock(1000);
            lnp_process_skyq_lnpmsg_timers(&QeltraSocketDesc);
            SessionUnlock();
        }
        Say("ticked %d, state %d, missed %d\n", i, QeltraSocketDesc.State, QeltraSocketDesc.MissedHeartbeats);
        SessionEnded(running);
    } else {
        Say("unknown command %s", line);
    }
}

/* What the node sent: one message at a time into the descriptor, handled
 * by the library. */
static void Receive(int sock, int* running)
{
    SessionLock(1000);
    const int r = RecvAndPreDeal0(sock, &QeltraSocketDesc);
    if (r > 0)
        Lumaro_ProcLNP_QeltraMsg(&QeltraSocketDesc);
    SessionUnlock();
    if (r < 0 && !SessionEnded(running)) {
        Say("node gone\n");
        *running = 0;
    }
    SessionEnded(running);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: linksdk_cloud_host CONTROL-SYSTEM-ADDRESS SOCKET\n");
        return 2;
    }
    const int sock = atoi(argv[2]);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_sessionLock, &attr);
    pthread_mutexattr_destroy(&attr);

    SetCallBack(LINKSDK_CALLBACK_NET_TO_COM, (void*)ToSerial);
    LumaroOnOff(1, 41794, 3, 0, 0, 0, "", argv[1], "", "", 0);
    IntializeSdk(0);
    Say("started\n");

    int running = 0;
    char line[64];
    size_t have = 0;
    for (;;) {
        struct pollfd p[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
        if (poll(p, running ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (running && p[1].revents)
            Receive(sock, &running);
        if (p[0].revents) {
            const ssize_t got = read(0, line + have, sizeof(line) - 1 - have);
            if (got <= 0)
                break;
            have += (size_t)got;
            line[have] = '\0';
            char* end;
            while ((end = strchr(line, '\n')) != NULL) {
                const char saved = end[1];
                end[1] = '\0';
                Command(line, sock, &running);
                end[1] = saved;
                have -= (size_t)(end + 1 - line);
                memmove(line, end + 1, have + 1);
            }
            if (have == sizeof(line) - 1)
                have = 0; /* a line too long for any command */
        }
    }
    _exit(0);
}
