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

// The length of the frame at the start of data when data holds it whole: a
// '!' frame (header as above) by the length it announces, a join frame
// (first byte a link message type) by its big-endian length at bytes 1-2,
// +3. 0 when data holds neither whole.
int SerialFrameLengthAt(const unsigned char* data, int len);
