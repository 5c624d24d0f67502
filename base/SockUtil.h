// Socket, clock and sleep helpers of every polling loop. Waits use poll()
// (any descriptor number) and resume after a signal (EINTR).
#pragma once
#include <atomic>
#include <cstdint>

// One receive after waiting up to 2 s for fd to become readable.
// Returns bytes received (1..length); 0 when nothing arrived within 2 s or
// length is 0; -1 when the peer closed, the receive failed or the wait failed.
int readSK(int fd, void* buffer, unsigned int length);
// Sends all bytes, waiting up to 2 s for each bit of progress (a slow but
// moving peer keeps it going). Returns:
//   length  all bytes went out;
//   0..length-1  2 s passed without progress, or a send failed after part
//           went out: the bytes past the count are NOT sent and the stream
//           now ends part-way through the data;
//   -1      the first send failed, or the wait itself failed (even after
//           part went out).
// Only the full length means success. A caller that sends framed messages
// must treat any other result as a broken stream and close the connection,
// or the peer reads its next message as the rest of this one.
int writeSK(int fd, const void* buffer, unsigned int length);
// shutdown(both) then close; the result of close.
int CloseSocket(int fd);
// Adds O_NONBLOCK; the result of the setting fcntl (-1 when either fails).
int SetFdNonBlocking(int fd);
// Adds O_NONBLOCK, logging failures; 1 on success, 0 on failure.
int SetNonBlock(int sock);
// Waits up to timeoutMs for fd to become readable: 1 readable, 0 time-out, -1 error.
int WaitFdReadable(int fd, int timeoutMs);
// Waits up to the given seconds and microseconds until the socket is
// readable: 1 readable (or an error a read will report), 0 time-out, -1 error.
int SocketCanRead(int sock, int seconds, int microseconds);
// Waits up to timeoutMs for fd to become writable: 1 writable, 0 time-out, -1 error.
int WaitFdWritable(int fd, int timeoutMs);
// After an accept that failed with err: out of descriptors or memory the
// pending client stays queued and the listening socket stays readable, so
// this pauses (100 ms, through the clock seam) before the caller's next
// accept rather than let it spin. True when it paused.
bool PauseAfterFailedAccept(int err);

// The clock helpers read and sleep through the seam of base/Clock.h.
// Seconds since the epoch.
int32_t GetTimeSec();
// Monotonic millisecond counter, wrapping at 32 bits; compare differences
// as unsigned 32-bit numbers.
uint32_t GetTickMs();
// Sleeps ms milliseconds (resumed after signals).
void SleepMs(unsigned int ms);
// Polls *flag every 1 ms until it equals value or about timeoutMs passed,
// then sleeps settleMs. Real time (it waits for another thread, like a lock). The flag is read atomically (another thread writes it).
void WaitForFlag(int* flag, int value, int timeoutMs, int settleMs);
void WaitForFlag(std::atomic<int>* flag, int value, int timeoutMs, int settleMs);
