// The socket loops of the UDP responders (thread entries
// Udp5320ResponderThread and Udp4352ResponderThread: app/AppServices.h).
#pragma once

struct UdpResponderApp;

// How the responder waits for a datagram: SocketCanRead's contract (1
// readable, 0 time-out, -1 failure).
using ResponderWait = int (*)(int sock, int seconds, int microseconds);

// Binds a UDP socket to port on every local address (trying again once a
// second, with a log line, while the port is taken) and answers datagrams
// through HandleResponderDatagram with app, until g_bQuit is set. A failed
// wait closes the socket with a log line; after a pause of a second the
// responder binds again. wait is SocketCanRead on the device.
void RunUdpResponder(int port, const UdpResponderApp& app, ResponderWait wait = nullptr);

// The responders' view of g_pProject (set before a responder starts).
const UdpResponderApp& ProjectResponderApp();
