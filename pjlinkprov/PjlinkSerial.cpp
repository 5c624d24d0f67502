#include "pjlinkprov/PjlinkSerial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/CommT418.h"
#include "base/DeviceRoot.h"

namespace {
const char kDevice[] = "/dev/ttyS0";
constexpr int kAnswerWaitMs = 1000;
constexpr int kReadMax = 100;
constexpr int kKeptRead = 8;
constexpr int kAnswerSize = 512;
}  // namespace

PjlinkSerial::~PjlinkSerial()
{
    Close();
}

bool PjlinkSerial::Open()
{
    std::string path = DevicePath(kDevice);
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) {
        perror("serialport error");
        return false;
    }
    return true;
}

bool PjlinkSerial::Configure()
{
    // The serial port's own line setting: built from zero, so raw.
    if (SetSerialParams(m_fd, 9600, 8, 1, 'N') != 0) {
        perror("tcsetattr fd1");
        return false;
    }
    return true;
}

std::string PjlinkSerial::Name() const
{
    const char* name = m_fd >= 0 ? ttyname(m_fd) : nullptr;
    return name ? name : "";
}

void PjlinkSerial::SendFrame(const unsigned char* frame, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t w = write(m_fd, frame + done, static_cast<size_t>(len - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<int>(w);
    }
    unsigned char answer[kAnswerSize + 1];
    memset(answer, 0, sizeof answer);
    if (ReadResponse(answer, kAnswerSize) > 0)
        puts(reinterpret_cast<const char*>(answer));
}

int PjlinkSerial::ReadResponse(unsigned char* buffer, int size)
{
    pollfd p{m_fd, POLLIN, 0};
    int pr;
    do {
        pr = poll(&p, 1, kAnswerWaitMs);
    } while (pr < 0 && errno == EINTR);
    if (pr <= 0)
        return -1;
    unsigned char piece[kReadMax];
    ssize_t n = read(m_fd, piece, sizeof piece);
    if (n < 1 || n > kKeptRead)
        return 0;
    if (m_offset + n > size)
        m_offset = 0;  // an answer that does not fit starts over
    memcpy(buffer + m_offset, piece, static_cast<size_t>(n));
    if (n == kKeptRead) {
        m_offset += kKeptRead;
        return 0;
    }
    int total = m_offset + static_cast<int>(n);
    printf("count=%d\n", total);
    m_offset = 0;
    return total;
}

void PjlinkSerial::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
