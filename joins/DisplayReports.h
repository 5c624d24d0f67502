// The display's join reports: display join frames read from the serial line
// become property feedback on every established link, and keep the
// display-state cache (joins/DisplayStateCache.h). Called by the
// application's serial router, in the serial dispatch thread, by the Lumanet
// type byte of the frame (byte 6): 0x00, 0x14, 0x15. frame is the whole
// frame (its bytes 1-2 plus 3 equal length), valid during the call.
//
// Not in the SDK library build.
#pragma once

void LumaroDigitalCmdToNet(const unsigned char* frame, int length);
void LumaroAnalogCmdToNet(const unsigned char* frame, int length);
void LumaroSerialCmdToNet(const unsigned char* frame, int length);
