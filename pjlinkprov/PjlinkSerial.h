// The serial line of pjlinkprov: "/dev/ttyS0" (through DevicePath), 9600 baud,
// 8 data bits, no parity, 1 stop bit, raw (no output processing, so a check
// byte of 0x0A goes out as it is).
#pragma once
#include <string>

class PjlinkSerial {
public:
    PjlinkSerial() = default;
    ~PjlinkSerial();
    PjlinkSerial(const PjlinkSerial&) = delete;
    PjlinkSerial& operator=(const PjlinkSerial&) = delete;

    // Opens the device; false (reported with perror) when it cannot.
    bool Open();
    // 9600 8N1 in raw mode; false (reported) when the line refuses it.
    bool Configure();
    // The terminal's name, for the opening line.
    std::string Name() const;
    // Writes all bytes (the result is not examined further), then waits up
    // to 1 s for the display's answer and prints it when one came.
    void SendFrame(const unsigned char* frame, int len);
    void Close();

    // Waits up to 1 s for input and reads once (at most 100 bytes). A read
    // of exactly 8 bytes is kept at a running offset for the next call and 0
    // returned; a read of 1 to 7 bytes completes the answer: "count=%d\n"
    // with the total, the offset goes back to 0 and the total is returned.
    // -1 on time-out, else 0. Never writes beyond size.
    int ReadResponse(unsigned char* buffer, int size);

private:
    int m_fd = -1;
    int m_offset = 0;  // bytes of an answer kept from earlier reads
};
