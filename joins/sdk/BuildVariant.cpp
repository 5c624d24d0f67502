// The link SDK library's build of joins/BuildVariant.h.
#include "joins/BuildVariant.h"

bool ControlSendDigital(uint32_t, uint32_t, uint32_t) { return false; }
bool ControlSendAnalog(uint32_t, uint32_t, uint32_t) { return false; }
bool ControlSendSerial(uint32_t, uint32_t, const char*, uint32_t) { return false; }

JoinSet ControlSysFeedbackSet(const ACTIVE_SOCKET_DESC*) { return JoinSet::V1; }

uint32_t V1AnalogMapKey(uint32_t join) { return join; }

bool DispatchesV2Joins() { return false; }
