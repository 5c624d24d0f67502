// What the serial port and the socket transports ask of the application
// above them, as one table the application registers at start-up
// (Comm_SetHooks). Entries left null, and the whole table before anything is
// registered, do the documented default instead. (The application's part of
// the serial receive thread is handed to the port itself: SerialReceiveBody,
// base/CommT418.h.)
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
    // Resolves a host name or address to numeric IPv4 text; 0 on success, -1
    // when not known. Default: numeric IPv4 text is taken as it is, any other
    // name is not known (ip holds the name itself).
    int (*resolveHostToIp)(const char* host, CMyString& ip);
};

// Installs the table (null: back to the defaults). The table must outlive its
// use; register it before the port's threads start.
void Comm_SetHooks(const CommHooks* hooks);

// The calls through the table (or their defaults).
int CommProcessDisplaySettingsFrame(CCommT418* port, unsigned char* frame, int len);
void CommProjectOnComData(const unsigned char* data, int len);
int CommResolveHostToIp(const char* host, CMyString& ip);
