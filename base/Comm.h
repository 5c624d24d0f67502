// Transports: the base class CComm shared by the serial port to the display
// (CCommT418, base/CommT418.h) and the socket transports (CCommUDP,
// base/CommUDP.h; CCommTCP and CCommTCPSvr, base/CommTCP.h), the registry of
// named transports, and small byte-buffer helpers.
//
// Every virtual operation takes two reserved int arguments first; callers pass
// 0, 0. Open and Close return 1 on success, 0 on failure; Read, ReadRaw and
// Write return byte counts.
#pragma once
#include <atomic>

#include "base/MyMap.h"
#include "base/MyObject.h"

class CComm : public CMyObject {
public:
    CComm() {}
    // Closes through the base's own Close (which does nothing): each derived
    // destructor closes its transport itself.
    ~CComm() override;

    virtual int Open(int reserved1, int reserved2);
    virtual int Close(int reserved1, int reserved2);
    // The shared read over ReadRaw: with m_bReadUntilNoData set it reads on
    // until the buffer is full or a raw read brings nothing. An empty read
    // sleeps 10 ms and is counted; the 102nd empty read in a row closes the
    // transport (the next operation re-opens it). Never negative.
    virtual int Read(int reserved1, int reserved2, char* buffer, int size);
    virtual int ReadRaw(int reserved1, int reserved2, char* buffer, int size);
    virtual int Write(int reserved1, int reserved2, const char* data, int length);

    // Set by the serial port's Open from its INI file; read by Read.
    std::atomic<int> m_bReadUntilNoData{0};
    int m_nEmptyReads = 0;  // consecutive empty reads

private:
    CComm(const CComm&) = delete;
    CComm& operator=(const CComm&) = delete;
};

// Registry of transports by the decimal text of a number. Nothing in the
// daemon registers one; the operations are there for tools and tests.
extern CMyMapStringToPtr g_mapComm;
// The transport registered under number, or NULL.
CComm* FindComm(int number);
// Close(0, 0) on every registered transport.
void CloseAllComms();
// Deletes every registered transport and empties the registry.
void DeleteAllComms();

// Byte-buffer helpers.
// Copies count bytes front to back; returns 0.
int CopyBytes(const unsigned char* source, unsigned char* destination, unsigned int count);
// The first byte equal to value, NULL if none.
const unsigned char* FindByte(const unsigned char* buffer, int length, unsigned char value);
// The last position where pattern starts (every start position at which the
// whole pattern fits is tried, front to back); NULL if none, or when
// patternLength is 0 or longer than the buffer.
const unsigned char* FindBytes(const unsigned char* buffer, int length, const unsigned char* pattern,
                               int patternLength);
// The last position where pattern starts, searching from the end; NULL if none.
const unsigned char* FindBytesReverse(const unsigned char* buffer, int length,
                                      const unsigned char* pattern, int patternLength);
