// The application's part of the serial receive thread: the start notice, the
// display identity sync, the host-name notice and the address-change check.
// The port's receive loop (base/CommT418) calls SerialReceiveStarted once
// when the line is open and SerialReceivePass on every pass (registered in
// the port's CommHooks by RegisterAppHooks, app/AppHooks.h).
#pragma once
#include <string>

#include "base/DisplayFrame.h"
#include "base/CommT418.h"

// The host name goes into a module notice of at most 100 bytes: '!', origin,
// kind, two length digits, STX, 'e', the name, ETX, check, CR.
constexpr int kHostNameNoticeMax = kModuleFrameMaxLen - 10;

// Seconds between two looks at the br-lan address.
constexpr int kAddressCheckSeconds = 6;

// The start notice, once after the line is open and its speed set.
void SerialReceiveStarted(CCommT418* port);
// Every pass before the frame read: identity queries, host-name notice,
// address check.
void SerialReceivePass(CCommT418* port);
// Milliseconds until SerialReceivePass has something due: a pass every
// kDuePassMs while the display's model is not known or notices are pending
// (the notice goes out once m_nNoticeCounter, which counts those
// milliseconds, has passed 3), else the next address check.
constexpr int kDuePassMs = 1;
int SerialReceiveWaitMs(CCommT418* port);

// One identity round: asks the display for what is not known yet (serial
// number, model, signal source, firmware version), stores the answers in the
// project and uci, and sets the uci host name once both serial number and
// model were asked.
void SyncDisplayIdentity(CCommT418* port);

// What the link stack reads of the identity learnt here (copies, taken under
// the project's lock; "" while not known).
std::string AppHostName();
std::string AppDisplayModel();
std::string AppDisplaySerialNo();
