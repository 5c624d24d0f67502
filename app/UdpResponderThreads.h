// The socket loops of the UDP responders (thread entries
// Udp5320ResponderThread and Udp4352ResponderThread: app/AppServices.h).
#pragma once

struct UdpResponderApp;

// Binds a UDP socket to port on every local address (trying again once a
// second, with a log line, while the port is taken) and answers datagrams
// through HandleResponderDatagram with app, until g_bQuit is set.
void RunUdpResponder(int port, const UdpResponderApp& app);

// The responders' view of g_pProject (set before a responder starts).
const UdpResponderApp& ProjectResponderApp();
