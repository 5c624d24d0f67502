// The application's part of the serial receive thread: the start notice, the
// display identity sync, the host-name notice and the address-change check.
// The project hands its CSerialReceive to its port when the port's threads
// start (CCommT418::StartThreads); the receive loop calls Started once when
// the line is open and WaitMs and Pass on every pass.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "base/DisplayFrame.h"
#include "base/CommT418.h"

// The host name goes into a module notice of at most 100 bytes: '!', origin,
// kind, two length digits, STX, 'e', the name, ETX, check, CR.
constexpr int kHostNameNoticeMax = kModuleFrameMaxLen - 10;

// Seconds between two looks at the br-lan address.
constexpr int kAddressCheckSeconds = 6;

// A pass every kDuePassMs while the display's model is not known or notices
// are pending (the notice goes out once m_nNoticeCounter, which counts those
// milliseconds, has passed 3).
constexpr int kDuePassMs = 1;

class CSerialReceive final : public SerialReceiveBody {
public:
    // The start notice, once after the line is open and its speed set.
    void Started(CCommT418& port) override;
    // Every pass before the frame read: identity queries, host-name notice,
    // address check.
    void Pass(CCommT418& port) override;
    // Milliseconds until Pass has something due: kDuePassMs while the
    // display's model is not known or notices are pending, else the next
    // address check.
    int WaitMs(CCommT418& port) override;

    // One identity round: asks the display for what is not known yet (serial
    // number, model, signal source, firmware version), stores the answers in
    // the project and uci, and sets the uci host name once both serial
    // number and model were asked.
    void SyncDisplayIdentity(CCommT418& port);

private:
    // Marks of the identity sync: the serial number and the model were asked.
    bool m_bSerialAsked = false;
    bool m_bModelAsked = false;
    time_t m_tLastAddressCheck = 0;
    // When m_nNoticeCounter last counted a millisecond.
    uint64_t m_nNoticeCountedMs = 0;
};
