// The UDP responders on ports 5320 and 4352: tools on the network find the
// module and ask what it is. Each datagram is one of
//   - the PJLink class 2 search "%2SRCH\r" (port 4352 only): answered by the
//     broadcast "%2ACKN=<MAC>\r" to port 4352;
//   - the plain-text probe "Find QTR": answered by a 256-byte broadcast
//     "Yes, I'm Zerinko!" to port 5544;
//   - the display maker's WhoAmI search ("KDPJ", fields little-endian):
//     answered by the 256-byte WhoAmIAnswer to the sender;
//   - the control maker's discovery types 20, 22 and 24 (fields big-endian,
//     layout of link/AutoDiscovery.h): answered to the sender at port 41794.
//
// This file holds the pure part: parsers and encoders over a buffer and its
// length, and HandleResponderDatagram, which says what to send instead of
// sending it. The socket loops are in UdpResponderThreads.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum : int {
    WHOAMI_HEADER_SIZE = 16,
    WHOAMI_REQUEST_SIZE = 128,
    WHOAMI_SEARCH_LENGTH = 112,  // header Length of a request
    WHOAMI_ANSWER_SIZE = 256,
    WHOAMI_ANSWER_LENGTH = 240,  // header Length of an answer
    WHOAMI_ANSWER_FLAG = 0x0010,
    WHOAMI_IP_FIELD = 24,
    WHOAMI_MASK_FIELD = 32,
    WHOAMI_MODEL_FIELD = 48,
    UDP_RESPONDER_BUFFER = 1028,  // a datagram of at most 1027 bytes, NUL-terminated
    UDP_RESPONDER_DISCOVERY_PORT = 41794,
    UDP_PROBE_ANSWER_PORT = 5544,
    UDP_PROBE_ANSWER_SIZE = 256,
    UDP_PJLINK_PORT = 4352,
    UDP_WHOAMI_PORT = 5320,
    DISCOVERY_HOSTNAME_FIELD = 256,
    DISCOVERY_FIRMWARE_FIELD = 128,
    DISCOVERY_QUERY_ANSWER_SIZE = 394,
    DISCOVERY_SET_ANSWER_SIZE = 6,
};

// ParseWhoAmI results.
enum : int { WHOAMI_ANSWER = 0, WHOAMI_ACCEPT = 1, WHOAMI_REFUSED = -1 };

// 0 (WHOAMI_ANSWER) for a search to answer (128 bytes, "KDPJ", version 0x13
// or 0x14, flag 0, length 112, AppFlag 0 or with its top bit set, command 2
// or 3); 1 for an accept command (5); -1 otherwise. Logs why (debug flag).
int ParseWhoAmI(const uint8_t* data, int len);

// What the WhoAmI answer tells about the module.
struct WhoAmIFacts {
    bool standby = false;
    std::string displayModel;  // the display's model text (may be empty)
    std::string modelName;     // the system's model name, used when displayModel is empty
    std::string ip;            // br-lan address text
    std::string mask;          // br-lan netmask text
    std::string macHex;        // twelve hexadecimal digits
};

// Fills the 256-byte answer to the request (len bytes; fields beyond len read
// as zero). Texts are cut to leave their field's terminating NUL. Returns 256.
int AnswerWhoAmI(const uint8_t* request, int len, const WhoAmIFacts& facts, uint8_t* answer);

// Puts text into a field of width bytes: NUL-padded, cut to width - 1 bytes
// so that the field always ends in a NUL. The one rule for every text field
// the responders write (and for the host name a datagram sets).
void PutTextField(uint8_t* field, int width, const std::string& text);
// text cut as PutTextField cuts it.
std::string CutToField(const std::string& text, int width);

// The application state the responders read and change. Every entry must be
// set; tests and the fuzz target install their own.
struct UdpResponderApp {
    void (*whoAmIFacts)(WhoAmIFacts* out);
    std::string (*brLanMac)();  // MAC text with ':' of br-lan
    int (*ipid)();
    void (*setIpid)(int ipid);  // also hands the IPID to the link stack
    std::string (*hostName)();
    void (*setHostName)(const std::string& name);
    std::string (*firmwareName)();
};

// One datagram as received.
struct UdpDatagramIn {
    const uint8_t* data;
    int len;
    uint32_t senderIp;    // host order
    uint16_t senderPort;  // host order
    uint32_t localIp;     // the module's address the datagram reached, host order
};

// One datagram to send.
struct UdpAnswer {
    enum Kind { kPjlinkAck, kProbeAnswer, kWhoAmI, kDiscovery } kind;
    bool broadcast;    // from a new broadcast socket to 255.255.255.255, else from the responder's socket
    uint32_t ip;       // host order
    int port;
    std::vector<uint8_t> bytes;
};

// What the responder on port (5320 or 4352) sends for one datagram; may
// change the IPID or the host name through app.
std::vector<UdpAnswer> HandleResponderDatagram(int port, const UdpDatagramIn& in, const UdpResponderApp& app);
