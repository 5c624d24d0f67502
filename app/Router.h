// The router of frames read from the display (the serial dispatch thread hands
// each frame to CProject::OnComData; a native frame comes with what followed
// it in its read): join reports to the join feedback, the
// pass-through join frame to the three links, PJLink traffic to the
// notification address or the PJLink sessions, AMX traffic to the UDP client,
// the display's native frames to the raw TCP sessions.
#pragma once
#include "app/AppServices.h"

// Kinds of frame, tested in this order; a frame too short for a test never
// matches it.
bool IsPjlinkFrame(const unsigned char* data, int len);
bool IsAmxFrame(const unsigned char* data, int len);
bool IsNativeFrame(const unsigned char* data, int len);

// The length of the whole join frame at the start of data when one is there
// complete (type accepted, its length field fits in len), else 0. A read may
// hold several join frames back to back; each is routed on its own.
int JoinFrameLengthAt(const unsigned char* data, int len);

// Where each kind of frame goes. DefaultComRoutes() holds the daemon's own
// destinations (the links, the join feedback, the sessions, UDP).
struct ComRoutes {
    void (*toLinks)(const unsigned char*, int);        // pass-through join frame, unchanged
    void (*digital)(const unsigned char*, int);        // join reports by Lumanet type
    void (*analog)(const unsigned char*, int);
    void (*serial)(const unsigned char*, int);
    void (*pjlinkNotify)(const unsigned char*, int);   // notifications, by UDP
    void (*pjlinkSessions)(const unsigned char*, int); // replies, to PJLink sessions
    void (*amx)(const unsigned char*, int);            // to the UDP client
    void (*native)(const unsigned char*, int);         // to the raw TCP sessions and client
};
const ComRoutes& DefaultComRoutes();

// Routes one read from the display: every complete join frame at its start
// on its own, in order, then what is left as one frame. May rewrite one byte
// in place (%3INPT becomes %2INPT).
void RouteComData(unsigned char* data, int len, const ComRoutes& routes = DefaultComRoutes());
