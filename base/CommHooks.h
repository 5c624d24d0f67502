// What the serial port and the socket transports ask of the application
// above them, as one table the application registers at start-up
// (Comm_SetHooks). Entries left null, and the whole table before anything is
// registered, do the documented default instead.
#pragma once

class CCommT418;
class CMyString;

struct CommHooks {
    // Offers one frame read from the display to the display settings
    // protocol: 1 when it was a settings frame (consumed: the caller deletes
    // the message), else 0 (the caller queues it for the router).
    // Default: 0.
    int (*processDisplaySettingsFrame)(CCommT418* port, unsigned char* frame, int len);
    // The router of frames from the display (the application's
    // CProject::OnComData). Called by the dispatch thread; the caller deletes
    // the data afterwards. Default: the frame is dropped.
    void (*projectOnComData)(const unsigned char* data, int len);
    // The application's part of the receive thread: receiveStarted once after
    // the line is open and its speed set (the start notice), then receivePass
    // on every pass before the frame read. Default: nothing.
    void (*serialReceiveStarted)(CCommT418* port);
    void (*serialReceivePass)(CCommT418* port);
    // Resolves a host name or address to numeric IPv4 text; 0 on success, -1
    // when not known. Default: numeric IPv4 text is taken as it is, any other
    // name is not known (ip holds the name itself).
    int (*resolveHostToIp)(const char* host, CMyString& ip);
    // Milliseconds until the application's next due action of the receive
    // thread (what receivePass does on time rather than on input); the thread
    // waits that long for input or a wake-up before its next pass. Default:
    // -1, nothing is due (the thread waits for input or a wake-up).
    int (*serialReceiveWaitMs)(CCommT418* port);
};

// Installs the table (null: back to the defaults). The table must outlive its
// use; register it before the port's threads start.
void Comm_SetHooks(const CommHooks* hooks);

// The calls through the table (or their defaults).
int CommProcessDisplaySettingsFrame(CCommT418* port, unsigned char* frame, int len);
void CommProjectOnComData(const unsigned char* data, int len);
void CommSerialReceiveStarted(CCommT418* port);
void CommSerialReceivePass(CCommT418* port);
int CommResolveHostToIp(const char* host, CMyString& ip);
int CommSerialReceiveWaitMs(CCommT418* port);
