// The join dispatch of the join layer, which the Lumanet dispatch calls by
// name (ProcessDigitalMessage, ProcessAnalogMessage, ProcessSerialMessage).
// The link-level handlers are in link/UpdateRequest.h, the notice hooks in
// link/OemHooks.h.
#pragma once
#include "joins/JoinDispatch.h"
