// The record of the serial port's two queues: up to 512 bytes of one frame
// read from the display, or of data to be written to it.
//
// Ownership: the producer creates it with new and appends it to a queue; the
// thread that takes it off the queue deletes it. A queue never deletes what it
// holds (the port's destructor deletes what is left when nobody consumes).
#pragma once
#include "base/MyObject.h"

#define SERIAL_MESSAGE_SIZE 512

class SerialMessage : public CMyObject {
public:
    // Zeroes the data; every producer sets length (0 until then).
    SerialMessage();
    // A message holding a copy of len bytes (0..512) of data; NULL when len
    // is out of range.
    static SerialMessage* Create(const unsigned char* data, int len);

    unsigned char data[SERIAL_MESSAGE_SIZE];
    int length;  // bytes of data in use, 0..512
};

// How many bytes ReadFrame expects, from the first n bytes it read (head):
// a '!' frame ('!', origin '0' or '1', kind 'A' or 'B', two hex digits)
// announces its length (digits + 7); anything else is read up to size.
int SerialFrameExpectedSize(const unsigned char* head, int n, int size);

// A link message type as the display's join frames carry it: 0-5 or 10-39.
bool IsLinkMessageType(int type);

// The display's stream, cut into the frames it sent. data[0..len) is what a
// read of the line holds from a frame's start on; the result is the length of
// that frame:
//   - a '!' frame (header as above) ends at the length it announces;
//   - a join frame (first byte a link message type, big-endian length at
//     bytes 1-2, +3, no longer than a message) at that length;
//   - a PJLink frame ('%', or the letters PJLI of the greeting) and an AMX
//     frame (the letters AMX) at their first CR;
//   - anything else (the display's native frames, 01 '0', which carry
//     neither a length nor an end, and bytes of no known kind) goes on with
//     everything behind it in the read.
// A frame whose end lies beyond the read goes on with what follows it too
// (the line fell silent: this is all there is), unless lineBusy: the read
// ended because its buffer was full while the line went on, and the frame,
// shorter than a message, is cut. Then the result is 0: the caller keeps
// data[0..len) and puts it in front of what the next read brings.
// 1..len otherwise; 0 for no data.
int SerialFrameLength(const unsigned char* data, int len, bool lineBusy);
