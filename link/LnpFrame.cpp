// The link message frame: the whole-message rule, the splitter of a receive
// buffer and the credential-safe dump. Depends on nothing but the log.
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "link/LnpDesc.h"
#include "link/LnpMessage.h"

const unsigned char kLnpUpdateRequest[8] = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};

bool LnpIsUpdateRequest(const unsigned char* m, size_t size)
{
    return m && size >= LNP_UPDATE_REQUEST_SIZE && m[0] == eDATA && m[5] == 0x02 && m[6] == 0x03 && m[7] == 0x00;
}

size_t LnpMessageSize(const unsigned char* buf, size_t n)
{
    if (!buf || n < LNP_HEADER_SIZE)
        return 0;
    return (size_t)LnpGetU16(buf + 1) + LNP_HEADER_SIZE;
}

bool LnpSizeFits(size_t size) { return size >= LNP_HEADER_SIZE && size <= GATEWAY_MAX_MSG_LEN; }

namespace {
LnpDropFn g_dropNote = nullptr;
}

void LnpSetDropNote(LnpDropFn fn) { __atomic_store_n(&g_dropNote, fn, __ATOMIC_RELEASE); }

void LnpNoteDrop(ACTIVE_SOCKET_DESC* desc)
{
    if (const LnpDropFn note = __atomic_load_n(&g_dropNote, __ATOMIC_ACQUIRE))
        note(desc);
}

void LnpSplitRxBuffer(ACTIVE_SOCKET_DESC* desc, LnpMsgHandler handle, void* ctx)
{
    if (!desc)
        return;
    size_t n = desc->NumBytesInRxBuffer < 0 ? 0 : (size_t)desc->NumBytesInRxBuffer;
    if (n > SOCK_RX_BUFFER_SIZE)
        n = SOCK_RX_BUFFER_SIZE;
    if (n < LNP_HEADER_SIZE) {
        LnpLogError("Error: Too Few Bytes In Buffer (%d)", (int)n);
        return;
    }
    unsigned char* buf = desc->RxBuffer;
    size_t pos = 0;
    size_t size = LnpMessageSize(buf, n);
    bool first = true;
    for (;;) {
        // Skip framing errors one byte at a time.
        if (n >= LNP_HEADER_SIZE && !LnpSizeFits(size))
            LnpNoteDrop(desc);
        while (n >= LNP_HEADER_SIZE && !LnpSizeFits(size)) {
            if (first) {
                unsigned char b[8] = {0};
                memcpy(b, buf + pos, n < 8 ? n : 8);
                LnpLogError("Invalid Message Size (%d) Max=%d ... Advancing Pointer\r\n", (int)size,
                            GATEWAY_MAX_MSG_LEN);
                LnpLogError("0x|%02X|%02X|%02X|%02X|%02X|%02X|%02X|%02X|", b[0], b[1], b[2], b[3],
                            b[4], b[5], b[6], b[7]);
            } else {
                LnpLogError("Invalid Message Size (%d) ... Advancing Pointer\r\n", (int)size);
            }
            --n;
            ++pos;
            size = LnpMessageSize(buf + pos, n);
        }
        first = false;
        if (n < LNP_HEADER_SIZE || n < size)
            break;
        if (handle && handle(desc, buf + pos, size, ctx) != 0)
            return;  // the link was torn down; the buffer stays as it is
        pos += size;
        n -= size;
        if (n < LNP_HEADER_SIZE)
            break;
        size = LnpMessageSize(buf + pos, n);
    }
    if (n >= 1 && pos > 0)
        memmove(buf, buf + pos, n);
    desc->NumBytesInRxBuffer = (int)n;
    if (n >= 1)
        LnpLog("ProcessGatewayData: Exiting with partial message in Rx buffer (%d bytes). Message Size=%u\r\n",
               (int)n, (unsigned)size);
}

bool LnpCarriesCredentials(int type) { return type == eAUTHENTICATE || type == eDEVICEROUTER_CONNECT; }

std::string LnpRedactedHex(const unsigned char* buf, size_t n)
{
    std::string out;
    char hex[4];
    size_t pos = 0;
    while (pos < n) {
        const size_t size = LnpMessageSize(buf + pos, n - pos);
        if (!LnpSizeFits(size)) {
            // Not at a message boundary: what follows cannot be told apart
            // from a credential, so it is not shown.
            out += "...";
            break;
        }
        const size_t end = pos + size < n ? pos + size : n;
        const bool secret = LnpCarriesCredentials(buf[pos]);
        for (size_t i = pos; i < end; ++i) {
            if (secret && i >= pos + LNP_HEADER_SIZE) {
                out += "** ";
                break;
            }
            snprintf(hex, sizeof(hex), "%02X ", buf[i]);
            out += hex;
        }
        pos = end;
    }
    return out;
}

void LnpLogRedacted(const char* title, const unsigned char* buf, size_t n)
{
    if (!FlagFileExists(LNP_DEBUG_FLAG))
        return;
    LnpLog("%s%s\n", title, LnpRedactedHex(buf, n).c_str());
}
