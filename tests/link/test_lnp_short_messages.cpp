// Messages too short for the fields their type carries (a 3-byte eDISCONNECT,
// a connect response without handle): the client and server message
// handling reads and writes only the bytes a message holds. Each message is
// handed over twice: in a heap block of exactly its size (a read or write
// past it is an error under the address sanitizer), and followed by guard
// bytes that must stay as they are and must not be read as a handle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "LinkTestUtil.h"
#include "link/ClientLink.h"
#include "link/LnpMessage.h"
#include "link/OemHooks.h"
#include "link/ServerLink.h"

namespace {

const unsigned char kGuard = 0xA5;
const size_t kGuardBytes = 4;

// The message in a heap block of its size plus `guard` guard bytes.
struct HeapMessage {
    HeapMessage(const Bytes& m, size_t guard) : size(m.size()), bytes(new unsigned char[m.size() + guard])
    {
        memcpy(bytes.get(), m.data(), m.size());
        memset(bytes.get() + m.size(), kGuard, guard);
        guardBytes = guard;
    }
    bool guardIntact() const
    {
        for (size_t i = 0; i < guardBytes; ++i)
            if (bytes[size + i] != kGuard)
                return false;
        return true;
    }
    size_t size;
    size_t guardBytes;
    std::unique_ptr<unsigned char[]> bytes;
};

struct ShortCase {
    const char* what;
    int host;         // eHOST_CONTROLSYS: client handling; eHOST_ORVANE: server handling
    Bytes message;
    Bytes answer;     // what the peer receives
    bool torn;        // the handling tore the link down
};

const ShortCase kCases[] = {
    {"server: eDISCONNECT without handle is answered with handle 0", eHOST_ORVANE, {0x03, 0x00, 0x00},
     {0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, true},
    {"server: eDISCONNECT with one handle byte", eHOST_ORVANE, {0x03, 0x00, 0x01, 0x12},
     {0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, true},
    {"server: eDISCONNECT with its handle", eHOST_ORVANE, {0x03, 0x00, 0x03, 0x12, 0x34, 0x02},
     {0x04, 0x00, 0x04, 0x12, 0x34, 0x00, 0x00}, true},
    {"client: eDISCONNECT without handle", eHOST_CONTROLSYS, {0x03, 0x00, 0x00}, {}, false},
    {"client: eCONNECT_RESPONSE without handle", eHOST_CONTROLSYS, {0x02, 0x00, 0x00}, {}, false},
    {"client: eCONNECT_RESPONSE with one handle byte", eHOST_CONTROLSYS, {0x02, 0x00, 0x01, 0x12}, {},
     false},
};

int Handle(int host, ACTIVE_SOCKET_DESC* d, unsigned char* m, size_t size)
{
    return host == eHOST_CONTROLSYS ? lnp_handle_client_message(d, m, size)
                                    : lnp_handle_server_message(d, m, size);
}

}  // namespace

TEST(LnpShortMessages, AreHandledWithinTheirBytes)
{
    for (const ShortCase& c : kCases) {
        for (size_t guard : {size_t(0), kGuardBytes}) {
            SCOPED_TRACE(std::string(c.what) + (guard ? ", guarded" : ", exact"));
            SockPair sp;
            const bool client = c.host == eHOST_CONTROLSYS;
            ACTIVE_SOCKET_DESC* d =
                AttachDesc(c.host, sp.dev,
                           client ? eSOCKET_WAIT_FOR_CONNECT_RESPONSE : eSOCKET_LNP_CONNECTION_ESTABLISHED,
                           client ? LNP_DEVTYPE_CONTROLSYS : LNP_DEVTYPE_SERVER_PEER);
            ASSERT_TRUE(d);
            HeapMessage m(c.message, guard);
            const int stop = Handle(c.host, d, m.bytes.get(), m.size);
            EXPECT_EQ(stop != 0, c.torn);
            EXPECT_TRUE(m.guardIntact());
            EXPECT_EQ(sp.recvAll(0), c.answer);  // answers are written before the handling returns
            EXPECT_EQ(d->Socket == -1, c.torn);
            if (d->Socket != -1)
                OEM_Free_ConnectedHost_DataStruct(c.host, d);
        }
    }
}
