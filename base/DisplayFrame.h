// The display's settings-protocol frame, both directions:
//
//   '!' origin kind L(2 hex digits) STX body ETX check CR
//
// origin '0' from the display, '1' from the module; kind 'A' query, 'B' set
// or notice; L counts the bytes from STX through ETX; check is the XOR of
// every byte from origin through ETX. A frame is L+7 bytes, at most 262.
// This file needs nothing of the application object, so every program that
// talks to the display can link it.
#pragma once

constexpr unsigned char kFrameStart = '!';
constexpr unsigned char kFrameStx = 0x02;
constexpr unsigned char kFrameEtx = 0x03;
constexpr unsigned char kFrameEnd = 0x0D;
constexpr char kOriginDisplay = '0';
constexpr char kOriginModule = '1';
constexpr char kKindQuery = 'A';
constexpr char kKindSet = 'B';
constexpr char kStatusDone = '0';
constexpr char kStatusFailed = '1';

constexpr int kDisplayFrameMaxL = 0xFF;                         // two hex digits
constexpr int kDisplayFrameMaxLen = kDisplayFrameMaxL + 7;      // 262
constexpr int kDisplayFrameMaxBody = kDisplayFrameMaxL - 2;     // body between STX and ETX

// What the module writes to the display is at most 100 bytes, as the display
// has always received it: a reply carries at most 89 payload bytes (behind
// '!', origin, kind, L, STX, status, letter; before ETX, check, CR).
constexpr int kModuleFrameMaxLen = 100;
constexpr int kModuleReplyMaxPayload = kModuleFrameMaxLen - 11;

// XOR of buffer[1] .. buffer[n-1]; n is the offset the check byte goes to.
unsigned char CalcFrameCheck(const unsigned char* buffer, int n);

// Builds one frame into out (kDisplayFrameMaxLen bytes): the body is the
// zero-terminated head (status and/or letter, may be empty) followed by
// dataLen bytes of data. Data that would make the frame longer than the
// format allows is cut to fit, and the cut is logged. Returns the frame length.
int BuildDisplayFrame(unsigned char* out, char origin, char kind, const char* head,
                      const unsigned char* data, int dataLen);

// A module notice of kind 'B': body [ '0' ] data.
int BuildModuleNotice(unsigned char* out, const unsigned char* data, int dataLen, bool withStatus);
// A module query of kind 'A': body letters.
int BuildModuleQuery(unsigned char* out, const char* letters, int count);
// The module's reply to a display request: kind kind, body status letter payload.
int BuildModuleReply(unsigned char* out, char kind, char status, char letter,
                     const unsigned char* payload, int payloadLen);

// The value of two hexadecimal digits of either case, -1 when either is not one.
int DecodeHexPair(unsigned char high, unsigned char low);

// A frame as received. Offsets into the caller's buffer.
struct DisplayFrameView {
    char origin = 0;
    char kind = 0;
    int L = 0;               // bytes from STX through ETX
    int bodyOffset = 6;      // first body byte
    int bodyLen = 0;         // L - 2
    int frameLen = 0;        // L + 7
};

// Checks buffer[0..len) for one complete frame at its start: '!', origin '0'
// or '1', two hex digits, STX, ETX at L+4, the check byte and CR. The kind
// is not examined. 1 and view filled when valid; 0 when not (too short,
// wrong delimiters or check byte). Reads only the len bytes given.
int ParseDisplayFrame(const unsigned char* buffer, int len, DisplayFrameView* view);

// The display's answer to a module query for letter: '!', L >= 4, kind 'A',
// byte 7 the letter, the check byte at L+5 and CR at L+6, all within len.
// Origin, STX, ETX and the status byte are not examined. On a match returns
// the payload length (bytes 8 .. L+3) and sets *payloadOffset to 8; else -1.
// The display's acknowledgement of a module notice: a whole set frame from
// the display whose body starts with the status "done". Reads only the len
// bytes given.
bool IsOwnAcknowledgement(const unsigned char* frame, int len);
int MatchQueryAnswer(const unsigned char* buffer, int len, char letter, int* payloadOffset);
