// The standby report: tells the established hosts that the display is off
// and gives them the device's network identity. Run by the application when
// the display reports standby (serial receive thread) and when a link comes
// up while the display is in standby (that link's thread).
//
// Not in the SDK library build.
#pragma once
#include <string>

class CCommT418;

// port: the application's serial port (fallback address of the network
// settings).
void SendShutDownMsgToNet(CCommT418* port);

// A prepared join message from hex text ("00 04 80 ": two hex digits and a
// separator per byte) handed to the control-system link and/or the
// server-side link, then 50 ms of pause. Returns the message length.
int SendHexJoinMessage(int kind, const std::string& hex, int toControlSystem, int toOrvane);
// The same from raw bytes.
int SendRawJoinMessage(int kind, const std::string& bytes, int toControlSystem, int toOrvane);

// The join message as it is sent: 05, m + 3, kind, m (u16), the m data
// bytes; at most 250 data bytes (a longer input is cut, with a log line).
std::string BuildJoinMessage(int kind, const std::string& data);
// Hex text -> bytes: one byte per whole group of three characters.
std::string HexTextToBytes(const std::string& hex);
// "%02X " of each character of the decimal text of number: 3 -> "33 ".
std::string DecimalToHexText(int number);
// "%02X " of each byte of the text, whatever its length.
std::string StringToHexText(const std::string& text);
